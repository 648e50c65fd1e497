#pragma once
// The keeper of the push device token.
//
// stand-in until the owning subsystem lands.
#include <cstdint>
#include <vector>

namespace quorvel {

class TokenRemoteNotification {
public:
    TokenRemoteNotification() = default;
    /// Stores the token as lower-case hexadecimal text under "QVdeviceTokenRemoteNotifications";
    /// a new or changed token asks Core for a module patch.
    void setTokenRemote(const std::vector<std::uint8_t>& deviceToken);
};

}  // namespace quorvel
