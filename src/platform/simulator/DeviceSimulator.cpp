// The device simulator's set-up and its world (true state, environment, ticking, accounting). Its
// other concerns are in files of their own: SimulatorStats.cpp (counters and their JSON),
// DeviceSimulatorUpdates.cpp (standard updates and significant changes), DeviceSimulatorRegions.cpp
// (region monitoring), DeviceSimulatorAppAndPermissions.cpp (waking, relaunching, kills,
// authorisation prompts, device state, injections), DeviceSimulatorManagers.cpp (managers and
// their callbacks), DeviceSimulatorMotion.cpp (motion activity), DeviceState.cpp (the saved
// device state).
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"

namespace quorvel::platform {

using namespace simulator_internal;

const char* toString(AppBucket b) {
    switch (b) {
        case AppBucket::Active:
            return "active";
        case AppBucket::Inactive:
            return "inactive";
        case AppBucket::Background:
            return "background";
        case AppBucket::NotRunning:
            return "notRunning";
    }
    return "active";
}

// ---------------------------------------------------------------------------------------------
// Set-up.

DeviceSimulator::DeviceSimulator() = default;

DeviceSimulator& DeviceSimulator::shared() {
    static DeviceSimulator* sim = [] {
        auto* made = new DeviceSimulator;
        // A new launch: the app's managers and prompts are gone (as after a kill, uncounted). A
        // reset to defaults forgets the world and the settings too.
        atPlatformReset(PlatformService::DeviceSimulator, [made](ResetDepth depth) {
            made->forgetProcess();
            if (depth == ResetDepth::Everything) {
                made->reset();
                made->configure(SimulatorSettings{});
                made->launchHandler_ = nullptr;
            }
        });
        return made;
    }();
    return *sim;
}

void DeviceSimulator::Ar1::step(double dt, double sigma, double tau, Rng& rng) {
    if (dt != lastDt || sigma != lastSigma || tau != lastTau) {
        const double a = tau > 0 ? std::exp(-dt / tau) : 0.0;
        keep = a;
        spread = sigma * std::sqrt(std::max(0.0, 1.0 - a * a));
        lastDt = dt;
        lastSigma = sigma;
        lastTau = tau;
    }
    value = keep * value + spread * rng.normal();
}

void DeviceSimulator::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    loadTrack(Track(track), startAt);
}

void DeviceSimulator::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    track_ = std::move(track).shiftedTo(startAt.value_or(Clock::now()));
    stays_.clear();
    for (const auto& stay : track_.stays()) {
        stays_.emplace_back(stay.from, stay.to);
    }
    logEvent("track " + track_.name() + ": " + std::to_string(track_.points().size()) +
             " points, " + formatIsoMillis(track_.startTime()) + " to " +
             formatIsoMillis(track_.endTime()));
}

void DeviceSimulator::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    environmentRanges_.push_back({{from, to}, env});
}

void DeviceSimulator::registerAwakeReason() {
    app().addAwakeReason([this] { return backgroundUpdatesKeepAwake(); });
}

void DeviceSimulator::start(std::optional<TimePoint> until) {
    if (started_) {
        return;
    }
    TimePoint now = Clock::now();
    started_ = true;
    startTime_ = now;
    endTime_ = until.value_or(track_.empty() ? now : std::max(now, track_.endTime()));
    noiseRng_.reseed(deriveSeed(settings_.seed, 1));
    fixRng_.reseed(deriveSeed(settings_.seed, 2));
    eventRng_.reseed(deriveSeed(settings_.seed, 3));
    fetchRng_.reseed(deriveSeed(settings_.seed, 5));
    std::sort(settings_.backgroundFetchTimes.begin(), settings_.backgroundFetchTimes.end());
    nextFetchTime_ = 0;
    fetchEligible_ = false;
    lastFetch_.reset();
    nextFetch_.reset();
    timeline_.build(track_, settings_.motion, deriveSeed(settings_.seed, 4));
    gpsE_.init(settings_.gpsNoiseSigma, noiseRng_);
    gpsN_.init(settings_.gpsNoiseSigma, noiseRng_);
    gpsAcc_.init(settings_.gpsAccuracySigma, noiseRng_);
    wifiE_.init(settings_.wifiNoiseSigma, noiseRng_);
    wifiN_.init(settings_.wifiNoiseSigma, noiseRng_);
    cellE_.init(settings_.cellNoiseSigma, noiseRng_);
    cellN_.init(settings_.cellNoiseSigma, noiseRng_);
    cellAcc_.init(settings_.cellAccuracySigma, noiseRng_);
    noiseTime_ = now;
    accountedUntil_ = now;
    if (settings_.suspensionModel) {
        app().setSuspensionModelEnabled(true);
    }
    registerAwakeReason();
    logEvent("simulator started (seed " + std::to_string(settings_.seed) + ", until " +
             formatIsoMillis(endTime_) + ")");
    snapshot();
    MainLoop::main().post([this] { tick(); }, TaskDomain::System);
    tickTimer_ = MainLoop::main().scheduleTimer(
        std::chrono::seconds(1), true, [this](Timer&) { tick(); }, TaskDomain::System);
}

void DeviceSimulator::forgetProcess() {
    currentWake_.reset();
    fetchEligible_ = false;
    lastFetch_.reset();
    nextFetch_.reset();
    managers_.clear();
    motionManagers_.clear();
    engineOn_ = false;
    engineGps_ = false;
    pendingRegionEvents_.clear();
    pendingFlushScheduled_ = false;
    locationPromptShowing_ = false;
    motionPromptShowing_ = false;
    appMadeInactiveByPrompt_ = false;
}

void DeviceSimulator::stopTicking() {
    if (tickTimer_) {
        tickTimer_->invalidate();
        tickTimer_.reset();
    }
}

void DeviceSimulator::reset() {
    stopTicking();
    forgetProcess();
    started_ = false;
    lastTick_.reset();
    regions_.clear();
    regionDeliveries_.clear();
    slcAppWide_ = false;
    slcRefSet_ = false;
    systemLocation_.reset();
    environmentRanges_.clear();
    track_ = Track{};
    stays_.clear();
    timeline_.clear();
    stats_ = SimulatorStats{};
    snapshot_ = Snapshot{};
    log_.clear();
    processRunning_ = true;
    ++generation_;
    labelCounter_ = 0;
    motionLabelCounter_ = 0;
    MainLoop::main().discardAll();
    app().resetProcessState();
}

// ---------------------------------------------------------------------------------------------
// The world.

TrueState DeviceSimulator::trueStateAt(TimePoint t) const {
    return track_.stateAt(t);
}

Environment DeviceSimulator::environmentAt(TimePoint t) const {
    for (auto it = environmentRanges_.rbegin(); it != environmentRanges_.rend(); ++it) {
        if (it->first.first <= t && t < it->first.second) {
            return it->second;
        }
    }
    TrueState st = track_.stateAt(t);
    if (st.environment) {
        return *st.environment;
    }
    if (st.recordedAccuracy && *st.recordedAccuracy >= 0 &&
        !settings_.environmentFromRecordedAccuracy && settings_.indoorsAtStays) {
        // A recorded accuracy tells what the recording device used, not what a request for a
        // better one would get: Wi-Fi and cell everywhere, GPS except indoors during a stay.
        auto stay = std::upper_bound(
            stays_.begin(), stays_.end(), t,
            [](TimePoint v, const std::pair<TimePoint, TimePoint>& r) { return v < r.first; });
        bool indoors = stay != stays_.begin() && t <= std::prev(stay)->second;
        return Environment{!indoors, true, true};
    }
    if (settings_.environmentFromRecordedAccuracy && st.recordedAccuracy &&
        *st.recordedAccuracy >= 0) {
        double acc = *st.recordedAccuracy;
        if (acc <= 20.0) {
            return Environment{true, true, true};
        }
        if (acc <= 100.0) {
            return Environment{false, true, true};
        }
        return Environment{false, false, true};
    }
    return settings_.defaultEnvironment;
}

void DeviceSimulator::stepNoise(double dt) {
    if (dt <= 0) {
        return;
    }
    const auto& s = settings_;
    gpsE_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsN_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsAcc_.step(dt, s.gpsAccuracySigma, s.gpsAccuracyTau, noiseRng_);
    wifiE_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    wifiN_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    cellE_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellN_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellAcc_.step(dt, s.cellAccuracySigma, s.cellAccuracyTau, noiseRng_);
}

void DeviceSimulator::tick() {
    TimePoint t = Clock::now();
    lastTick_ = t;
    account(t);
    stepNoise(secondsBetween(noiseTime_, t));
    noiseTime_ = t;
    if (!track_.empty()) {
        TrueState st = trueStateAt(t);
        checkAutoPause(t, st);
        runEngine(t, st);
        checkSignificantChange(t, st);
        checkRegions(t, st);
    }
    checkMotion();
    checkBackgroundFetch(t);
    snapshot();
    if (t >= endTime_ && tickTimer_) {
        stopTicking();
        logEvent("simulator end of replay");
    }
}

AppBucket DeviceSimulator::currentBucket() const {
    if (!processRunning_) {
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
    return AppBucket::Active;
}

void DeviceSimulator::snapshot() {
    snapshot_.bucket = currentBucket();
    snapshot_.suspended = processRunning_ && app().isSuspended();
    snapshot_.backgroundTask = processRunning_ && app().state() == ApplicationState::Background &&
                               app().openBackgroundTaskCount() > 0;
    if (snapshot_.suspended || snapshot_.bucket != AppBucket::Background) {
        currentWake_.reset();
    }
    snapshot_.running.clear();
    for (const auto& [id, r] : managers_) {
        if (effective(r)) {
            snapshot_.running.push_back(Snapshot::Running{
                r.owner->label_, accuracyClassName(accuracyClassOf(r.owner->desiredAccuracy_)),
                engineGps_});
        }
    }
}

void DeviceSimulator::account(TimePoint now) {
    if (!started_) {
        return;
    }
    double dt = secondsBetween(accountedUntil_, now);
    if (dt <= 0) {
        return;
    }
    accountedUntil_ = now;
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
        auto& c = stats_.location[r.label][b];
        c.standardSeconds[r.accuracyClass] += dt;
        if (r.gps) {
            c.gpsSeconds += dt;
        }
    }
}

const SimulatorStats& DeviceSimulator::stats() {
    account(Clock::now());
    return stats_;
}

std::string DeviceSimulator::eventLogText() const {
    std::string text;
    for (const auto& line : log_) {
        text += line;
        text += '\n';
    }
    return text;
}

void DeviceSimulator::logEvent(const std::string& text) {
    if (settings_.keepEventLog) {
        log_.push_back(formatIsoMillis(Clock::now()) + " " + text);
    }
}

LocationCounters& DeviceSimulator::counters(const std::string& label) {
    return stats_.location[label][static_cast<std::size_t>(currentBucket())];
}

MotionCounters& DeviceSimulator::motionCounters(const std::string& label) {
    return stats_.motion[label][static_cast<std::size_t>(currentBucket())];
}

}  // namespace quorvel::platform
