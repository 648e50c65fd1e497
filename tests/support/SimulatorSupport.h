#pragma once
// Helpers for tests and benchmarks of the device simulator: synthetic tracks, a delegate that
// records every callback, and a small client that drives a replay the way a tracking framework
// would (regions re-centred at every event, short listeners, significant changes, motion queries).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/location/LocationManager.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"

namespace quorvel::test {

/// Builds a track second by second: stays and straight moves at a constant speed.
class TrackBuilder {
public:
    explicit TrackBuilder(platform::Coordinate2D start, double stepSeconds = 1.0);
    TrackBuilder& stay(double seconds);
    /// Moves along `bearing` (degrees) at `speed` m/s for `seconds`.
    TrackBuilder& move(double bearing, double speed, double seconds);
    /// Labels for the points added from now on (nothing clears them).
    TrackBuilder& mode(std::optional<platform::MotionMode> mode);
    TrackBuilder& environment(std::optional<platform::Environment> env);
    platform::Track build() const;
    platform::Coordinate2D position() const { return position_; }
    double elapsed() const { return elapsed_; }

private:
    void add();
    platform::Coordinate2D position_;
    double step_;
    double elapsed_ = 0;
    std::optional<platform::MotionMode> mode_;
    std::optional<platform::Environment> environment_;
    std::vector<platform::TrackPoint> points_;
};

/// Records every callback with the loop time it arrived at.
class RecordingDelegate : public platform::LocationManagerDelegate {
public:
    struct Call {
        platform::TimePoint at;
        std::string kind;  // "authorization", "locations", "enter", "exit", "error",
                           // "monitoringFailed", "pause", "resume", "visit"
        std::vector<platform::Location> locations;
        std::optional<platform::CircularRegion> region;
        std::optional<platform::LocationError> error;
        platform::AuthorizationStatus status{};
        std::optional<platform::Location> systemLocation;  // the manager's location() at the call
    };
    std::vector<Call> calls;

    std::size_t count(const std::string& kind) const;
    std::vector<Call> of(const std::string& kind) const;
    /// Every fix delivered, in order.
    std::vector<platform::Location> fixes() const;

    void didChangeAuthorization(platform::LocationManager& m,
                                platform::AuthorizationStatus status) override;
    void didUpdateLocations(platform::LocationManager& m,
                            const std::vector<platform::Location>& fixes) override;
    void didEnterRegion(platform::LocationManager& m,
                        const platform::CircularRegion& region) override;
    void didExitRegion(platform::LocationManager& m,
                       const platform::CircularRegion& region) override;
    void didFailWithError(platform::LocationManager& m,
                          const platform::LocationError& error) override;
    void monitoringDidFail(platform::LocationManager& m,
                           const std::optional<platform::CircularRegion>& region,
                           const platform::LocationError& error) override;
    void didPauseLocationUpdates(platform::LocationManager& m) override;
    void didResumeLocationUpdates(platform::LocationManager& m) override;

private:
    Call& record(platform::LocationManager& m, const char* kind);
};

/// A small tracking client: keeps a ring of regions (a home circle and eight border circles)
/// around the last good fix, opens an 11 s listener (standard updates at 67 m) at every region
/// event, runs significant changes on a second manager, and queries the last minute of motion for
/// every fix it takes. Background tasks cover each event.
class ReplayProbe : public platform::LocationManagerDelegate {
public:
    ReplayProbe();
    ~ReplayProbe() override;
    void start();

    void didUpdateLocations(platform::LocationManager& m,
                            const std::vector<platform::Location>& fixes) override;
    void didEnterRegion(platform::LocationManager& m,
                        const platform::CircularRegion& region) override;
    void didExitRegion(platform::LocationManager& m,
                       const platform::CircularRegion& region) override;

    int fixesTaken() const { return fixesTaken_; }

private:
    void openListener();
    void closeListener();
    void take(const platform::Location& fix);
    void rebuildRing(const platform::Location& center);

    platform::LocationManager regions_;
    platform::LocationManager slc_;
    platform::MotionActivityManager motion_;
    std::shared_ptr<platform::Timer> listenerTimer_;
    platform::BackgroundTaskId task_ = platform::kInvalidBackgroundTask;
    int fixesTaken_ = 0;
    int ringNumber_ = 0;
};

/// Replays `track` with a ReplayProbe from a fresh simulator: authorisation always, motion
/// authorised, the app sent to the background after a minute, killed at a third of the track and
/// relaunched by the next event (the probe rebuilt by the launch handler). Answers the event log.
/// With `watch`, the device's readiness to hand the app a fix is watched as it says.
std::string replayWithProbe(
    const platform::Track& track, std::uint64_t seed,
    const std::optional<platform::DeviceSimulator::FixAsk>& watch = std::nullopt);

}  // namespace quorvel::test
