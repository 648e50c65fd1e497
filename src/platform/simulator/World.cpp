/*
 * Keeps the simulated device's world and drives its once-a-second tick. loadTrack() and
 * addEnvironmentRange() set up the track and environment overrides. start() fixes the end time,
 * and startTicking() runs tick() on the main loop until that end. Each tick reads the track's true
 * state through a forward-moving cursor and hands it to the device parts in a fixed order. save(),
 * read() and restore() carry start, end and last tick across a relaunch, and resumeTicking() then
 * picks up the same one-second rhythm.
 */
#include "platform/simulator/World.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "platform/location/Location.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

// The reset hook captures this, which the header says is sound only because the world lives for
// the whole process.
World::World(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void World::resetState(ResetDepth depth) {
    // Lesser reset depths leave the track, ranges and timing as they are.
    if (depth == ResetDepth::Everything) {
        reset();
    }
}
void World::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    // The track is moved in time so that it starts at startAt, or at the current clock time when
    // none is given.
    track_ = std::move(track).shiftedTo(startAt.value_or(Clock::now()));
    // The cursor points into the old track's points, so it must go back to the start along with
    // the new track.
    tickCursor_ = 0;
    stays_.clear();
    // The stays are copied as (from, to) pairs so that environmentAt() can binary-search them;
    // upper_bound there needs them ordered by start.
    for (const auto& stay : track_.stays()) {
        stays_.emplace_back(stay.from, stay.to);
    }
    device_.instruments.logEvent(
        "track " + track_.name() + ": " + std::to_string(track_.points().size()) + " points, " +
        formatIsoMillis(track_.startTime()) + " to " + formatIsoMillis(track_.endTime()));
}

void World::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    environmentRanges_.push_back({{from, to}, env});
}

Environment World::environmentAt(TimePoint t, const TrueState& st) const {
    // The ranges are scanned newest first, so the most recently added one covering t wins. Each
    // range is half-open: it includes from and excludes to.
    for (auto it = environmentRanges_.rbegin(); it != environmentRanges_.rend(); ++it) {
        if (it->first.first <= t && t < it->first.second) {
            return it->second;
        }
    }
    // A label on the track's state comes next, ahead of anything derived from the settings.
    if (st.environment) {
        return *st.environment;
    }
    const SimulatorSettings& settings = device_.settings_;
    if (st.recordedAccuracy && *st.recordedAccuracy >= 0 &&
        !settings.environmentFromRecordedAccuracy && settings.indoorsAtStays) {
        // A recorded accuracy tells what the recording device used, not what a request for a
        // better one would get: Wi-Fi and cell everywhere, GPS except indoors during a stay.
        auto stay = std::upper_bound(
            stays_.begin(), stays_.end(), t,
            [](TimePoint v, const std::pair<TimePoint, TimePoint>& r) { return v < r.first; });
        // upper_bound finds the first stay starting after t, and the one before it is the last
        // stay starting at or before t. With stays [10,20] and [30,40], t=35 gives [30,40];
        // 35<=40, so the device is indoors and the result is {false, true, true}. The end of a
        // stay counts as inside.
        bool indoors = stay != stays_.begin() && t <= std::prev(stay)->second;
        return Environment{!indoors, true, true};
    }
    if (settings.environmentFromRecordedAccuracy && st.recordedAccuracy &&
        *st.recordedAccuracy >= 0) {
        double acc = *st.recordedAccuracy;
        // Thresholds in the recorded accuracy's units: 15 gives all three flags, 50 gives {false,
        // true, true}, and 500 gives only the last. A negative accuracy skips this step.
        if (acc <= 20.0) {
            return Environment{true, true, true};
        }
        if (acc <= 100.0) {
            return Environment{false, true, true};
        }
        return Environment{false, false, true};
    }
    return settings.defaultEnvironment;
}

void World::start(TimePoint now, std::optional<TimePoint> until) {
    started_ = true;
    startTime_ = now;
    // Without until, the end is the track's end, but never before now. An empty track ends at
    // once, so the first tick already reaches the end.
    endTime_ = until.value_or(track_.empty() ? now : std::max(now, track_.endTime()));
}

void World::startTicking() {
    // The posted task gives a first tick on a later turn without waiting a second; the repeating
    // timer then supplies the rest.
    MainLoop::main().post([this] { tick(); }, TaskDomain::System);
    tickTimer_ = MainLoop::main().scheduleTimer(
        std::chrono::seconds(1), true, [this](Timer&) { tick(); }, TaskDomain::System);
}

void World::stopTicking() {
    if (tickTimer_) {
        tickTimer_->invalidate();
        tickTimer_.reset();
    }
}

void World::reset() {
    stopTicking();
    started_ = false;
    lastTick_.reset();
    environmentRanges_.clear();
    track_ = Track{};
    tickCursor_ = 0;
    stays_.clear();
}

void World::tick() {
    TimePoint t = Clock::now();
    lastTick_ = t;
    device_.instruments.account(t);
    device_.fixes.tick(t);
    // tickCursor_ lets stateAt() resume from the previous tick's position instead of searching
    // from the start, since ticks only move forward.
    const TrueState st = track_.stateAt(t, &tickCursor_);
    // With no track, the location-driven parts are skipped, but the remaining parts still tick.
    if (!track_.empty()) {
        device_.updates.tick(t, st);
        device_.significantChanges.checkSignificantChange(t, st);
        device_.regions.checkRegions(t, st);
    }
    device_.motion.checkMotion();
    device_.lifecycle.checkBackgroundFetch(t);
    device_.instruments.snapshot();
    device_.readiness.tick(t, st);
    // The last tick still runs all parts. Checking tickTimer_ makes the end event get logged once,
    // because stopTicking() clears it.
    if (t >= endTime_ && tickTimer_) {
        stopTicking();
        device_.instruments.logEvent("simulator end of replay");
    }
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void World::save(nlohmann::json& state) const {
    using namespace device_state;
    state["startTime"] = timeJson(startTime_);
    state["endTime"] = timeJson(endTime_);
    // A world that never ticked saves null, and read() maps that back to no last tick.
    state["lastTick"] = lastTick_ ? timeJson(*lastTick_) : nlohmann::json(nullptr);
}

World::Saved World::read(const nlohmann::json& state) {
    using namespace device_state;
    Saved saved;
    // at() throws on a missing key, and timeFrom() is given each value. Since read() only fills a
    // local Saved, a throw leaves the world untouched.
    saved.start = timeFrom(state.at("startTime"));
    saved.end = timeFrom(state.at("endTime"));
    if (!state.at("lastTick").is_null()) {
        saved.lastTick = timeFrom(state.at("lastTick"));
    }
    return saved;
}

void World::restore(const Saved& saved) {
    started_ = true;
    startTime_ = saved.start;
    endTime_ = saved.end;
    lastTick_ = saved.lastTick;
}

void World::resumeTicking(TimePoint now) {
    // A replay that already reached its end stays stopped after a restore.
    if (lastTick_ && *lastTick_ >= endTime_) {
        return;
    }
    // Example: the last tick was at 10:00:05 and now is 10:00:05.4, so the first tick waits 0.6 s.
    // If now is already 10:00:09, the delay is clamped to zero and ticking starts at once.
    TimePoint next = lastTick_ ? *lastTick_ + std::chrono::seconds(1) : now;
    MainLoop::main().postAfter(
        std::max(Duration::zero(), next - now),
        [this] {
            // The timer is created before the first tick so that a tick reaching endTime_ finds
            // tickTimer_ set and can stop it.
            tickTimer_ = MainLoop::main().scheduleTimer(
                std::chrono::seconds(1), true, [this](Timer&) { tick(); }, TaskDomain::System);
            tick();
        },
        TaskDomain::System);
}

}  // namespace quorvel::platform
