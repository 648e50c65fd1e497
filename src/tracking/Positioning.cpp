/*
 * Serves one-shot position requests. getPosition stores the receiver and the wanted accuracy,
 * checks the platform permission, then starts location updates together with a REQUEST_TIME-second
 * timer. didUpdateLocations caches the most accurate fix and answers at once when a fix is fresh
 * and accurate enough. Otherwise the timer hands over the cached fix, or an error when none
 * exists. requestedPosition, callbackGetPosition, cachedLocation and timer are the shared request
 * state. Every receiver call goes through platform::handOver, and the request is closed before the
 * receiver is called. The file also has popups that explain, or report, the location permission.
 */
#include "tracking/Positioning.h"

#include <cmath>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/clock/Clock.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/ui/UserInterface.h"
#include "screens/AlertPopUp.h"
#include "screens/LocalizedText.h"
#include "tracking/QVPositionReceiver.h"

namespace quorvel {
namespace {

using platform::AuthorizationStatus;

const std::string ERROR_DOMAIN = "Get Position";

std::string trueOrFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// The reason and domain the ErrorPosition was built with are not used here: every instance
// converts to the same domain, code 1 and text.
platform::Error ErrorPosition::toError() const {
    return {"Quorvel.ErrorPosition", 1,
            "The operation couldn't be completed. (Quorvel.ErrorPosition error 1.)"};
}

// The delegate is set at construction, so authorization changes reach didChangeAuthorization even
// before any request is made.
Positioning::Positioning() {
    Log::logBehaviour("init[positioning]");
    locationManager.setDesiredAccuracy(20.0);
    locationManager.setDelegate(this);
}

// The timer is invalidated first so it cannot fire into an object being destroyed.
Positioning::~Positioning() {
    stopTimer();
    locationManager.clearDelegate();
}

// Any receiver still waiting on an earlier request is replaced and gets no answer.
void Positioning::getPosition(double accuracy,
                              std::shared_ptr<QVPositionReceiver> callbackFunction) {
    Log::logBehaviour("positioning - getPosition[positioning]");
    Log::logBehaviour("positioning - request location with accuracy " +
                      toString(std::optional<double>(accuracy)));
    // The request state is stored before the permission check, so a later grant can resume it
    // through didChangeAuthorization.
    requestedPosition = true;
    callbackGetPosition = std::move(callbackFunction);
    currentAccuracy = accuracy;
    if (!checkPermissions()) {
        Log::logBehaviour("Not enough permission to get position");
        return;
    }
    Log::logBehaviour("Asking for the position");
    // The platform is never asked for better than MIN_ACCURACY, while the acceptance test still
    // compares against the unclamped currentAccuracy.
    locationManager.setDesiredAccuracy(accuracy >= MIN_ACCURACY ? accuracy : MIN_ACCURACY);
    startRequestingLocation();
}

void Positioning::startRequestingLocation() {
    // A timer of an earlier run is left to fire at its own time: it answers whatever request is
    // open then.
    auto fire = [this, alive = std::weak_ptr<int>(lifetime)](platform::Timer& fired) {
        if (alive.expired()) {
            return;  // an earlier run's timer outlived this object
        }
        // The handle is dropped only when it belongs to the timer that fired, so an earlier run's
        // timer does not discard a later run's handle.
        if (timer.get() == &fired) {
            timer.reset();
        }
        elapsedTimerLocation();
    };
    timer = platform::MainLoop::main().scheduleTimer(platform::seconds(REQUEST_TIME), false,
                                                     std::move(fire));
    locationManager.startUpdatingLocation();
}

void Positioning::stopTimer() {
    if (timer) {
        timer->invalidate();
        timer.reset();
    }
}

// Runs when the request time is up. Updates are stopped first; if the request was already
// answered, nothing more happens.
void Positioning::elapsedTimerLocation() {
    Log::logBehaviour("positioning - stopping timer");
    locationManager.stopUpdatingLocation();
    if (!callbackGetPosition) {
        return;
    }
    // Cleared before the hand-over so a request the host makes from its callback starts with a
    // clean state.
    auto receiver = std::move(callbackGetPosition);
    callbackGetPosition = nullptr;
    requestedPosition = false;
    // The cached fix is the most accurate one seen and may fail the accuracy or age test.
    if (cachedLocation) {
        const platform::Location fix = *cachedLocation;
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onPositionListened(fix); });
    } else {
        // Not a single fix: the request fails rather than leaving the host waiting for good.
        Log::logBehaviour("positioning - error....");
        const platform::Error error = ErrorPosition("No position received", ERROR_DOMAIN).toError();
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onError(error); });
    }
}

// Disabled location services end the request through failRequest, which clears the receiver. A
// refused status reports an error but keeps the request open.
bool Positioning::checkPermissions() {
    Log::logBehaviour("positioning - checkPermission[positioning]");
    if (!platform::LocationManager::locationServicesEnabled()) {
        Log::logBehaviour("location service NOT available");
        failRequest(ErrorPosition("Location services disabled", ERROR_DOMAIN).toError());
        return false;
    }
    const auto status = platform::LocationManager::authorizationStatus();
    Log::logBehaviour("location service available");
    Log::logBehaviour("Permission status from getPostion: " +
                      std::to_string(static_cast<int>(status)));
    Log::logBehaviour("positioning - permission status is: " + platform::toString(status));
    std::optional<ErrorPosition> refusal;
    // Only the two granted states pass. NotDetermined is reported as an error here and no
    // permission is requested.
    switch (status) {
        case AuthorizationStatus::AuthorizedAlways:
        case AuthorizationStatus::AuthorizedWhenInUse:
            return true;
        case AuthorizationStatus::NotDetermined:
            Log::logBehaviour("not determined");
            refusal.emplace("Permission status: NotDetermined", ERROR_DOMAIN);
            break;
        case AuthorizationStatus::Restricted:
            refusal.emplace("Permission status: restricted", ERROR_DOMAIN);
            break;
        case AuthorizationStatus::Denied:
            Log::logBehaviour("denied");
            refusal.emplace("Permission status: denied", ERROR_DOMAIN);
            break;
        default:
            refusal.emplace("Permission status: " + std::to_string(static_cast<int>(status)),
                            ERROR_DOMAIN);
            break;
    }
    // The receiver stays set: the request resumes by itself once the permission is granted.
    if (auto receiver = callbackGetPosition) {
        const platform::Error error = refusal->toError();
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onError(error); });
    }
    return false;
}

// Timer, updates and request state are all cleared before the receiver hears the error, so nothing
// answers it a second time.
void Positioning::failRequest(const platform::Error& error) {
    requestedPosition = false;
    stopTimer();
    locationManager.stopUpdatingLocation();
    auto receiver = std::move(callbackGetPosition);
    callbackGetPosition = nullptr;
    if (receiver) {
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onError(error); });
    }
}

void Positioning::didUpdateLocations(platform::LocationManager&,
                                     const std::vector<platform::Location>& locations) {
    Log::logBehaviour("positioning - locationManager[positioning] didupdatlocations");
    Log::logBehaviour(
        "new position arrived! (positioning), requested: " + trueOrFalse(requestedPosition) +
        ", callback nil: " + trueOrFalse(callbackGetPosition == nullptr));
    // A fix arriving after the request was answered only switches the updates off.
    if (!requestedPosition || !callbackGetPosition) {
        Log::logBehaviour("no more requested, already returned");
        locationManager.stopUpdatingLocation();
        return;
    }
    Log::logBehaviour("Receiving a new position from iOS, requestd one");
    // An empty batch keeps the updates and the timer running.
    if (locations.empty()) {
        return;
    }
    // Only the last fix of the batch is considered.
    const platform::Location fix = locations.back();
    Log::logBehaviour("new location/s (" + std::to_string(locations.size()) +
                      ") acquired with accuracy: " +
                      toString(std::optional<float>(static_cast<float>(fix.horizontalAccuracy()))));
    Log::logBehaviour("positioning - location arrived: " + fix.description());
    const double accuracy = fix.horizontalAccuracy();
    if (std::isnan(accuracy) || accuracy < 0.0) {
        // A negative accuracy marks invalid coordinates: never a position to hand over.
        Log::logBehaviour("positioning - invalid location, ignored");
        return;
    }

    // Judged before caching, against the accuracy and age limits of the current request.
    const bool good = couldBeAccurateCached(currentAccuracy, timeAccuracy, fix);
    const bool nothingCached = !cachedLocation;
    // Keeps the smallest accuracy radius seen. With 65 m cached, a 30 m fix replaces it and an 80
    // m fix does not.
    if (!cachedLocation || cachedLocation->horizontalAccuracy() > accuracy) {
        cachedLocation = fix;
    }
    if (good) {
        Log::logBehaviour("positioning - location good, return to app and stop");
        requestedPosition = false;
        stopTimer();
        locationManager.stopUpdatingLocation();
        // The request is closed before the host hears of it, so a request the host makes from
        // its callback starts afresh.
        auto receiver = std::move(callbackGetPosition);
        callbackGetPosition = nullptr;
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onPositionListened(fix); });
        Log::logBehaviour(" ---------- RETURNING GOOD ----------");
        return;
    }
    Log::logBehaviour("position has a bad accuracy or is too old, but still returning it");
    Log::logBehaviour("positioning - location not good");
    // If nothing was cached before this fix, the receiver hears it at once but the request stays
    // open. The same receiver may then be called again, with a good fix or from the timer.
    if (nothingCached) {
        auto receiver = callbackGetPosition;
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onPositionListened(fix); });
    }
}

// Age is truncated to whole seconds. A 30.9 s old fix with maxAge 30 passes, and a timestamp in
// the future gives a negative age, which also passes. Accuracy equal to the limit counts as good.
bool Positioning::couldBeAccurateCached(double accuracy, int maxAge,
                                        const platform::Location& location) const {
    Log::logBehaviour("positioning - couldBeAccurateCached[positioning]");
    const double seconds =
        std::chrono::duration_cast<platform::Seconds>(platform::Clock::now() - location.timestamp())
            .count();
    const auto age = static_cast<long long>(std::trunc(seconds));
    if (age > maxAge) {
        return false;
    }
    return location.horizontalAccuracy() <= accuracy;
}

// Errors with no open request are only logged.
void Positioning::didFailWithError(platform::LocationManager&,
                                   const platform::LocationError& error) {
    Log::logBehaviour("positioning - locationManager[positioning] didFailWithError");
    Log::logBehaviour("Error (positioning) " + error.description());
    if (callbackGetPosition) {
        // The error answers the request: nothing else follows it.
        failRequest(error);
    }
}

// On a grant with a request pending, the timer and updates are restarted without checking
// permissions again; the desired accuracy stays as getPosition set it.
void Positioning::didChangeAuthorization(platform::LocationManager&,
                                         platform::AuthorizationStatus status) {
    Log::logBehaviour("positioning - locationManager[positioning] didchangeauthorizationstatus");
    Log::logBehaviour("Permission status is: " + std::to_string(static_cast<int>(status)) +
                      " inside positioning");
    const bool granted = status == AuthorizationStatus::AuthorizedAlways ||
                         status == AuthorizationStatus::AuthorizedWhenInUse;
    if (granted && callbackGetPosition) {
        startRequestingLocation();
    }
}

// Returns -1 when there is no location; otherwise the fix's own speed value is passed through as
// it is.
double Positioning::getSpeed(const std::optional<platform::Location>& location) {
    return location ? location->speed() : -1.0;
}

// The Accept action asks for "always" when its description is declared, otherwise "when in use".
// Unlike the controller's flow, no flag here tracks the popup or the request.
void Positioning::alertNotDetermined(const std::string& title, const std::string& message) {
    Log::logBehaviour("positioning - showing not determined popup: " + message);
    if (!ReaderWriterPlist::isKeyPresent(Costants::NS_ALWAYS_DESCRIPTION) &&
        !ReaderWriterPlist::isKeyPresent(Costants::NS_IN_USE_DESCRIPTION)) {
        Log::logBehaviour("positioning - Not found at least 1 permission, returning");
        Log::logDebugMode(
            "The Keys for requesting the localization permission have not been provided. Check "
            "your Info.plist file. The tracking won't start.");
        return;
    }
    auto alert = std::make_shared<platform::AlertController>(title, message,
                                                             platform::AlertControllerStyle::Alert);
    alert->addAction(
        {internalStringLocalized(Costants::ACCEPT, Costants::ACCEPT),
         platform::AlertActionStyle::Default, [this](const platform::AlertAction&) {
             windowsPopUp() = nullptr;
             Log::logBehaviour("positioning - alertController[positioning]");
             if (ReaderWriterPlist::isKeyPresent(Costants::NS_ALWAYS_DESCRIPTION)) {
                 locationManager.requestAlwaysAuthorization();
             } else if (ReaderWriterPlist::isKeyPresent(Costants::NS_IN_USE_DESCRIPTION)) {
                 locationManager.requestWhenInUseAuthorization();
             }
         }});
    alert->addAction({internalStringLocalized(Costants::DENY, Costants::DENY),
                      platform::AlertActionStyle::Destructive, [](const platform::AlertAction&) {
                          windowsPopUp() = nullptr;
                          Log::logBehaviour("positioning - clicked no, end");
                      }});
    showPopUp(alert);
}

// The popup only informs: OK closes it and nothing is requested.
void Positioning::alertDenied(const std::string& title, const std::string& message) {
    Log::logBehaviour("positioning - alertDenied[positioning]");
    Log::logBehaviour("positioning - showing popup denied permission");
    auto alert = std::make_shared<platform::AlertController>(title, message,
                                                             platform::AlertControllerStyle::Alert);
    alert->addAction({Costants::BUTTON_OK, platform::AlertActionStyle::Default,
                      [](const platform::AlertAction&) { windowsPopUp() = nullptr; }});
    showPopUp(alert);
}

}  // namespace quorvel
