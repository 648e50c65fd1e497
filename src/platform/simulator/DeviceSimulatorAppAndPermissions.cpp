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
    if (!processRunning_) {
        if (settings_.authorization != AuthorizationStatus::AuthorizedAlways) {
            return false;
        }
        relaunch(cause);
        return true;
    }
    if (app().state() == ApplicationState::Background) {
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
    while (nextFetchTime_ < times.size() && startTime_ + seconds(times[nextFetchTime_]) <= t) {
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
        fetchDeclared_ = Application::declaresBackgroundMode("fetch");
        fetchReference_ = lastFetch_.value_or(t);
        nextFetch_.reset();
    }
    if (!fetchDeclared_) {
        return;
    }
    const double appInterval = std::max(0.0, *interval);
    if (!times.empty()) {
        if (timeCame) {
            if (secondsBetween(fetchReference_, t) >= appInterval) {
                performBackgroundFetch(t);
            } else {
                logEvent("background fetch skipped: the app's interval has not passed");
            }
        }
        return;
    }
    if (!nextFetch_) {
        const double gap =
            settings_.backgroundFetchInterval > 0
                ? settings_.backgroundFetchInterval
                : settings_.backgroundFetchOsMinimum +
                      fetchRng_.uniform(0.0, std::max(0.0, settings_.backgroundFetchOsSpread));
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
    MainLoop::main().discard(TaskDomain::App);
    app().resetProcessState();
    app().setStateSilently(ApplicationState::Background);
    snapshot();
}

// ---------------------------------------------------------------------------------------------
// Authorisation and device state.

void DeviceSimulator::Parts::setAuthorizationStatus(AuthorizationStatus status) {
    if (status == settings_.authorization) {
        return;
    }
    settings_.authorization = status;
    logEvent("authorization " + toString(status));
    for (const auto& [id, r] : managers_) {
        if (r.owner->delegate_ != nullptr) {
            postAuthorization(*r.owner, status);
        }
    }
}

void DeviceSimulator::Parts::setLocationServicesEnabled(bool enabled) {
    if (settings_.locationServicesEnabled != enabled) {
        settings_.locationServicesEnabled = enabled;
        logEvent(std::string("location services ") + (enabled ? "on" : "off"));
    }
}

void DeviceSimulator::Parts::setBattery(float level, BatteryState state) {
    app().device().batteryLevel = level;
    app().device().batteryState = state;
    logEvent("battery " + std::to_string(level) + " state " +
             std::to_string(static_cast<int>(state)));
}

void DeviceSimulator::Parts::systemAlert(bool showing) {
    if (!settings_.promptMakesAppInactive || !processRunning_) {
        return;
    }
    if (showing && app().state() == ApplicationState::Active) {
        appMadeInactiveByPrompt_ = true;
        app().transitionTo(ApplicationState::Inactive);
    } else if (!showing && appMadeInactiveByPrompt_ && !locationPromptShowing_ &&
               !motionPromptShowing_) {
        appMadeInactiveByPrompt_ = false;
        if (app().state() == ApplicationState::Inactive) {
            app().transitionTo(ApplicationState::Active);
        }
    }
}

void DeviceSimulator::Parts::requestAuthorization(LocationManager& m, bool always) {
    if (managers_.count(m.id_) == 0) {
        return;
    }
    logEvent("[" + m.label_ + "] " +
             (always ? "requestAlwaysAuthorization" : "requestWhenInUseAuthorization"));
    if (settings_.authorization != AuthorizationStatus::NotDetermined || locationPromptShowing_) {
        return;
    }
    std::function<void()> scripted;
    if (auto answer = settings_.locationPromptAnswer) {
        scripted = [this, a = *answer] { answerLocationPrompt(a); };
    }
    showPrompt(locationPromptShowing_, stats_.app.locationPrompts, "location", scripted);
}

void DeviceSimulator::Parts::showPrompt(bool& showing, std::uint64_t& counter, const char* what,
                                        std::function<void()> scriptedAnswer) {
    showing = true;
    counter++;
    logEvent(std::string(what) + " permission prompt shown");
    int generation = generation_;
    bool* up = &showing;
    MainLoop::main().post(
        [this, generation, up] {
            if (generation == generation_ && *up) {
                systemAlert(true);
            }
        },
        TaskDomain::System);
    if (scriptedAnswer) {
        MainLoop::main().postAfter(
            seconds(settings_.promptDelay),
            [this, generation, up, scriptedAnswer] {
                if (generation == generation_ && *up) {
                    scriptedAnswer();
                }
            },
            TaskDomain::System);
    }
}

void DeviceSimulator::Parts::answerLocationPrompt(AuthorizationStatus answer) {
    settings_.locationPromptAnswer = answer;
    if (!locationPromptShowing_) {
        return;
    }
    locationPromptShowing_ = false;
    logEvent("location permission prompt answered " + toString(answer));
    systemAlert(false);
    setAuthorizationStatus(answer);
}

// ---------------------------------------------------------------------------------------------
// Injections.

void DeviceSimulator::Parts::injectFix(const Location& fix) {
    systemLocation_ = fix;
    logEvent("injected fix " + fix.description());
    for (auto& [id, r] : managers_) {
        if (effective(r)) {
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
        if (r.updating || r.significantChanges) {
            postFailure(id, error);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The motion prompt and status.

void DeviceSimulator::Parts::setMotionAuthorizationStatus(MotionAuthorizationStatus status) {
    if (status == settings_.motionAuthorization) {
        return;
    }
    settings_.motionAuthorization = status;
    logEvent("motion authorization " + toString(status));
    motionAuthorizationChanged();
}

void DeviceSimulator::Parts::answerMotionPrompt(MotionAuthorizationStatus answer) {
    settings_.motionPromptAnswer = answer;
    if (!motionPromptShowing_) {
        return;
    }
    motionPromptShowing_ = false;
    logEvent("motion permission prompt answered " + toString(answer));
    systemAlert(false);
    setMotionAuthorizationStatus(answer);
}

void DeviceSimulator::Parts::showMotionPrompt() {
    if (motionPromptShowing_ ||
        settings_.motionAuthorization != MotionAuthorizationStatus::NotDetermined) {
        return;
    }
    std::function<void()> scripted;
    if (auto answer = settings_.motionPromptAnswer) {
        scripted = [this, a = *answer] { answerMotionPrompt(a); };
    }
    showPrompt(motionPromptShowing_, stats_.app.motionPrompts, "motion", scripted);
}

void DeviceSimulator::Parts::motionAuthorizationChanged() {
    motion.authorizationChanged();
}

}  // namespace quorvel::platform
