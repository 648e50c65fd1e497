// The simulated app's process as the OS runs it (see AppLifecycle.h).
#include "platform/simulator/AppLifecycle.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// The reset handler captures this; that pointer stays valid only because the lifecycle lives as
// long as the process.
AppLifecycle::AppLifecycle(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void AppLifecycle::resetState(ResetDepth depth) {
    // Every depth ends the wake and the fetch plan. Only a full reset also starts a new running
    // generation and drops the handler.
    forgetProcess();
    if (depth == ResetDepth::Everything) {
        reset();
        launchHandler_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Waking, relaunching, launching and killing.

bool AppLifecycle::wakeForEvent(const char* cause) {
    // A dead process is relaunched only under "always" authorisation; any other status leaves it
    // dead and answers false.
    if (!processRunning_) {
        if (device_.settings_.authorization != AuthorizationStatus::AuthorizedAlways) {
            return false;
        }
        relaunch(cause);
        return true;
    }
    // A running app that is active or inactive needs nothing. In the background, a suspended app
    // counts a wake under `cause`, and every background app then gets the event wake window.
    if (app().state() == ApplicationState::Background) {
        if (app().isSuspended()) {
            device_.instruments.appCounters().wakes[cause]++;
            currentWake_ = DeviceSimulator::Wake{cause, Clock::now()};
            device_.instruments.logEvent(std::string("app woken (") + cause + ")");
        }
        app().wakeFor(seconds(device_.settings_.eventWakeWindow));
    }
    return true;
}

void AppLifecycle::relaunch(const char* cause) {
    // The instrumentation accounts up to now before the process state changes; launch and kill do
    // the same.
    device_.instruments.account(Clock::now());
    processRunning_ = true;
    device_.readiness.processStarted();
    device_.instruments.appCounters().relaunches++;
    // A relaunch counts both as a relaunch and as a wake for its cause.
    device_.instruments.appCounters().wakes[cause]++;
    currentWake_ = DeviceSimulator::Wake{cause, Clock::now()};
    // The background state is set silently, with no transition reported, before the wake window
    // opens.
    app().setStateSilently(ApplicationState::Background);
    app().wakeFor(seconds(device_.settings_.eventWakeWindow));
    // A new process registers its awake reason again.
    registerAwakeReason();
    device_.instruments.logEvent(std::string("app relaunched in the background (") + cause + ")");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::Location, true, cause});
    }
    device_.instruments.snapshot();
}

void AppLifecycle::launch() {
    if (processRunning_) {
        return;
    }
    device_.instruments.account(Clock::now());
    processRunning_ = true;
    device_.readiness.processStarted();
    device_.instruments.appCounters().launches++;
    // The app sits Inactive while the launch handler runs and only then transitions to Active.
    app().setStateSilently(ApplicationState::Inactive);
    registerAwakeReason();
    device_.instruments.logEvent("app launched by the user");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::User, false, "user"});
    }
    app().transitionTo(ApplicationState::Active);
    device_.instruments.snapshot();
}

void AppLifecycle::kill() {
    if (!processRunning_) {
        return;
    }
    device_.instruments.account(Clock::now());
    device_.instruments.logEvent("app killed");
    // Every part drops its process side, which includes this lifecycle's wake and fetch plan,
    // before the kill is counted.
    device_.forgetProcess();
    // The new generation marks anything the ended process left waiting as stale.
    ++generation_;
    processRunning_ = false;
    device_.instruments.appCounters().kills++;
    MainLoop::main().discard(TaskDomain::App);
    app().resetProcessState();
    app().setStateSilently(ApplicationState::Background);
    device_.instruments.snapshot();
}

void AppLifecycle::registerAwakeReason() {
    app().addAwakeReason([this] {
        // The lambda captures this, so it reads the updates' and managers' state whenever it is
        // called.
        return device_.updates.backgroundUpdatesKeepAwake() || device_.managers.reportsHoldApp();
    });
}

void AppLifecycle::attachToApp() {
    if (device_.settings_.suspensionModel) {
        app().setSuspensionModelEnabled(true);
    }
    registerAwakeReason();
}

void AppLifecycle::setBattery(float level, BatteryState state) {
    app().device().batteryLevel = level;
    app().device().batteryState = state;
    device_.instruments.logEvent("battery " + std::to_string(level) + " state " +
                                 std::to_string(static_cast<int>(state)));
}

// ---------------------------------------------------------------------------------------------
// Background fetch.

void AppLifecycle::start() {
    // The fetch generator is reseeded from the settings' seed, so equal seeds draw equal gaps. The
    // times are sorted so nextFetchTime_ can walk them in order.
    fetchRng_.reseed(deriveSeed(device_.settings_.seed, 5));
    std::sort(device_.settings_.backgroundFetchTimes.begin(),
              device_.settings_.backgroundFetchTimes.end());
    nextFetchTime_ = 0;
    fetchEligible_ = false;
    lastFetch_.reset();
    nextFetch_.reset();
}

void AppLifecycle::checkBackgroundFetch(TimePoint t) {
    const auto interval = app().minimumBackgroundFetchInterval();
    const bool eligible =
        processRunning_ && app().state() == ApplicationState::Background && interval.has_value();
    // The scenario's times that have come, whether or not they find the app to wake.
    const SimulatorSettings& settings = device_.settings_;
    const auto& times = settings.backgroundFetchTimes;
    bool timeCame = false;
    // Times are used up on every tick, even when the app is not eligible, so a time that comes
    // while the app is dead or in the foreground gives no fetch. Several times in one tick give at
    // most one fetch.
    while (nextFetchTime_ < times.size() &&
           device_.world.startTime() + seconds(times[nextFetchTime_]) <= t) {
        timeCame = true;
        ++nextFetchTime_;
    }
    if (!eligible) {
        fetchEligible_ = false;
        nextFetch_.reset();
        return;
    }
    if (!fetchEligible_) {
        // The OS reads the declared modes when the app becomes eligible; the plan starts here.
        fetchEligible_ = true;
        // Whether "fetch" is declared is read once for each eligible stretch. The reference is
        // this process's last fetch, or now.
        fetchDeclared_ = Application::declaresBackgroundMode("fetch");
        fetchReference_ = lastFetch_.value_or(t);
        nextFetch_.reset();
    }
    if (!fetchDeclared_) {
        return;
    }
    // A negative app interval counts as zero.
    const double appInterval = std::max(0.0, *interval);
    // With scenario times the random plan is never used. A fetch happens only on a tick where a
    // time came and the app's interval has passed since the reference.
    if (!times.empty()) {
        if (timeCame) {
            if (secondsBetween(fetchReference_, t) >= appInterval) {
                performBackgroundFetch(t);
            } else {
                device_.instruments.logEvent(
                    "background fetch skipped: the app's interval has not passed");
            }
        }
        return;
    }
    if (!nextFetch_) {
        // The gap is drawn once per plan: the fixed interval when one is set, otherwise the OS
        // minimum plus a uniform share of the spread, but never less than the app's interval.
        // Example: minimum 600 s, spread 300 s and a draw of 120 give 720 s; an app interval of
        // 900 s then makes the fetch due 900 s after the reference.
        const double gap =
            settings.backgroundFetchInterval > 0
                ? settings.backgroundFetchInterval
                : settings.backgroundFetchOsMinimum +
                      fetchRng_.uniform(0.0, std::max(0.0, settings.backgroundFetchOsSpread));
        nextFetch_ = fetchReference_ + seconds(std::max(gap, appInterval));
    }
    if (t >= *nextFetch_) {
        performBackgroundFetch(t);
    }
}

void AppLifecycle::performBackgroundFetch(TimePoint t) {
    // A wake is counted only when the fetch finds the app suspended.
    if (app().isSuspended()) {
        device_.instruments.appCounters().wakes["backgroundFetch"]++;
        currentWake_ = DeviceSimulator::Wake{"backgroundFetch", t};
        device_.instruments.logEvent("app woken (backgroundFetch)");
    } else {
        device_.instruments.logEvent("background fetch");
    }
    app().performBackgroundFetch(seconds(device_.settings_.backgroundFetchWindow));
    // The fetch becomes the new reference and the plan is dropped, so the next gap is drawn from
    // this tick.
    lastFetch_ = t;
    fetchReference_ = t;
    nextFetch_.reset();
}

// ---------------------------------------------------------------------------------------------
// A new process, a new run.

void AppLifecycle::forgetProcess() {
    // This leaves processRunning_, the generation and the position among the scenario's times
    // untouched.
    currentWake_.reset();
    fetchEligible_ = false;
    lastFetch_.reset();
    nextFetch_.reset();
}

void AppLifecycle::reset() {
    processRunning_ = true;
    ++generation_;
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void AppLifecycle::save(nlohmann::json& state) const {
    using namespace device_state;
    const auto& device = app().device();
    // The battery state is saved as an integer; read turns it back with enumFrom.
    state["device"] = {{"batteryLevel", device.batteryLevel},
                       {"batteryState", static_cast<int>(device.batteryState)},
                       {"batteryMonitoringEnabled", device.batteryMonitoringEnabled},
                       {"identifierForVendor", device.identifierForVendor},
                       {"advertisingIdentifier", device.advertisingIdentifier},
                       {"advertisingTrackingEnabled", device.advertisingTrackingEnabled}};
    state["ids"]["generation"] = generation_;
    state["random"]["backgroundFetch"] = fetchRng_.state();
}

AppLifecycle::Saved AppLifecycle::read(const nlohmann::json& state) {
    using namespace device_state;
    Saved saved;
    const json& device = state.at("device");
    // Starting from the current device lets fields without a key keep their current values.
    // Nothing in the lifecycle changes until restore.
    saved.device = app().device();
    // The level must be finite within [-1, 1], and a negative level must be exactly -1: -0.5
    // throws, while 0.5 and -1 pass.
    saved.device.batteryLevel =
        static_cast<float>(finiteFrom(device.at("batteryLevel"), -1.0, 1.0));
    if (saved.device.batteryLevel < 0 && saved.device.batteryLevel != -1.0f) {
        throw std::invalid_argument("a battery level is -1 or from 0 to 1");
    }
    saved.device.batteryState = enumFrom(device.at("batteryState"), BatteryState::Full);
    saved.device.batteryMonitoringEnabled = device.at("batteryMonitoringEnabled").get<bool>();
    saved.device.identifierForVendor = device.at("identifierForVendor").get<std::string>();
    saved.device.advertisingIdentifier = device.at("advertisingIdentifier").get<std::string>();
    // This is the only optional key, and it reads as false when absent. Every other missing key
    // throws through at().
    saved.device.advertisingTrackingEnabled = device.value("advertisingTrackingEnabled", false);
    if (!saved.fetchRng.setState(state.at("random").at("backgroundFetch").get<std::string>())) {
        throw std::invalid_argument("a random generator's state does not read");
    }
    saved.generation = intFrom(state.at("ids").at("generation"));
    return saved;
}

void AppLifecycle::restore(const Saved& saved, std::optional<TimePoint> lastTick) {
    app().device() = saved.device;
    fetchRng_ = saved.fetchRng;
    generation_ = saved.generation;
    // The scenario's fetch times up to the last tick have come already.
    auto& fetchTimes = device_.settings_.backgroundFetchTimes;
    std::sort(fetchTimes.begin(), fetchTimes.end());
    nextFetchTime_ = 0;
    // Without a last tick no time counts as gone.
    while (lastTick && nextFetchTime_ < fetchTimes.size() &&
           device_.world.startTime() + seconds(fetchTimes[nextFetchTime_]) <= *lastTick) {
        ++nextFetchTime_;
    }
    // The restored app does not run and is silently in the background; attachToApp then sets up
    // suspension and the awake reason again.
    processRunning_ = false;
    app().resetProcessState();
    app().setStateSilently(ApplicationState::Background);
    attachToApp();
}

}  // namespace quorvel::platform
