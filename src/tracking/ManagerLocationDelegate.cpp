/*
 * Connects the platform location manager, application state changes and authorization changes to
 * the TrackerManager. Every entry point (start, changeState and the authorization callback)
 * funnels into recalculateTrackers. That method checks registration and authorization, may stop
 * the trackers, forces a restart when accepted positions are stale, then starts tracking if
 * canTrack allows. In handleChangeStatus, Always authorization leads back through changeState into
 * recalculateTrackers, while not-determined and denied stop the trackers. The instance is the
 * location manager's delegate for its lifetime and keeps its granularity floored at
 * Costants::MINIMUM_ACCURACY_ALLOWED.
 */
#include "tracking/ManagerLocationDelegate.h"

#include <optional>

#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "positions/LastAcceptedPositions.h"
#include "positions/PositionPersistence.h"
#include "registration_model/ModuleKeys.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/PersistentManager.h"
#include "tracking/PermissionUtility.h"
#include "tracking/TrackerManager.h"

namespace quorvel {
namespace {

using platform::AuthorizationStatus;

/// A background fetch within this many seconds of the last accepted position leaves the running
/// trackers alone.
constexpr double BACKGROUND_FETCH_WINDOW = 480.0;

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Raw integer of the platform application state, used only in log text.
int rawState() {
    return static_cast<int>(platform::Application::shared().state());
}

/// Seconds since the visit engine's last accepted position: since its time (`timestamp`) or,
/// with `confirmed`, since its confirmation time, which a stay moves on as long as fixes keep
/// arriving there; nothing when the engine accepted none.
std::optional<double> lastAcceptedAge(bool confirmed) {
    // Reads the persisted last accepted position; its age is measured against the platform clock,
    // in seconds.
    const auto last = LastAcceptedPositions::shared().lastAccepted.position();
    if (!last) {
        return std::nullopt;
    }
    const auto since = confirmed ? last->confirmAt : last->timestamp;
    return std::chrono::duration_cast<platform::Seconds>(platform::Clock::now() - since).count();
}

}  // namespace

// The granularity is floored first; background updates are enabled only when the app declares the
// background location capability, but the delegate is set either way.
ManagerLocationDelegate::ManagerLocationDelegate(double value) : granularity(floored(value)) {
    if (!PermissionUtility().locationUpdatesBGModeCapability()) {
        Log::logBehaviour(
            "ManagerLocationDelegate: omitted to enable the 'Location Updates' in 'Background "
            "Modes' capability ");
    } else {
        locationManager.setAllowsBackgroundLocationUpdates(true);
        Log::logBehaviour("location updates requested");
    }
    locationManager.setDelegate(this);
}

ManagerLocationDelegate::~ManagerLocationDelegate() {
    // Detaches before destruction so the location manager no longer calls back into this object.
    locationManager.clearDelegate();
}

double ManagerLocationDelegate::floored(double value) const {
    const double minimum = Costants::MINIMUM_ACCURACY_ALLOWED;
    // Values below the minimum are raised to it and logged; equal or larger values pass unchanged.
    if (value < minimum) {
        Log::logDebugMode("Minimum granularity is " + toString(std::optional<double>(minimum)) +
                          "mt, granularity set to " + toString(std::optional<double>(minimum)) +
                          ". (You asked " + toString(std::optional<double>(value)) + ")");
        return minimum;
    }
    return value;
}

void ManagerLocationDelegate::setGranularity(double value) {
    granularity = floored(value);
    // Forwards the floored value, not the requested one, so the tracker manager never receives
    // less than the minimum.
    TrackerManager::shared().setGranularity(granularity);
}

void ManagerLocationDelegate::start(bool isBackgroundFetch) {
    // No recalculation at all while tracking is inactive, not even the registration check.
    if (frameworkControl().isTrackingActive()) {
        recalculateTrackers(isBackgroundFetch);
    }
}

void ManagerLocationDelegate::stopAll() {
    Log::logBehaviour("locManager - stoppingTracker");
    TrackerManager::shared().stopTracking();
}

void ManagerLocationDelegate::changeState(int newState) {
    if (platform::Application::shared().state() == platform::ApplicationState::Background) {
        // Checked against the platform's current state, not against the incoming newState.
        showingIosPopup = false;
    }
    // The incoming state is persisted as received, even when the double-background rule below
    // records INACTIVE in memory.
    PersistentManager::shared().storeInt(Costants::APPLICATION_STATE_INTERNAL, newState);
    Log::logBehaviour("locManager - received new state " + std::to_string(newState) +
                      ", while ios state is: " + std::to_string(rawState()));
    // A second BACKGROUND in a row is taken as termination and recorded as INACTIVE; a third
    // BACKGROUND then sees INACTIVE and records BACKGROUND again.
    if (state == BACKGROUND && newState == BACKGROUND) {
        state = INACTIVE;
        Log::logBehaviour("locManager - detection double background state -> terminate");
    } else {
        state = newState;
    }
    // Every state change, the duplicate case included, ends in a full recalculation without the
    // background-fetch path.
    recalculateTrackers(false);
}

void ManagerLocationDelegate::recalculateTrackers(bool isBackgroundFetch) {
    Log::logBehaviour("locManager - Recalculating trackers");
    // Unregistered module: the trackers stop and registration is retried, and nothing else runs in
    // this call.
    if (!ModuleKeys().isModuleRegistered()) {
        Log::logBehaviour("Module not registered, stop tracking.");
        stopAll();
        frameworkControl().retryRegistration();
        return;
    }
    const auto status = platform::LocationManager::authorizationStatus();
    // NotDetermined never reaches the start below: either nothing happens because the popup is
    // disabled, or handleChangeStatus runs and stops the trackers.
    if (status == AuthorizationStatus::NotDetermined) {
        Log::logBehaviour("locManager - not determined, changing status hardly");
        if (ReaderWriterPlist::readBoolean(Costants::DISABLE_POPUP)) {
            Log::logBehaviour("locManager - asked not to ask permission... [2]");
        } else {
            handleChangeStatus(status);
        }
        return;
    }
    if (status == AuthorizationStatus::Denied) {
        // Nothing starts below either. Under "restricted" or "when in use" trackers that already
        // run are left as they are: none is started.
        TrackerManager::shared().stopTracking();
    }

    bool stopFirst = isBackgroundFetch;
    if (isBackgroundFetch) {
        Log::logBehaviour("Requested Background fetch");
        // The position's own time: during a stay the fetch restarts the trackers, however
        // recently the stay was confirmed.
        const auto age = lastAcceptedAge(false);
        // Example: a background fetch 300 s after the last accepted position keeps the trackers
        // running; at 600 s, or with no accepted position, they are stopped first and started
        // again below.
        if (age && *age <= BACKGROUND_FETCH_WINDOW) {
            Log::logBehaviour(
                "Ignored Background fetch (8 minutes), last location was " +
                LastAcceptedPositions::shared().lastAccepted.position()->description());
            stopFirst = false;
        }
    }
    if (stopFirst) {
        TrackerManager::shared().stopTracking();
    }

    // Forced restart: trackers that have delivered nothing accepted for a quarter of an hour may
    // have been stalled by the platform; they are stopped so that the start below starts them
    // afresh. Only when that start follows, and not right after the background fetch's stop.
    const bool startFollows =
        status == AuthorizationStatus::AuthorizedAlways && frameworkControl().isTrackingActive();
    const auto age = lastAcceptedAge(true);
    // Uses the confirmation time, so a stay that keeps being confirmed never triggers this;
    // skipped when the fetch path has already stopped the trackers.
    if (!stopFirst && startFollows && age && *age > Costants::TIME_FOR_RESTART_TRACKER) {
        Log::logBehaviour("managerLocationDelegate - force restart");
        TrackerManager::shared().stopTracking();
    }

    Log::logBehaviour("background state -> starting new region adaptive tracker");
    const bool ok = canTrack();
    Log::logBehaviour("locManager - tracking value: " + boolText(ok));
    // Both conditions are needed: canTrack covers authorization and the enabled flag, and
    // isTrackingActive covers the framework's own switch.
    if (ok && frameworkControl().isTrackingActive()) {
        TrackerManager::shared().startTracking();
    }
}

bool ManagerLocationDelegate::canTrack() {
    const auto status = platform::LocationManager::authorizationStatus();
    Log::logBehaviour("canTrack | foreground: " +
                      boolText(platform::Application::shared().state() !=
                               platform::ApplicationState::Background) +
                      ", authorization: " + statusToString(status));
    if (status == AuthorizationStatus::Denied) {
        return false;
    }
    Log::logBehaviour("case ios 8 check canTrack");
    // NotDetermined is accepted here too, so in that case the answer rests only on the stored
    // tracking-enabled flag, which defaults to false.
    if (status == AuthorizationStatus::AuthorizedAlways ||
        status == AuthorizationStatus::NotDetermined) {
        return BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
    }
    Log::logBehaviour("App not authorized to track...");
    return false;
}

void ManagerLocationDelegate::didChangeAuthorization(platform::LocationManager&,
                                                     platform::AuthorizationStatus status) {
    frameworkControl().patchDifferenceModule();
    // The module patch runs before the status is handled, on every authorization callback.
    handleChangeStatus(status);
}

void ManagerLocationDelegate::handleChangeStatus(platform::AuthorizationStatus status) {
    Log::logBehaviour("locManager - authorization status changed into: " + statusToString(status));
    if (!ModuleKeys().isModuleRegistered()) {
        Log::logBehaviour("Module not registered, stop tracking.");
        TrackerManager::shared().stopTracking();
        stopAll();
        frameworkControl().retryRegistration();
        return;
    }
    switch (status) {
        case AuthorizationStatus::AuthorizedAlways:
            // Always authorization restarts through changeState, which leads to
            // recalculateTrackers; that method calls back here only for NotDetermined, so the two
            // do not loop.
            if (canTrack()) {
                changeState(platform::Application::shared().state() ==
                                    platform::ApplicationState::Background
                                ? INACTIVE
                                : FOREGROUND);
            }
            break;
        case AuthorizationStatus::NotDetermined:
            Log::logBehaviour("not determined here");
            TrackerManager::shared().stopTracking();
            if (frameworkControl().isTrackingActive()) {
                alertNotDetermined();
            }
            break;
        case AuthorizationStatus::Denied:
            TrackerManager::shared().stopTracking();
            break;
        default:
            // Restricted, "when in use" (or a status this code does not know): nothing further.
            break;
    }
}

bool ManagerLocationDelegate::isLocationTrackingAvailable() {
    const std::string prefix = "Location Permission Authorization status is: ";
    switch (platform::LocationManager::authorizationStatus()) {
        case AuthorizationStatus::Restricted:
            Log::logDebugMode(prefix + "restricted");
            return false;
        case AuthorizationStatus::Denied:
            Log::logDebugMode(prefix + "denied");
            return false;
        // Not asked yet: tracking can work only if the app declares the always-permission key, and
        // the in-use key alone is reported as not enough.
        case AuthorizationStatus::NotDetermined: {
            const PermissionUtility permissions;
            if (permissions.alwaysPermissionLocation()) {
                Log::logDebugMode(prefix +
                                  "notDetermined. By the way the key for "
                                  "alwaysLocationPermission is correctly set in your Info.plist "
                                  "file. Tracking could work");
                return true;
            }
            if (permissions.inUsePermissionLocation()) {
                Log::logDebugMode(prefix +
                                  "notDetermined. The key for alwaysLocationPermission is not "
                                  "set in your Info.plist while inUseLocationPermission is. "
                                  "Tracking won't start.");
                return false;
            }
            Log::logDebugMode("Localization services are not enabled");
            return false;
        }
        case AuthorizationStatus::AuthorizedAlways:
            return true;
        default:
            Log::logDebugMode("Localization services are not enabled");
            return false;
    }
}

std::string ManagerLocationDelegate::statusToString(platform::AuthorizationStatus status) {
    // Switches on the raw integer so that values outside the known cases still produce text that
    // carries their number.
    switch (static_cast<int>(status)) {
        case 0:
            return "[0]: NotDetermined";
        case 1:
            return "[1]: Restricted";
        case 2:
            return "[2]: Denied";
        case 3:
            return "[3]: Authorized";
        case 4:
            return "[4]: Always | Authorized";
        case 5:
            return "[5]: Authorized when in use";
        default:
            return "ERROR on determinig status " + std::to_string(static_cast<int>(status));
    }
}

}  // namespace quorvel
