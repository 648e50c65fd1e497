// The simulated device's instrumentation (see Instrumentation.h).
#include "platform/simulator/Instrumentation.h"

#include <optional>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// The reset callback captures this, which holds because the instrumentation lives as long as the
// process.
Instrumentation::Instrumentation(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void Instrumentation::resetState(ResetDepth depth) {
    // Only a full reset clears the counts, the log and the observer; any other depth leaves all
    // three, so counting goes on across a new launch.
    if (depth == ResetDepth::Everything) {
        reset();
        fixUsedObserver_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Counters and accounting.

const SimulatorStats& Instrumentation::stats() {
    // stats() first credits the seconds since the last accounting to the last snapshot, so the
    // returned counters are current to Clock::now(); this is why it is not const.
    account(Clock::now());
    return stats_;
}

AppBucket Instrumentation::currentBucket() const {
    // A stopped process is NotRunning whatever the application object's state is, and the app is
    // not asked in that case.
    if (!device_.lifecycle.processRunning()) {
        return AppBucket::NotRunning;
    }
    switch (app().state()) {
        case ApplicationState::Active:
            return AppBucket::Active;
        case ApplicationState::Inactive:
            return AppBucket::Inactive;
        case ApplicationState::Background:
            return AppBucket::Background;
    }
    // Reached only for a value outside the three enumerators; it is counted as Active.
    return AppBucket::Active;
}

LocationCounters& Instrumentation::counters(const std::string& label) {
    // The bucket is read at the call, so the same label keeps separate counters per app state, and
    // an increment lands in the state current when it happens.
    return stats_.location[label][static_cast<std::size_t>(currentBucket())];
}

MotionCounters& Instrumentation::motionCounters(const std::string& label) {
    return stats_.motion[label][static_cast<std::size_t>(currentBucket())];
}

void Instrumentation::snapshot() {
    const bool running = device_.lifecycle.processRunning();
    snapshot_.bucket = currentBucket();
    // The flags are only true while the process runs; they stay in force for account() until the
    // next snapshot, so account(now) must run before a new snapshot or the elapsed seconds go to
    // the new state.
    snapshot_.suspended = running && app().isSuspended();
    snapshot_.backgroundTask = running && app().state() == ApplicationState::Background &&
                               app().openBackgroundTaskCount() > 0;
    if (snapshot_.suspended || snapshot_.bucket != AppBucket::Background) {
        device_.lifecycle.wakeOver();
    }
    // The list is rebuilt on each snapshot, and the engine's GPS flag is read once and given to
    // every running manager alike.
    snapshot_.running.clear();
    const bool gps = device_.updates.engineGps();
    device_.updates.forEachRunning([this, gps](const LocationManager& m) {
        snapshot_.running.push_back(
            Snapshot::Running{m.instrumentationLabel(),
                              accuracyClassName(accuracyClassOf(m.desiredAccuracy())), gps});
    });
}

void Instrumentation::account(TimePoint now) {
    // Before the world starts nothing is accounted, and accountedUntil_ stays where
    // startAccounting() or restore() put it.
    if (!device_.world.started()) {
        return;
    }
    double dt = secondsBetween(accountedUntil_, now);
    // A zero or backward interval credits nothing and does not move accountedUntil_ back.
    if (dt <= 0) {
        return;
    }
    accountedUntil_ = now;
    // For example, a Background, suspended snapshot with 2.5 s elapsed adds 2.5 to
    // seconds[Background] and to suspendedSeconds, and 2.5 more to backgroundTaskSeconds if a task
    // was open.
    auto b = static_cast<std::size_t>(snapshot_.bucket);
    stats_.app.seconds[b] += dt;
    if (snapshot_.bucket == AppBucket::Background) {
        (snapshot_.suspended ? stats_.app.suspendedSeconds : stats_.app.backgroundAwakeSeconds) +=
            dt;
        if (snapshot_.backgroundTask) {
            stats_.app.backgroundTaskSeconds += dt;
        }
    }
    for (const auto& r : snapshot_.running) {
        // Each manager running at the snapshot gets the seconds under its accuracy class name, in
        // the snapshot's bucket and not the current one.
        auto& c = stats_.location[r.label][b];
        c.standardSeconds[r.accuracyClass] += dt;
        if (r.gps) {
            c.gpsSeconds += dt;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Event log.

std::string Instrumentation::eventLogText() const {
    std::string text;
    for (const auto& line : log_) {
        text += line;
        text += '\n';
    }
    return text;
}

void Instrumentation::logEvent(const std::string& text) {
    if (device_.settings_.keepEventLog) {
        log_.push_back(formatIsoMillis(Clock::now()) + " " + text);
    }
}

void Instrumentation::reset() {
    // accountedUntil_ is left alone, so accounting goes on from where it stood.
    stats_ = SimulatorStats{};
    snapshot_ = Snapshot{};
    log_.clear();
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void Instrumentation::save(nlohmann::json& state) const {
    state["stats"] = stats_.toJson();
    state["eventLog"] = log_;
}

Instrumentation::Saved Instrumentation::read(const nlohmann::json& state) {
    Saved saved;
    // Both keys are read with at(), which throws if one is missing; a stats block that does not
    // parse throws with the parser's reason, and nothing is changed because read() only fills a
    // Saved.
    saved.log = state.at("eventLog").get<std::vector<std::string>>();
    std::string why;
    std::optional<SimulatorStats> counters = SimulatorStats::fromJson(state.at("stats"), &why);
    if (!counters) {
        throw std::invalid_argument(why);
    }
    saved.stats = std::move(*counters);
    return saved;
}

void Instrumentation::restore(Saved& saved, TimePoint now) {
    stats_ = std::move(saved.stats);
    log_ = std::move(saved.log);
    // Accounting restarts at now, so the time before the restore is not credited to the restored
    // counts.
    accountedUntil_ = now;
}

}  // namespace quorvel::platform
