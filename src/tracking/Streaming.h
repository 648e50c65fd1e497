#pragma once
// The real-time streaming registry: host receiver classes that get raw fixes beside the tracking
// pipeline, and the errors of the location services.
//
// stand-in until the owning subsystem lands: no receivers; an error is only logged.
#include <optional>

#include "platform/location/Location.h"

namespace quorvel {

/// The error codes a real-time receiver gets: 0 denied location authorisation, 1 undetermined
/// authorisation, 2 a location-manager failure, 3 no "location" background mode.
enum class QVError : long {
    permissionDenied = 0,
    permissionNotDetermined = 1,
    locationManagerFailure = 2,
    backgroundModeMissing = 3,
};
/// The error of an integer code; nothing outside 0 to 3.
std::optional<QVError> qvErrorFromCode(long code);

class Streaming {
public:
    static Streaming& sharedInstance();

    /// Tells the registered receivers about an error of the location services.
    void onErrorReceived(QVError error, const platform::LocationError& platformError);

    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

private:
    Streaming() = default;
};

}  // namespace quorvel
