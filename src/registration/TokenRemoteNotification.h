#pragma once
// The keeper of the push device token: the host hands it over as bytes, it is stored as
// lower-case hexadecimal text under "QVdeviceTokenRemoteNotifications", and a new or changed
// token starts a module sync so that the backend learns it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class TokenRemoteNotification {
public:
    TokenRemoteNotification() = default;
    /// Stores the token as two lower-case hexadecimal digits per byte (no bytes: the empty
    /// text); a new or changed token asks Core for a module sync.
    void setTokenRemote(const std::vector<std::uint8_t>& deviceToken);
    /// The stored token text, or nothing before the first token.
    std::optional<std::string> getTokenRemote() const;
};

}  // namespace quorvel
