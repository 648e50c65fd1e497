#pragma once
// Reader and writer of the stored registration credentials (client id, client secret, device id,
// the mobile key the device was registered with) and of the host's mobile key. Made anew wherever
// needed; an instance reads the client id and secret once and keeps them for its life (its own
// writes and removals keep them current), while the device id and the registered mobile key are
// read at every call. The client id, the client secret and the registered mobile key are stored
// scrambled; the device id as plain text.
#include <initializer_list>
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
    /// Deletes the stored credentials, the device id and both token dictionaries; the registered
    /// mobile key stays.
    void unRegisterModule();
    /// Stores the client id and the client secret (scrambled).
    void registerModule(const std::string& clientId, const std::string& clientSecret);
    /// Stores the client id scrambled under "QVModuleClientIdEn".
    void setClientId(const std::string& clientId);
    /// Stores the client secret scrambled under "QVModuleClientSecretEn".
    void setClientSecret(const std::string& clientSecret);
    void setModuleId(const std::string& moduleId);
    /// Removes the device id.
    void deleteModuleId();
    /// The mobile key the device was registered with (scrambled under "QVMobileKeyRegisteredEn").
    void setAppMobileKeyRegistered(const std::string& mobileKey);
    std::optional<std::string> getAppMobileKeyRegistered();

    /// Whether a token dictionary is stored under `key` and kept in the clear (by an earlier
    /// version), not sealed: its bytes stay in the store's files until their freed space is erased.
    static bool isTokenInTheClear(const std::string& key);
    /// Removes the token dictionaries under `keys`; when one of them was kept in the clear, then
    /// erases the store's freed space.
    static void removeTokens(std::initializer_list<std::string> keys);

    /// Whether the framework runs on the platform's simulator (the "emulated" of the device
    /// section).
    static bool isSimulator();

private:
    void deleteClientId();
    void deleteClientSecret();

    std::optional<std::string> clientId_;
    std::optional<std::string> clientSecret_;
};

}  // namespace quorvel
