#pragma once
// Callbacks that wait in memory for a later event. `deviceId` holds the one block given to
// Quorvel::sharedInstance(callback) on a device that is not registered yet; the registration
// procedure calls it once with the new device id and then empties it. A later block replaces an
// earlier one.
#include <functional>
#include <string>

namespace quorvel {

class Callbacks {
public:
    Callbacks() = delete;

    using DeviceIdCallback = std::function<void(const std::string& deviceId)>;
    /// Empty when no block waits.
    static inline DeviceIdCallback deviceId;
};

}  // namespace quorvel
