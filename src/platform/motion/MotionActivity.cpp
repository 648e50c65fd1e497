/*
 * Turns motion values into text and back: confidence and authorisation names, a sample's
 * description with its set flags joined by commas, and errors built from a code with a fixed
 * message under the motion error domain.
 */
#include "platform/motion/MotionActivity.h"

#include "platform/location/Location.h"

namespace quorvel::platform {

std::string toString(MotionActivityConfidence confidence) {
    switch (confidence) {
        case MotionActivityConfidence::Low:
            return "low";
        case MotionActivityConfidence::Medium:
            return "medium";
        case MotionActivityConfidence::High:
            return "high";
    }
    // Reached only for a raw value outside the enumerators, e.g. confidence 7 gives "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(confidence)) + ")";
}

std::string MotionActivity::description() const {
    std::string flags;
    auto add = [&flags](bool on, const char* name) {
        if (on) {
            // The comma goes before every name but the first, so walking and running give
            // "walking,running" and no flags give an empty bracket.
            flags += flags.empty() ? "" : ",";
            flags += name;
        }
    };
    add(stationary, "stationary");
    add(walking, "walking");
    add(running, "running");
    add(automotive, "automotive");
    add(cycling, "cycling");
    add(unknown, "unknown");
    return "MotionActivity @ " + formatDateDescription(startDate) + " [" + flags + "] confidence " +
           toString(confidence);
}

bool MotionActivity::sameFlags(const MotionActivity& o) const {
    return stationary == o.stationary && walking == o.walking && running == o.running &&
           automotive == o.automotive && cycling == o.cycling && unknown == o.unknown;
}

std::string toString(MotionAuthorizationStatus status) {
    switch (status) {
        case MotionAuthorizationStatus::NotDetermined:
            return "notDetermined";
        case MotionAuthorizationStatus::Restricted:
            return "restricted";
        case MotionAuthorizationStatus::Denied:
            return "denied";
        case MotionAuthorizationStatus::Authorized:
            return "authorized";
    }
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

std::optional<MotionAuthorizationStatus> motionAuthorizationStatusFromString(
    const std::string& text) {
    // Tries raw values 0 to 3 and compares their names, so the text must match exactly, case
    // included; "unknown(5)" and any other string give nothing.
    for (int raw = 0; raw <= 3; ++raw) {
        auto s = static_cast<MotionAuthorizationStatus>(raw);
        if (toString(s) == text) {
            return s;
        }
    }
    return std::nullopt;
}

MotionError makeMotionError(MotionErrorCode code) {
    // The generic message stays for Unknown and for any raw value outside the enumerators; the
    // code number is kept as given.
    const char* text = "The motion operation failed.";
    switch (code) {
        case MotionErrorCode::MotionActivityNotAvailable:
            text = "Motion activity is not available on this device.";
            break;
        case MotionErrorCode::MotionActivityNotAuthorized:
            text = "Motion activity is not authorized.";
            break;
        case MotionErrorCode::InvalidParameter:
            text = "Invalid parameter.";
            break;
        case MotionErrorCode::Unknown:
            break;
    }
    return MotionError{kMotionErrorDomain, static_cast<int>(code), text};
}

}  // namespace quorvel::platform
