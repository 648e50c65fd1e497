#pragma once
// Reader and writer of the stored registration credentials (client id, client secret, device id)
// and of the host's mobile key. Made anew wherever needed; an instance reads the client id and
// secret once and keeps them for its life, while the device id is read at every call.
//
// stand-in until the owning subsystem lands.
#include <optional>
#include <string>

namespace quorvel {

class ModuleKeys {
public:
    ModuleKeys() = default;

    /// "QVMobileKey" of the host's Info.plist, read afresh.
    std::optional<std::string> getAppMobileKeyFromPlist() const;
    /// The device id stored under "QVClientAppIdDeviceId"; nothing before registration.
    std::optional<std::string> getModuleId() const;
    /// Client id, client secret and device id all present (asked in that order).
    bool isModuleRegistered();
    std::optional<std::string> getClientId();
    std::optional<std::string> getClientSecret();
    /// Deletes the stored credentials, the device id and both token dictionaries.
    void unRegisterModule();

private:
    std::optional<std::string> clientId_;
    std::optional<std::string> clientSecret_;
};

}  // namespace quorvel
