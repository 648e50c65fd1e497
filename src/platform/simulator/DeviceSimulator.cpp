// The device simulator's set-up: its public operations, its start and its reset. Its concerns are
// the parts that own their state, each in files of its own (World, Instrumentation,
// ManagerRegistry, Fixes, StandardUpdates, Permissions, Regions, SignificantChanges,
// MotionSimulation, AppLifecycle), the counters' JSON (SimulatorStats.cpp), the saved device
// state (DeviceState.cpp) and the location and motion services (SimulatorServices.cpp).
#include "platform/simulator/DeviceSimulator.h"
#include "platform/mainloop/MainLoop.h"

#include "platform/runtime/ProcessState.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// Any value outside the four enumerators falls through the switch and reads as "active".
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

DeviceSimulator::DeviceSimulator() : parts_(new Parts(settings_)) {}

DeviceSimulator::~DeviceSimulator() = default;

DeviceSimulator& DeviceSimulator::shared() {
    // The simulator is built once on the heap and never destroyed, so the reference stays valid
    // for the whole process. Its handler is registered after the constructor, and so after the
    // parts registered theirs as they were built. A reset of Everything then puts the default
    // settings back through configure.
    static DeviceSimulator* sim = [] {
        // Each part registers its own reset as it is built: a new launch drops what the app's
        // process held (its managers, prompts, waiting events: as after a kill, uncounted), a
        // reset to defaults the whole device. The settings are the simulator's own.
        auto* made = new DeviceSimulator;
        atPlatformReset(PlatformService::DeviceSimulator, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                made->configure(SimulatorSettings{});
            }
        });
        return made;
    }();
    return *sim;
}

// ---------------------------------------------------------------------------------------------
// The public operations: each is the part's of the same name.

void DeviceSimulator::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    // The copy is made here, so the world always takes its track by value through a move.
    parts_->world.loadTrack(Track(track), startAt);
}
void DeviceSimulator::loadTrack(Track&& track, std::optional<TimePoint> startAt) {
    parts_->world.loadTrack(std::move(track), startAt);
}
const Track& DeviceSimulator::track() const {
    return parts_->world.track();
}
void DeviceSimulator::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    parts_->world.addEnvironmentRange(from, to, env);
}
// A second start while the world has started does nothing.
void DeviceSimulator::start(std::optional<TimePoint> until) {
    parts_->start(until);
}
bool DeviceSimulator::started() const {
    return parts_->world.started();
}
TimePoint DeviceSimulator::endTime() const {
    return parts_->world.endTime();
}
void DeviceSimulator::reset() {
    parts_->reset();
}
TrueState DeviceSimulator::trueStateAt(TimePoint t) const {
    return parts_->world.trueStateAt(t);
}
Environment DeviceSimulator::environmentAt(TimePoint t) const {
    return parts_->world.environmentAt(t);
}
AuthorizationStatus DeviceSimulator::authorizationStatus() const {
    // The status as the app sees it, kept by the permissions part.
    return parts_->permissions.appStatus();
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
    // The battery is part of the app's device record, which the lifecycle writes and saves.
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
void DeviceSimulator::watchFixReadiness(
    const FixAsk& ask, std::function<void(TimePoint, const FixReadiness&)> observer) {
    parts_->readiness.watch(ask, std::move(observer));
}
void DeviceSimulator::watchFixReadiness(
    double accuracy, std::function<void(TimePoint, const FixReadiness&)> observer) {
    // The bare accuracy is wrapped in a FixAsk and goes through the overload above.
    watchFixReadiness(FixAsk{accuracy}, std::move(observer));
}
// Each state has its place among the seconds: the last is the last of the enum.
static_assert(
    DeviceSimulator::kFixReadinessStates ==
    1 + static_cast<std::size_t>(DeviceSimulator::FixReadinessState::SuspendedWithoutLocationMode));
const char* DeviceSimulator::fixReadinessName(FixReadinessState state) {
    switch (state) {
        case FixReadinessState::Ready:
            return "ready";
        case FixReadinessState::WarmingUp:
            return "warmingUp";
        case FixReadinessState::CoarseFixes:
            return "coarseFixes";
        case FixReadinessState::NoFineSource:
            return "noFineSource";
        case FixReadinessState::NotRunning:
            return "notRunning";
        case FixReadinessState::ServicesOff:
            return "servicesOff";
        case FixReadinessState::NotDetermined:
            return "notDetermined";
        case FixReadinessState::PermissionPrompt:
            return "permissionPrompt";
        case FixReadinessState::Denied:
            return "denied";
        case FixReadinessState::Restricted:
            return "restricted";
        case FixReadinessState::WhenInUseInBackground:
            return "whenInUseInBackground";
        case FixReadinessState::SuspendedWithoutLocationMode:
            return "suspendedWithoutLocationMode";
    }
    // Out-of-range values fall through to an empty name.
    return "";
}
const DeviceSimulator::FixReadiness& DeviceSimulator::fixReadiness() const {
    return parts_->readiness.readiness();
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

void DeviceSimulator::Parts::start(std::optional<TimePoint> until) {
    // Starting twice is a no-op; only reset makes another start take effect.
    if (world.started()) {
        return;
    }
    // One clock reading serves the world, the fixes and the accounting, so they all start at the
    // same instant.
    TimePoint now = Clock::now();
    // The world goes first, since the lifecycle's fetch times count from its start time and the
    // log line reads its end time.
    world.start(now, until);
    fixes.start(now);
    // The lifecycle reseeds its fetch generator and sorts the scenario's times before attachToApp
    // sets up suspension and the awake reason.
    lifecycle.start();
    motion.start();
    instruments.startAccounting(now);
    lifecycle.attachToApp();
    instruments.logEvent("simulator started (seed " + std::to_string(settings_.seed) + ", until " +
                         formatIsoMillis(world.endTime()) + ")");
    instruments.snapshot();
    // Ticking starts only after the first snapshot, so that snapshot shows the state before any
    // tick.
    world.startTicking();
    // The app hears what it may have after the world's first tick.
    readiness.permissionChanged();
}

// Every part drops what the app's process holds. AppLifecycle::kill calls this before counting the
// kill, and reset calls it before the parts' own resets. The world, the fixes and the
// instrumentation are left as they are.
void DeviceSimulator::Parts::forgetProcess() {
    lifecycle.forgetProcess();
    managers.forgetProcess();
    updates.forgetProcess();
    significantChanges.forgetProcess();
    motion.forgetProcess();
    regions.forgetProcess();
    permissions.forgetProcess();
    readiness.forgetProcess();
}

void DeviceSimulator::Parts::reset() {
    // Ticking stops first so that no tick runs against half-reset parts.
    world.stopTicking();
    // The process sides go first, then each part's run state.
    forgetProcess();
    world.reset();
    regions.reset();
    significantChanges.reset();
    fixes.reset();
    motion.reset();
    instruments.reset();
    // The app's process runs again in a new generation.
    lifecycle.reset();
    managers.reset();
    readiness.reset();
    // A kill discards only the App domain's tasks, but a reset drops every waiting task on the
    // main loop.
    MainLoop::main().discardAll();
    // The app's process state is cleared last, once every task that could touch it is gone.
    app().resetProcessState();
}

}  // namespace quorvel::platform
