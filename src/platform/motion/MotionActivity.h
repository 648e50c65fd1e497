#pragma once
// Motion-activity values as the device's motion coprocessor reports them: an activity sample with
// its start date, its flags (several may be set together, e.g. automotive and stationary at a red
// light) and a confidence; the authorisation status; the errors.
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/runtime/Error.h"

namespace quorvel::platform {

enum class MotionActivityConfidence : int { Low = 0, Medium = 1, High = 2 };
/// "low", "medium", "high" (or "unknown(<raw>)").
std::string toString(MotionActivityConfidence confidence);

/// One activity sample. It lasts until the next sample starts.
struct MotionActivity {
    TimePoint startDate{};
    bool stationary = false;
    bool walking = false;
    bool running = false;
    bool automotive = false;
    bool cycling = false;
    bool unknown = false;
    MotionActivityConfidence confidence = MotionActivityConfidence::Low;

    /// "MotionActivity @ 2026-03-02 09:00:00 +0000 [walking] confidence high"; the flags in the
    /// order stationary, walking, running, automotive, cycling, unknown.
    std::string description() const;
    /// The same flags (start date and confidence aside).
    bool sameFlags(const MotionActivity& o) const;
    bool operator==(const MotionActivity& o) const {
        return startDate == o.startDate && sameFlags(o) && confidence == o.confidence;
    }
};

/// Raw values as the OS defines them; other values can be held and print as unknown.
enum class MotionAuthorizationStatus : int {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3
};
/// "notDetermined", "restricted", "denied", "authorized" (or "unknown(<raw>)").
std::string toString(MotionAuthorizationStatus status);
std::optional<MotionAuthorizationStatus> motionAuthorizationStatusFromString(
    const std::string& text);

/// Error codes of the motion services, with the OS's raw values.
enum class MotionErrorCode : int {
    Unknown = 103,
    MotionActivityNotAvailable = 104,
    MotionActivityNotAuthorized = 105,
    InvalidParameter = 107,
};
inline constexpr const char* kMotionErrorDomain = "CMErrorDomain";
using MotionError = Error;
MotionError makeMotionError(MotionErrorCode code);

}  // namespace quorvel::platform
