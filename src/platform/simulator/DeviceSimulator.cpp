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
#include "platform/simulator/SimulatorParts.h"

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

DeviceSimulator::DeviceSimulator() : parts_(std::make_unique<Parts>(settings_)) {}

DeviceSimulator::~DeviceSimulator() = default;

DeviceSimulator& DeviceSimulator::shared() {
    static DeviceSimulator* sim = [] {
        auto* made = new DeviceSimulator;
        // A new launch: the app's managers and prompts are gone (as after a kill, uncounted). A
        // reset to defaults forgets the world and the settings too.
        atPlatformReset(PlatformService::DeviceSimulator, [made](ResetDepth depth) {
            made->parts_->forgetProcess();
            if (depth == ResetDepth::Everything) {
                made->reset();
                made->configure(SimulatorSettings{});
                made->parts_->launchHandler_ = nullptr;
            }
        });
        return made;
    }();
    return *sim;
}

// ---------------------------------------------------------------------------------------------
// The public operations: each is the part's of the same name.

void DeviceSimulator::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    parts_->loadTrack(track, startAt);
}
void DeviceSimulator::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    parts_->loadTrack(std::move(track), startAt);
}
const Track& DeviceSimulator::track() const {
    return parts_->track_;
}
void DeviceSimulator::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    parts_->addEnvironmentRange(from, to, env);
}
void DeviceSimulator::start(std::optional<TimePoint> until) {
    parts_->start(until);
}
bool DeviceSimulator::started() const {
    return parts_->started_;
}
TimePoint DeviceSimulator::endTime() const {
    return parts_->endTime_;
}
void DeviceSimulator::reset() {
    parts_->reset();
}
TrueState DeviceSimulator::trueStateAt(TimePoint t) const {
    return parts_->trueStateAt(t);
}
Environment DeviceSimulator::environmentAt(TimePoint t) const {
    return parts_->environmentAt(t);
}
void DeviceSimulator::setAuthorizationStatus(AuthorizationStatus status) {
    parts_->permissions.setAuthorizationStatus(status);
}
void DeviceSimulator::answerLocationPrompt(AuthorizationStatus answer) {
    parts_->permissions.answerLocationPrompt(answer);
}
bool DeviceSimulator::locationPromptShowing() const {
    return parts_->permissions.locationPromptShowing();
}
void DeviceSimulator::setLocationServicesEnabled(bool enabled) {
    parts_->permissions.setLocationServicesEnabled(enabled);
}
void DeviceSimulator::setMotionAuthorizationStatus(MotionAuthorizationStatus status) {
    parts_->permissions.setMotionAuthorizationStatus(status);
}
void DeviceSimulator::answerMotionPrompt(MotionAuthorizationStatus answer) {
    parts_->permissions.answerMotionPrompt(answer);
}
void DeviceSimulator::setBattery(float level, BatteryState state) {
    parts_->setBattery(level, state);
}
const std::optional<Location>& DeviceSimulator::lastLocation() const {
    return parts_->systemLocation_;
}
std::vector<CircularRegion> DeviceSimulator::monitoredRegions() const {
    return parts_->regions.monitoredRegions();
}
bool DeviceSimulator::significantChangeServiceOn() const {
    return parts_->significantChanges.serviceOn();
}
bool DeviceSimulator::backgroundUpdatesKeepAwake() const {
    return parts_->backgroundUpdatesKeepAwake();
}
void DeviceSimulator::injectFix(const Location& fix) {
    parts_->injectFix(fix);
}
void DeviceSimulator::injectFailure(const LocationError& error) {
    parts_->injectFailure(error);
}
bool DeviceSimulator::processRunning() const {
    return parts_->processRunning_;
}
int DeviceSimulator::processGeneration() const {
    return parts_->generation_;
}
void DeviceSimulator::kill() {
    parts_->kill();
}
void DeviceSimulator::launch() {
    parts_->launch();
}
void DeviceSimulator::setLaunchHandler(std::function<void(const LaunchOptions&)> handler) {
    parts_->launchHandler_ = std::move(handler);
}
void DeviceSimulator::setFixUsedObserver(
    std::function<void(const Location&, const std::string&)> observer) {
    parts_->fixUsedObserver_ = std::move(observer);
}
const SimulatorStats& DeviceSimulator::stats() {
    return parts_->stats();
}
const std::vector<std::string>& DeviceSimulator::eventLog() const {
    return parts_->log_;
}
std::string DeviceSimulator::eventLogText() const {
    return parts_->eventLogText();
}
void DeviceSimulator::clearEventLog() {
    parts_->log_.clear();
}
void DeviceSimulator::logEvent(const std::string& text) {
    parts_->logEvent(text);
}
AppBucket DeviceSimulator::currentBucket() const {
    return parts_->currentBucket();
}
const std::optional<DeviceSimulator::Wake>& DeviceSimulator::currentWake() const {
    return parts_->currentWake_;
}
nlohmann::json DeviceSimulator::deviceState() {
    return parts_->deviceState();
}
bool DeviceSimulator::restoreDeviceState(const nlohmann::json& state, std::string* error) {
    return parts_->restoreDeviceState(state, error);
}
bool DeviceSimulator::writeDeviceState(const std::string& path, std::string* error) {
    return parts_->writeDeviceState(path, error);
}
bool DeviceSimulator::readDeviceState(const std::string& path, std::string* error) {
    return parts_->readDeviceState(path, error);
}

void DeviceSimulator::Parts::Ar1::step(double dt, double sigma, double tau, Rng& rng) {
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

void DeviceSimulator::Parts::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    loadTrack(Track(track), startAt);
}

void DeviceSimulator::Parts::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    track_ = std::move(track).shiftedTo(startAt.value_or(Clock::now()));
    stays_.clear();
    for (const auto& stay : track_.stays()) {
        stays_.emplace_back(stay.from, stay.to);
    }
    logEvent("track " + track_.name() + ": " + std::to_string(track_.points().size()) +
             " points, " + formatIsoMillis(track_.startTime()) + " to " +
             formatIsoMillis(track_.endTime()));
}

void DeviceSimulator::Parts::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    environmentRanges_.push_back({{from, to}, env});
}

void DeviceSimulator::Parts::registerAwakeReason() {
    app().addAwakeReason([this] { return backgroundUpdatesKeepAwake(); });
}

void DeviceSimulator::Parts::start(std::optional<TimePoint> until) {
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
    motion.timeline_.build(track_, settings_.motion, deriveSeed(settings_.seed, 4));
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

void DeviceSimulator::Parts::forgetProcess() {
    currentWake_.reset();
    fetchEligible_ = false;
    lastFetch_.reset();
    nextFetch_.reset();
    managers_.clear();
    motion.forgetProcess();
    engineOn_ = false;
    engineGps_ = false;
    regions.forgetProcess();
    permissions.forgetProcess();
}

void DeviceSimulator::Parts::stopTicking() {
    if (tickTimer_) {
        tickTimer_->invalidate();
        tickTimer_.reset();
    }
}

void DeviceSimulator::Parts::reset() {
    stopTicking();
    forgetProcess();
    started_ = false;
    lastTick_.reset();
    regions.reset();
    significantChanges.reset();
    systemLocation_.reset();
    environmentRanges_.clear();
    track_ = Track{};
    stays_.clear();
    motion.reset();
    stats_ = SimulatorStats{};
    snapshot_ = Snapshot{};
    log_.clear();
    processRunning_ = true;
    ++generation_;
    labelCounter_ = 0;
    MainLoop::main().discardAll();
    app().resetProcessState();
}

// ---------------------------------------------------------------------------------------------
// The world.

TrueState DeviceSimulator::Parts::trueStateAt(TimePoint t) const {
    return track_.stateAt(t);
}

Environment DeviceSimulator::Parts::environmentAt(TimePoint t) const {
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

void DeviceSimulator::Parts::stepNoise(double dt) {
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

void DeviceSimulator::Parts::tick() {
    TimePoint t = Clock::now();
    lastTick_ = t;
    account(t);
    stepNoise(secondsBetween(noiseTime_, t));
    noiseTime_ = t;
    if (!track_.empty()) {
        TrueState st = trueStateAt(t);
        checkAutoPause(t, st);
        runEngine(t, st);
        significantChanges.checkSignificantChange(t, st);
        regions.checkRegions(t, st);
    }
    motion.checkMotion();
    checkBackgroundFetch(t);
    snapshot();
    if (t >= endTime_ && tickTimer_) {
        stopTicking();
        logEvent("simulator end of replay");
    }
}

AppBucket DeviceSimulator::Parts::currentBucket() const {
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

void DeviceSimulator::Parts::snapshot() {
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

void DeviceSimulator::Parts::account(TimePoint now) {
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

const SimulatorStats& DeviceSimulator::Parts::stats() {
    account(Clock::now());
    return stats_;
}

std::string DeviceSimulator::Parts::eventLogText() const {
    std::string text;
    for (const auto& line : log_) {
        text += line;
        text += '\n';
    }
    return text;
}

void DeviceSimulator::Parts::logEvent(const std::string& text) {
    if (settings_.keepEventLog) {
        log_.push_back(formatIsoMillis(Clock::now()) + " " + text);
    }
}

LocationCounters& DeviceSimulator::Parts::counters(const std::string& label) {
    return stats_.location[label][static_cast<std::size_t>(currentBucket())];
}

MotionCounters& DeviceSimulator::Parts::motionCounters(const std::string& label) {
    return stats_.motion[label][static_cast<std::size_t>(currentBucket())];
}

}  // namespace quorvel::platform
