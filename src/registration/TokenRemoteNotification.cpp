/*
 * Turns the push token bytes into lower-case hexadecimal text and compares it with the stored
 * text. Only when the text differs, or none is stored, does it store the new text and ask the
 * framework core for a module sync.
 */
#include "registration/TokenRemoteNotification.h"

#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "storage/PersistentManager.h"

namespace quorvel {

void TokenRemoteNotification::setTokenRemote(const std::vector<std::uint8_t>& deviceToken) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(deviceToken.size() * 2);
    for (auto byte : deviceToken) {
        // The high nibble comes first: the byte 0xA5 gives "a5", so 16 bytes give 32 characters.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    Log::logBehaviour("tokenRemote - token received: " + hex);
    auto& store = PersistentManager::shared();
    if (const std::optional<std::string> stored = getTokenRemote()) {
        Log::logBehaviour("tokenRemote - token stored: " + *stored);
        // An unchanged token returns here, so repeated deliveries of the same token store nothing
        // and start no sync.
        if (*stored == hex) {
            return;
        }
    }
    store.storeString(Costants::DEVICE_TOKEN_PUSH_NOTIFICATION, hex);
    frameworkControl().patchDifferenceModule();
}

std::optional<std::string> TokenRemoteNotification::getTokenRemote() const {
    return PersistentManager::shared().readString(Costants::DEVICE_TOKEN_PUSH_NOTIFICATION);
}

}  // namespace quorvel
