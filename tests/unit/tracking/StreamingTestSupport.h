#pragma once
// Real-time receiver classes of the streaming tests (registered by name in
// StreamingTestSupport.cpp) and what they heard, in order.
#include <optional>
#include <string>
#include <vector>

#include "TrackingTestSupport.h"
#include "platform/runtime/ClassRegistry.h"
#include "tracking/QVRealTimeReceiver.h"
#include "tracking/Streaming.h"

namespace quorvel::test {

struct Heard {
    std::string receiver;
    std::optional<platform::Location> location;
    std::optional<long> error;
    std::optional<platform::Error> platformError;
};

/// Everything the receivers heard in this process.
std::vector<Heard>& heard();
/// What `receiver` heard: its locations, or its error codes.
std::vector<platform::Location> locationsOf(const std::string& receiver);
std::vector<long> errorsOf(const std::string& receiver);

class RecordingReceiver : public QVRealTimeReceiver {
public:
    void onPositionListened(const platform::Location& location) override;
    void onError(long error, const std::optional<platform::Error>& platformError) override;

protected:
    virtual std::string name() const = 0;
};

class NearReceiver : public RecordingReceiver {
    std::string name() const override { return "near"; }
};
class FarReceiver : public RecordingReceiver {
    std::string name() const override { return "far"; }
};
/// A receiver the host stops shipping (the test unregisters it from the class registry).
class GoneReceiver : public RecordingReceiver {
    std::string name() const override { return "gone"; }
};
/// Registered by name, but no real-time receiver.
class NotAReceiver : public platform::Object {};

inline platform::ClassRef near() {
    return *platform::classOf<NearReceiver>();
}
inline platform::ClassRef far() {
    return *platform::classOf<FarReceiver>();
}
inline platform::ClassRef notAReceiver() {
    return *platform::classOf<NotAReceiver>();
}
/// The gone receiver's class, taken out of the class registry (its name stays the same).
platform::ClassRef goneReceiver();

class StreamingTest : public TrackingTest {
protected:
    static Streaming& registry() { return Streaming::sharedInstance(); }
    static StreamingTracker& tracker() { return Streaming::sharedInstance().streamingTracker(); }
    static platform::LocationManager& manager() { return tracker().locationManager(); }
    /// The registrations as stored.
    static std::optional<nlohmann::json> stored();
    /// startUpdatingLocation calls on the streaming tracker's manager.
    platform::LocationCounters counters() { return sim.stats().locationTotal("streamingTracker"); }
    /// Monitored regions whose identifier begins with `prefix`.
    std::vector<platform::CircularRegion> regions(const std::string& prefix) const;
    void authorise(
        platform::AuthorizationStatus status = platform::AuthorizationStatus::AuthorizedAlways) {
        sim.settings().authorization = status;
    }
};

}  // namespace quorvel::test
