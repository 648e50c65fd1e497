/*
 * Builds the device block from the host bundle and the stored installation id, then writes it out
 * as ordered JSON.
 */
#include "consents/DeviceAnalisys.h"

#include "base/Costants.h"
#include "platform/runtime/Uuid.h"
#include "registration_model/HostAppModel.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

deviceAnalisys::deviceAnalisys() {
    const HostAppModel hostApp;
    // A missing bundle id or build version becomes an empty text, so the block still carries its
    // key.
    appName_ = hostApp.getBundleId().value_or("");
    appVersion_ = hostApp.getBuildVersion().value_or("");
    id_ = BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_UIID, platform::newUuidString());
}

nlohmann::ordered_json deviceAnalisys::getJsonDictionary() const {
    nlohmann::ordered_json block = nlohmann::ordered_json::object();
    block["id"] = id_;
    block["appName"] = appName_;
    block["appVersion"] = appVersion_;
    return block;
}

}  // namespace quorvel
