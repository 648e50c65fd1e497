#pragma once
// The simulated device's world: the track it follows (moved in time to its start), the environment
// (ranges that override it, the track's labels and stays, the settings' default), the device's
// true state at any time, and the tick: from start() to the end time, once a second of loop time
// (a System task), the parts look at the world in a fixed order. Private to the simulator, owned
// by its parts.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {

class World {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit World(DeviceSimulator::Parts& device);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // --- Set-up (before the start) --------------------------------------------------------------
    /// The track to follow, moved in time to start at `startAt` (default: now).
    void loadTrack(Track&& track, std::optional<TimePoint> startAt);
    const Track& track() const { return track_; }
    /// Overrides the environment from `from` to `to` (later ranges win over earlier ones).
    void addEnvironmentRange(TimePoint from, TimePoint to, Environment env);

    // --- The world
    // --------------------------------------------------------------------------------
    TrueState trueStateAt(TimePoint t) const { return track_.stateAt(t); }
    Environment environmentAt(TimePoint t) const { return environmentAt(t, track_.stateAt(t)); }
    /// The same, the device truly in `state` at `t` (trueStateAt(t)).
    Environment environmentAt(TimePoint t, const TrueState& state) const;
    bool started() const { return started_; }
    TimePoint startTime() const { return startTime_; }
    TimePoint endTime() const { return endTime_; }

    // --- The ticks
    // --------------------------------------------------------------------------------
    /// The world starts at `now` and ends at `until` (default: the track's end, or now).
    void start(TimePoint now, std::optional<TimePoint> until);
    /// Ticks now (on a later turn) and every second from now until the end time.
    void startTicking();
    void stopTicking();
    /// A new run: no track, no ranges, not started, no tick.
    void reset();
    /// A reset of the process state: a new launch leaves the world as it is; a full reset is
    /// reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "startTime", "endTime", "lastTick" ----------------------------------
    struct Saved {
        TimePoint start{};
        TimePoint end{};
        std::optional<TimePoint> lastTick;
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    /// Goes on with a saved world (started, the same start and end, the last tick), not ticking
    /// yet.
    void restore(const Saved& saved);
    /// After a restore at `now`: ticks on at the same instants as before (one second after the
    /// last tick) until the end time.
    void resumeTicking(TimePoint now);

private:
    /// One tick: what each part looks at, in this order.
    void tick();

    DeviceSimulator::Parts& device_;
    Track track_;
    std::vector<std::pair<std::pair<TimePoint, TimePoint>, Environment>> environmentRanges_;
    std::vector<std::pair<TimePoint, TimePoint>> stays_;  // of the track, for indoorsAtStays
    bool started_ = false;
    TimePoint startTime_{};
    TimePoint endTime_{};
    std::shared_ptr<Timer> tickTimer_;
    /// Where the last tick's time lies among the track's points (Track::stateAt): the ticks go
    /// forward a second at a time.
    std::size_t tickCursor_ = 0;
    std::optional<TimePoint> lastTick_;
};

}  // namespace quorvel::platform
