#pragma once
// Whether the host application declares the background modes and location usage descriptions
// that tracking needs. Missing or malformed configuration answers false.
namespace quorvel {

class PermissionUtility {
public:
    /// "UIBackgroundModes" holds "location".
    bool locationUpdatesBGModeCapability() const;
    /// "UIBackgroundModes" holds "remote-notification".
    bool remoteNotificationBGModeCapability() const;
    /// "UIBackgroundModes" holds "fetch".
    bool backgroundFetchBGModeCapability() const;
    /// The Info.plist has "NSLocationAlwaysUsageDescription" (an empty text counts).
    bool alwaysPermissionLocation() const;
    /// The Info.plist has "NSLocationWhenInUseUsageDescription".
    bool inUsePermissionLocation() const;
};

}  // namespace quorvel
