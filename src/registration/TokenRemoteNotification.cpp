// stand-in until the owning subsystem lands
#include "registration/TokenRemoteNotification.h"

#include "facade/Core.h"
#include "facade/Costants.h"
#include "storage/PersistentManager.h"

namespace quorvel {

void TokenRemoteNotification::setTokenRemote(const std::vector<std::uint8_t>& deviceToken) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto byte : deviceToken) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    auto& store = PersistentManager::shared();
    if (store.readString(Costants::DEVICE_TOKEN_PUSH_NOTIFICATION) == hex) {
        return;
    }
    store.storeString(Costants::DEVICE_TOKEN_PUSH_NOTIFICATION, hex);
    Core::sharedInstance().patchDifferenceModule();
}

}  // namespace quorvel
