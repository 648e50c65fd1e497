/*
 * Handles the app's lifecycle on the device side: waking the suspended app for events, planning
 * and performing background fetches, relaunching, launching and killing the process, the battery,
 * and injected fixes and failures. wakeForEvent is the gate an event passes: a dead process
 * relaunches only under "always", and a suspended background app gets a counted wake and a wake
 * window. checkBackgroundFetch takes a time t, keeps a fetch plan measured from fetchReference_,
 * and performBackgroundFetch starts the plan over. launch, relaunch and kill call account with the
 * current time before processRunning_ changes and snapshot after.
 */
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// ---------------------------------------------------------------------------------------------
// Waking and relaunching.

bool DeviceSimulator::Parts::wakeForEvent(const char* cause) {
    // False only here, for a dead process without "always"; true means the event can go on to be
    // delivered.
    if (!processRunning_) {
        if (settings_.authorization != AuthorizationStatus::AuthorizedAlways) {
            return false;
        }
        relaunch(cause);
        return true;
    }
    if (app().state() == ApplicationState::Background) {
        // Only a suspended app counts a wake; an app already running in the background just has
        // its window extended, and a foreground app is left alone.
        if (app().isSuspended()) {
            stats_.app.wakes[cause]++;
            currentWake_ = Wake{cause, Clock::now()};
            logEvent(std::string("app woken (") + cause + ")");
        }
        app().wakeFor(seconds(settings_.eventWakeWindow));
    }
    return true;
}

void DeviceSimulator::Parts::checkBackgroundFetch(TimePoint t) {
    const auto interval = app().minimumBackgroundFetchInterval();
    const bool eligible =
        processRunning_ && app().state() == ApplicationState::Background && interval.has_value();
    // The scenario's times that have come, whether or not they find the app to wake.
    const auto& times = settings_.backgroundFetchTimes;
    bool timeCame = false;
    // Scenario times are seconds after startTime_, and every time that has come is used up. With
    // times {600, 1200} and t at start + 1300, both are used up but at most one fetch follows.
    while (nextFetchTime_ < times.size() && startTime_ + seconds(times[nextFetchTime_]) <= t) {
        timeCame = true;
        ++nextFetchTime_;
    }
    // Losing eligibility drops the plan. Regaining it plans afresh from the last fetch.
    if (!eligible) {
        fetchEligible_ = false;
        nextFetch_.reset();
        return;
    }
    if (!fetchEligible_) {
        // The OS reads the declared modes when the app becomes eligible; the plan starts here.
        fetchEligible_ = true;
        fetchDeclared_ = Application::declaresBackgroundMode("fetch");
        // With no fetch yet, the reference is the moment the app became eligible, so the first
        // fetch waits out the app's interval in the background.
        fetchReference_ = lastFetch_.value_or(t);
        nextFetch_.reset();
    }
    if (!fetchDeclared_) {
        return;
    }
    const double appInterval = std::max(0.0, *interval);
    if (!times.empty()) {
        if (timeCame) {
            // A scenario time that comes too soon is skipped, not kept for later: it has already
            // been used up.
            if (secondsBetween(fetchReference_, t) >= appInterval) {
                performBackgroundFetch(t);
            } else {
                logEvent("background fetch skipped: the app's interval has not passed");
            }
        }
        return;
    }
    if (!nextFetch_) {
        // For example, OS minimum 900 and spread 1800 draw a gap in [900, 2700]. An app interval
        // of 3600 wins through the max below.
        const double gap =
            settings_.backgroundFetchInterval > 0
                ? settings_.backgroundFetchInterval
                : settings_.backgroundFetchOsMinimum +
                      fetchRng_.uniform(0.0, std::max(0.0, settings_.backgroundFetchOsSpread));
        // Drawn once per plan and then held, so the draw is not repeated at every call.
        nextFetch_ = fetchReference_ + seconds(std::max(gap, appInterval));
    }
    if (t >= *nextFetch_) {
        performBackgroundFetch(t);
    }
}

void DeviceSimulator::Parts::performBackgroundFetch(TimePoint t) {
    if (app().isSuspended()) {
        stats_.app.wakes["backgroundFetch"]++;
        currentWake_ = Wake{"backgroundFetch", t};
        logEvent("app woken (backgroundFetch)");
    } else {
        logEvent("background fetch");
    }
    app().performBackgroundFetch(seconds(settings_.backgroundFetchWindow));
    lastFetch_ = t;
    fetchReference_ = t;
    nextFetch_.reset();
}

void DeviceSimulator::Parts::relaunch(const char* cause) {
    account(Clock::now());
    processRunning_ = true;
    stats_.app.relaunches++;
    stats_.app.wakes[cause]++;
    currentWake_ = Wake{cause, Clock::now()};
    // The state is set to Background silently and the wake window opened before the handler runs,
    // so the framework the handler builds finds a running background app.
    app().setStateSilently(ApplicationState::Background);
    app().wakeFor(seconds(settings_.eventWakeWindow));
    registerAwakeReason();
    logEvent(std::string("app relaunched in the background (") + cause + ")");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::Location, true, cause});
    }
    snapshot();
}

void DeviceSimulator::Parts::launch() {
    if (processRunning_) {
        return;
    }
    account(Clock::now());
    processRunning_ = true;
    stats_.app.launches++;
    // The handler runs while the app is Inactive. Only after it does transitionTo move the app to
    // Active.
    app().setStateSilently(ApplicationState::Inactive);
    registerAwakeReason();
    logEvent("app launched by the user");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::User, false, "user"});
    }
    app().transitionTo(ApplicationState::Active);
    snapshot();
}

void DeviceSimulator::Parts::kill() {
    if (!processRunning_) {
        return;
    }
    account(Clock::now());
    logEvent("app killed");
    forgetProcess();
    ++generation_;
    processRunning_ = false;
    stats_.app.kills++;
    // Dropping App tasks keeps callbacks queued before the kill from running afterwards.
    MainLoop::main().discard(TaskDomain::App);
    app().resetProcessState();
    app().setStateSilently(ApplicationState::Background);
    snapshot();
}

// ---------------------------------------------------------------------------------------------
// The device.

void DeviceSimulator::Parts::setBattery(float level, BatteryState state) {
    app().device().batteryLevel = level;
    app().device().batteryState = state;
    logEvent("battery " + std::to_string(level) + " state " +
             std::to_string(static_cast<int>(state)));
}

// ---------------------------------------------------------------------------------------------
// Injections.

void DeviceSimulator::Parts::injectFix(const Location& fix) {
    // Becomes the system's last fix even when no manager runs updates.
    systemLocation_ = fix;
    logEvent("injected fix " + fix.description());
    for (auto& [id, r] : managers_) {
        if (effective(r)) {
            // lastDelivered is set so each manager's distance filter measures later fixes from the
            // injected one.
            r.awaitingFirst = false;
            r.gotFix = true;
            r.lastDelivered = fix;
            postFixes(id, {fix}, false);
        }
    }
}

void DeviceSimulator::Parts::injectFailure(const LocationError& error) {
    logEvent("injected failure " + error.description());
    for (const auto& [id, r] : managers_) {
        // Both kinds of service count, whether or not the updates are effective.
        if (r.updating || r.significantChanges) {
            postFailure(id, error);
        }
    }
}

}  // namespace quorvel::platform
