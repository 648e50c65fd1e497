#pragma once
// The position uploader: sends the queued positions to the backend when its gates allow it.
// `shared()` is the process-wide one (Core asks it to send at start-up and when tracking starts).
//
// stand-in until the owning subsystem lands: it holds no queue and sends nothing; a request to
// send is only logged.
#include <string>

namespace quorvel {

/// Labels of the callers of sendToServer, used in its log lines only.
class SendToServerFrom {
public:
    SendToServerFrom() = delete;
    static inline const std::string CoreResponseVerificationAppId =
        "Core - responseVerificationAppId";
    static inline const std::string CoreStartTracking = "Core - Start Tracking";
};

class LocationUploaderEngine {
public:
    static LocationUploaderEngine& shared();

    /// Sends what the queue holds when no upload is in flight and one is due; returns at once.
    void sendToServer(const std::string& from);

    LocationUploaderEngine(const LocationUploaderEngine&) = delete;
    LocationUploaderEngine& operator=(const LocationUploaderEngine&) = delete;

private:
    LocationUploaderEngine() = default;
};

}  // namespace quorvel
