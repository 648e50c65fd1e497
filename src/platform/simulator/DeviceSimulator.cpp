// The device simulator's set-up and its world (the track, the environment, the tick and its
// order). Its other concerns are the parts that own their state, each in files of its own
// (Instrumentation, ManagerRegistry, Fixes, StandardUpdates, Permissions, Regions,
// SignificantChanges, MotionSimulation, AppLifecycle), the counters' JSON (SimulatorStats.cpp),
// the saved device state (DeviceState.cpp) and the location and motion services
// (SimulatorServices.cpp).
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
                made->parts_->lifecycle.setLaunchHandler(nullptr);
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
    parts_->lifecycle.setBattery(level, state);
}
const std::optional<Location>& DeviceSimulator::lastLocation() const {
    return parts_->fixes.lastLocation();
}
std::vector<CircularRegion> DeviceSimulator::monitoredRegions() const {
    return parts_->regions.monitoredRegions();
}
bool DeviceSimulator::significantChangeServiceOn() const {
    return parts_->significantChanges.serviceOn();
}
bool DeviceSimulator::backgroundUpdatesKeepAwake() const {
    return parts_->updates.backgroundUpdatesKeepAwake();
}
void DeviceSimulator::injectFix(const Location& fix) {
    parts_->updates.injectFix(fix);
}
void DeviceSimulator::injectFailure(const LocationError& error) {
    parts_->updates.injectFailure(error);
}
bool DeviceSimulator::processRunning() const {
    return parts_->lifecycle.processRunning();
}
int DeviceSimulator::processGeneration() const {
    return parts_->lifecycle.generation();
}
void DeviceSimulator::kill() {
    parts_->lifecycle.kill();
}
void DeviceSimulator::launch() {
    parts_->lifecycle.launch();
}
void DeviceSimulator::setLaunchHandler(std::function<void(const LaunchOptions&)> handler) {
    parts_->lifecycle.setLaunchHandler(std::move(handler));
}
void DeviceSimulator::setFixUsedObserver(
    std::function<void(const Location&, const std::string&)> observer) {
    parts_->instruments.setFixUsedObserver(std::move(observer));
}
const SimulatorStats& DeviceSimulator::stats() {
    return parts_->instruments.stats();
}
const std::vector<std::string>& DeviceSimulator::eventLog() const {
    return parts_->instruments.eventLog();
}
std::string DeviceSimulator::eventLogText() const {
    return parts_->instruments.eventLogText();
}
void DeviceSimulator::clearEventLog() {
    parts_->instruments.clearEventLog();
}
void DeviceSimulator::logEvent(const std::string& text) {
    parts_->instruments.logEvent(text);
}
AppBucket DeviceSimulator::currentBucket() const {
    return parts_->instruments.currentBucket();
}
const std::optional<DeviceSimulator::Wake>& DeviceSimulator::currentWake() const {
    return parts_->lifecycle.currentWake();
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

void DeviceSimulator::Parts::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    loadTrack(Track(track), startAt);
}

void DeviceSimulator::Parts::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    track_ = std::move(track).shiftedTo(startAt.value_or(Clock::now()));
    stays_.clear();
    for (const auto& stay : track_.stays()) {
        stays_.emplace_back(stay.from, stay.to);
    }
    instruments.logEvent("track " + track_.name() + ": " + std::to_string(track_.points().size()) +
                         " points, " + formatIsoMillis(track_.startTime()) + " to " +
                         formatIsoMillis(track_.endTime()));
}

void DeviceSimulator::Parts::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    environmentRanges_.push_back({{from, to}, env});
}

void DeviceSimulator::Parts::start(std::optional<TimePoint> until) {
    if (started_) {
        return;
    }
    TimePoint now = Clock::now();
    started_ = true;
    startTime_ = now;
    endTime_ = until.value_or(track_.empty() ? now : std::max(now, track_.endTime()));
    fixes.start(now);
    lifecycle.start();
    motion.timeline_.build(track_, settings_.motion, deriveSeed(settings_.seed, 4));
    instruments.startAccounting(now);
    lifecycle.attachToApp();
    instruments.logEvent("simulator started (seed " + std::to_string(settings_.seed) + ", until " +
                         formatIsoMillis(endTime_) + ")");
    instruments.snapshot();
    MainLoop::main().post([this] { tick(); }, TaskDomain::System);
    tickTimer_ = MainLoop::main().scheduleTimer(
        std::chrono::seconds(1), true, [this](Timer&) { tick(); }, TaskDomain::System);
}

void DeviceSimulator::Parts::forgetProcess() {
    lifecycle.forgetProcess();
    managers.forgetProcess();
    updates.forgetProcess();
    significantChanges.forgetProcess();
    motion.forgetProcess();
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
    fixes.reset();
    environmentRanges_.clear();
    track_ = Track{};
    stays_.clear();
    motion.reset();
    instruments.reset();
    lifecycle.reset();
    managers.reset();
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

void DeviceSimulator::Parts::tick() {
    TimePoint t = Clock::now();
    lastTick_ = t;
    instruments.account(t);
    fixes.tick(t);
    if (!track_.empty()) {
        TrueState st = trueStateAt(t);
        updates.tick(t, st);
        significantChanges.checkSignificantChange(t, st);
        regions.checkRegions(t, st);
    }
    motion.checkMotion();
    lifecycle.checkBackgroundFetch(t);
    instruments.snapshot();
    if (t >= endTime_ && tickTimer_) {
        stopTicking();
        instruments.logEvent("simulator end of replay");
    }
}

}  // namespace quorvel::platform
