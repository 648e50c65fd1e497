// The simulated device's permissions (see Permissions.h).
#include "platform/simulator/Permissions.h"

#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;
using Parts = DeviceSimulator::Parts;

Permissions::Permissions(DeviceSimulator::Parts& device) : device_(device) {
    // Every reset depth only clears the prompt state held for the process; the stored statuses are
    // kept.
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void Permissions::resetState(ResetDepth) {
    forgetProcess();
}

// ---------------------------------------------------------------------------------------------
// Statuses and what they allow.

AuthorizationStatus Permissions::appStatus() const {
    // What the app is told: Denied whenever location services are off, whatever status is stored.
    return device_.settings_.locationServicesEnabled ? device_.settings_.authorization
                                                     : AuthorizationStatus::Denied;
}

bool Permissions::authorizedForUpdates() const {
    // Reads the stored status only, without the location services switch.
    return device_.settings_.authorization == AuthorizationStatus::AuthorizedAlways ||
           device_.settings_.authorization == AuthorizationStatus::AuthorizedWhenInUse;
}

bool Permissions::eventsAllowed() const {
    if (!device_.settings_.locationServicesEnabled) {
        return false;
    }
    if (device_.settings_.authorization == AuthorizationStatus::AuthorizedAlways) {
        return true;
    }
    // When-in-use allows events only while the process runs and the app is not in the background.
    return device_.settings_.authorization == AuthorizationStatus::AuthorizedWhenInUse &&
           device_.lifecycle.processRunning() && app().state() != ApplicationState::Background;
}

// ---------------------------------------------------------------------------------------------
// Location.

void Permissions::setAuthorizationStatus(AuthorizationStatus status) {
    // An unchanged status returns without logging, telling readiness, or reporting.
    if (status == device_.settings_.authorization) {
        return;
    }
    // The status as the app saw it before. Example: with services off, a change from WhenInUse to
    // Always leaves Denied on both sides, so readiness hears of it but no manager gets a report.
    const AuthorizationStatus before = appStatus();
    device_.settings_.authorization = status;
    device_.instruments.logEvent("authorization " + toString(status));
    device_.readiness.permissionChanged();
    announceIfChanged(before);
}

void Permissions::setLocationServicesEnabled(bool enabled) {
    if (device_.settings_.locationServicesEnabled == enabled) {
        return;
    }
    const AuthorizationStatus before = appStatus();
    device_.settings_.locationServicesEnabled = enabled;
    device_.instruments.logEvent(std::string("location services ") + (enabled ? "on" : "off"));
    device_.readiness.permissionChanged();
    announceIfChanged(before);
}

void Permissions::announceIfChanged(AuthorizationStatus before) {
    const AuthorizationStatus now = appStatus();
    if (now == before) {
        return;
    }
    for (const auto& [id, r] : device_.managers.live()) {
        // Only managers that have a delegate get a report.
        if (Parts::delegateOf(*r.owner) != nullptr) {
            device_.managers.postAuthorization(*r.owner);
        }
    }
    // An app that runs once the change is made (in the foreground, or in the background, say for
    // the updates the change lets run again) hears it before it can be suspended again. One the
    // change finds suspended hears the status as it stands at its next wake, whose window runs
    // the reports already due before what the wake brings.
    if (device_.lifecycle.processRunning() && !app().isSuspended()) {
        device_.managers.holdAppForReports();
    }
}

void Permissions::systemAlert(bool showing) {
    // Nothing happens unless prompts are set to make the app inactive and a process runs.
    if (!device_.settings_.promptMakesAppInactive || !device_.lifecycle.processRunning()) {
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

void Permissions::requestAuthorization(LocationManager& m, bool always) {
    // A dead manager's request is ignored and not logged; always or when-in-use changes only the
    // log line.
    if (!device_.managers.isLive(Parts::idOf(m))) {
        return;
    }
    device_.instruments.logEvent(
        "[" + Parts::labelOf(m) + "] " +
        (always ? "requestAlwaysAuthorization" : "requestWhenInUseAuthorization"));
    // Only an undecided status prompts; with location services off the app is told "denied".
    if (appStatus() != AuthorizationStatus::NotDetermined || locationPromptShowing_) {
        return;
    }
    std::function<void()> scripted;
    // Without a scripted answer the prompt stays up until answerLocationPrompt is called.
    if (auto answer = device_.settings_.locationPromptAnswer) {
        scripted = [this, a = *answer] { answerLocationPrompt(a); };
    }
    showPrompt(locationPromptShowing_, device_.instruments.appCounters().locationPrompts,
               "location", scripted);
}

void Permissions::showPrompt(bool& showing, std::uint64_t& counter, const char* what,
                             std::function<void()> scriptedAnswer) {
    showing = true;
    counter++;
    device_.instruments.logEvent(std::string(what) + " permission prompt shown");
    int generation = device_.lifecycle.generation();
    // The alert and the scripted answer capture the generation and a pointer to the flag. Each is
    // dropped if the process restarted or the prompt was answered or forgotten first, because
    // forgetProcess clears the flag.
    bool* up = &showing;
    MainLoop::main().post(
        [this, generation, up] {
            if (generation == device_.lifecycle.generation() && *up) {
                systemAlert(true);
            }
        },
        TaskDomain::System);
    if (scriptedAnswer) {
        MainLoop::main().postAfter(
            seconds(device_.settings_.promptDelay),
            [this, generation, up, scriptedAnswer] {
                if (generation == device_.lifecycle.generation() && *up) {
                    scriptedAnswer();
                }
            },
            TaskDomain::System);
    }
}

void Permissions::answerLocationPrompt(AuthorizationStatus answer) {
    // The answer is stored as the scripted answer even when no prompt is up, so a later prompt is
    // answered this way.
    device_.settings_.locationPromptAnswer = answer;
    if (!locationPromptShowing_) {
        return;
    }
    // The flag is cleared before systemAlert(false), which brings the app back only when no prompt
    // is still up.
    locationPromptShowing_ = false;
    device_.instruments.logEvent("location permission prompt answered " + toString(answer));
    systemAlert(false);
    setAuthorizationStatus(answer);
}

// ---------------------------------------------------------------------------------------------
// Motion.

void Permissions::setMotionAuthorizationStatus(MotionAuthorizationStatus status) {
    if (status == device_.settings_.motionAuthorization) {
        return;
    }
    device_.settings_.motionAuthorization = status;
    device_.instruments.logEvent("motion authorization " + toString(status));
    // Motion status has no app-visible wrapper; a change goes straight to the motion simulation.
    motionAuthorizationChanged();
}

void Permissions::answerMotionPrompt(MotionAuthorizationStatus answer) {
    device_.settings_.motionPromptAnswer = answer;
    if (!motionPromptShowing_) {
        return;
    }
    motionPromptShowing_ = false;
    device_.instruments.logEvent("motion permission prompt answered " + toString(answer));
    systemAlert(false);
    setMotionAuthorizationStatus(answer);
}

void Permissions::showMotionPrompt() {
    if (motionPromptShowing_ ||
        device_.settings_.motionAuthorization != MotionAuthorizationStatus::NotDetermined) {
        return;
    }
    std::function<void()> scripted;
    if (auto answer = device_.settings_.motionPromptAnswer) {
        scripted = [this, a = *answer] { answerMotionPrompt(a); };
    }
    showPrompt(motionPromptShowing_, device_.instruments.appCounters().motionPrompts, "motion",
               scripted);
}

void Permissions::motionAuthorizationChanged() {
    device_.motion.authorizationChanged();
}

void Permissions::forgetProcess() {
    // Clears only the prompt flags, which makes their pending tasks drop; the settings stay as
    // they are.
    locationPromptShowing_ = false;
    motionPromptShowing_ = false;
    appMadeInactiveByPrompt_ = false;
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void Permissions::save(nlohmann::json& state) const {
    using namespace device_state;
    const SimulatorSettings& s = device_.settings_;
    // Statuses are stored as their integer values; an optional answer goes through
    // optionalEnumJson.
    state["authorization"] = static_cast<int>(s.authorization);
    state["locationServicesEnabled"] = s.locationServicesEnabled;
    state["locationPromptAnswer"] = optionalEnumJson(s.locationPromptAnswer);
    state["motionAvailable"] = s.motionAvailable;
    state["motionAuthorization"] = static_cast<int>(s.motionAuthorization);
    state["motionPromptAnswer"] = optionalEnumJson(s.motionPromptAnswer);
}

void Permissions::read(const nlohmann::json& state, SimulatorSettings& into) {
    using namespace device_state;
    // Each key is read with at(), which throws when the key is missing.
    into.authorization =
        enumFrom(state.at("authorization"), AuthorizationStatus::AuthorizedWhenInUse);
    into.locationServicesEnabled = state.at("locationServicesEnabled").get<bool>();
    into.locationPromptAnswer = optionalEnumFrom(state.at("locationPromptAnswer"),
                                                 AuthorizationStatus::AuthorizedWhenInUse);
    into.motionAvailable = state.at("motionAvailable").get<bool>();
    into.motionAuthorization =
        enumFrom(state.at("motionAuthorization"), MotionAuthorizationStatus::Authorized);
    into.motionPromptAnswer =
        optionalEnumFrom(state.at("motionPromptAnswer"), MotionAuthorizationStatus::Authorized);
}

}  // namespace quorvel::platform
