// stand-in until the owning subsystem lands
#include "tracking/Streaming.h"

#include <string>

#include "diagnostics/Log.h"

namespace quorvel {

std::optional<QVError> qvErrorFromCode(long code) {
    if (code < 0 || code > 3) {
        return std::nullopt;
    }
    return static_cast<QVError>(code);
}

Streaming& Streaming::sharedInstance() {
    static Streaming* instance = new Streaming;
    return *instance;
}

void Streaming::onErrorReceived(QVError error, const platform::LocationError& platformError) {
    Log::logBehaviour("streaming - error received: " + std::to_string(static_cast<long>(error)) +
                      ", " + platformError.description() + ", no receiver registered");
}

}  // namespace quorvel
