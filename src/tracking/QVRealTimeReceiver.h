#pragma once
// The host protocols of real-time streaming and the error codes its receivers get.
//
// A host class implementing QVRealTimeReceiver (argument-less constructor, registered with
// QV_REGISTER_CLASS) and registered for streaming gets a fresh instance for every location the
// streaming tracker lets through and for every error of the location services; the instance is
// released after the call.
#include <optional>
#include <string>

#include "platform/location/Location.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Object.h"
#include "tracking/QVPositionReceiver.h"

namespace quorvel {

/// The error codes a real-time receiver gets (as integers).
enum class QVError : long {
    /// The location authorisation is denied.
    permissionDenied = 0,
    /// The location authorisation is not yet determined.
    permissionNotDetermined = 1,
    /// A location manager reported a failure.
    locationManagerFailure = 2,
    /// The host application lacks the "location" background mode.
    backgroundModeMissing = 3,
};
/// The error of an integer code; nothing outside 0 to 3.
std::optional<QVError> qvErrorFromCode(long code);

class QVRealTimeReceiver : public virtual platform::Object {
public:
    static constexpr const char* runtimeName = "_TtP7Quorvel18QVRealTimeReceiver_";
    virtual void onPositionListened(const platform::Location& location) = 0;
    /// `error` is a QVError code; `platformError` the location services' error, when there is one.
    virtual void onError(long error, const std::optional<platform::Error>& platformError) = 0;
};

/// Declared for hosts; nothing in the framework calls it.
class QVOfflineStreaming : public virtual platform::Object {
public:
    static constexpr const char* runtimeName = "_TtP7Quorvel18QVOfflineStreaming_";
    virtual void newLocationReceived(const platform::Location& location) = 0;
    virtual void onError(const platform::Error& error) = 0;
};

/// Declared for hosts; nothing in the framework calls it.
class QVOnlineStreaming : public QVPositionReceiver {
public:
    static constexpr const char* runtimeName = "_TtP7Quorvel17QVOnlineStreaming_";
    virtual std::string getIdentifier() = 0;
};

}  // namespace quorvel
