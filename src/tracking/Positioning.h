#pragma once
// The one-shot position request: the host asks once for the device's position with a required
// accuracy and hands an object of its own to be answered. Core keeps one Positioning for the life
// of the process and passes every request here.
//
// A request checks the permission, runs the platform's standard updates on a location manager of
// its own and answers with the first fix that is fresh (at most 5 s old) and accurate enough,
// which ends it. While nothing is cached, a fix that is not good enough is handed over at once
// and the request goes on. 15 s after a run starts, its timer answers whatever request is open
// with the most accurate fix received since this object was built (each answer carries its own
// time and accuracy), or with an error when there is none. A missing permission or switched-off
// location services are answered with an error of domain "Quorvel.ErrorPosition", code 1; a
// missing permission keeps the request waiting for a grant. A platform failure is answered with
// its own error and ends the request. This feature neither uses nor feeds the trackers.
#include <memory>
#include <optional>
#include <string>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class QVPositionReceiver;

/// Why a request could not be served. The host receives it as the platform error of the error
/// type itself: domain "Quorvel.ErrorPosition", code 1; description and domain stay inside.
struct ErrorPosition {
    ErrorPosition(std::string description, std::string domain)
        : description(std::move(description)), domain(std::move(domain)) {}
    const std::string description;
    const std::string domain;

    /// The error as the host receives it.
    platform::Error toError() const;
};

class Positioning : public virtual platform::Object, public platform::LocationManagerDelegate {
public:
    /// The smallest desired accuracy (m) ever asked of the platform.
    static constexpr double MIN_ACCURACY = 8.0;
    /// The time (s) after which a request answers with the best fix it holds.
    static constexpr double REQUEST_TIME = 15.0;

    Positioning();
    ~Positioning() override;
    Positioning(const Positioning&) = delete;
    Positioning& operator=(const Positioning&) = delete;

    /// Asks for one position of `accuracy` metres or better; `callbackFunction` is answered. A
    /// request made while another is open replaces its receiver and accuracy.
    void getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> callbackFunction);
    /// The fix's speed, or -1.0 when there is no fix.
    static double getSpeed(const std::optional<platform::Location>& location);
    /// Whether `location` may end a request: at most `timeAccuracy` whole seconds old and
    /// `accuracy` metres or better.
    bool couldBeAccurateCached(double accuracy, int timeAccuracy,
                               const platform::Location& location) const;

    // Popups for the permission of this feature; nothing in the framework shows them.
    void alertNotDetermined(const std::string& title, const std::string& message);
    void alertDenied(const std::string& title, const std::string& message);

    // Location manager callbacks.
    void didUpdateLocations(platform::LocationManager& manager,
                            const std::vector<platform::Location>& locations) override;
    void didFailWithError(platform::LocationManager& manager,
                          const platform::LocationError& error) override;
    void didChangeAuthorization(platform::LocationManager& manager,
                                platform::AuthorizationStatus status) override;

    platform::LocationManager& getLocationManager() { return locationManager; }
    bool isRequestOpen() const { return requestedPosition && callbackGetPosition != nullptr; }
    const std::optional<platform::Location>& getCachedLocation() const { return cachedLocation; }

private:
    void startRequestingLocation();
    void elapsedTimerLocation();
    bool checkPermissions();
    /// Answers the receiver with `error` and closes the request (receiver, updates, timer).
    void failRequest(const platform::Error& error);
    void stopTimer();

    platform::LocationManager locationManager;
    std::shared_ptr<QVPositionReceiver> callbackGetPosition;
    double currentAccuracy = 20.0;
    int timeAccuracy = 5;
    std::optional<platform::Location> cachedLocation;
    bool requestedPosition = false;
    std::shared_ptr<platform::Timer> timer;
    /// Timers of earlier runs are not cancelled; they check this before touching the object.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace quorvel
