/*
 * Answers the capability questions by reading the main bundle's info dictionary. Three of them
 * look for an exact entry in the background-mode list; the two permission ones only check that a
 * usage-description key is present, through the plist reader.
 */
#include "tracking/PermissionUtility.h"

#include <string>

#include "base/Costants.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/bundle/Bundle.h"

namespace quorvel {
namespace {

// Whether the host's background-mode list (a list of texts only) holds `mode` exactly.
bool hasBackgroundMode(const std::string& mode) {
    // A missing dictionary, a missing key, or a value that is not a list all answer false.
    auto info = platform::Bundle::main().infoDictionary();
    if (!info) {
        return false;
    }
    auto it = info->find("UIBackgroundModes");
    if (it == info->end()) {
        return false;
    }
    const auto* list = it->second.asArray();
    if (list == nullptr) {
        return false;
    }
    bool found = false;
    for (const auto& entry : *list) {
        auto text = entry.asString();
        // One non-text entry makes the whole answer false, even after a match. For example,
        // ["location", 5] gives false for "location".
        if (!text) {
            return false;  // not a list of texts
        }
        found = found || *text == mode;
    }
    return found;
}

}  // namespace

bool PermissionUtility::locationUpdatesBGModeCapability() const {
    return hasBackgroundMode("location");
}
bool PermissionUtility::remoteNotificationBGModeCapability() const {
    return hasBackgroundMode("remote-notification");
}
bool PermissionUtility::backgroundFetchBGModeCapability() const {
    return hasBackgroundMode("fetch");
}
bool PermissionUtility::alwaysPermissionLocation() const {
    return ReaderWriterPlist::isKeyPresent(Costants::NS_ALWAYS_DESCRIPTION);
}
bool PermissionUtility::inUsePermissionLocation() const {
    return ReaderWriterPlist::isKeyPresent(Costants::NS_IN_USE_DESCRIPTION);
}

}  // namespace quorvel
