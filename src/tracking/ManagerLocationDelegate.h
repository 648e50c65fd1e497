#pragma once
// The tracking controller: decides from the device's registration, the location authorisation,
// the host's tracking switch and the application's lifecycle whether the trackers run, and starts
// or stops them through the tracker arbiter; asks the user for the location permission (first
// with a popup of its own that explains the request, then through the platform's dialog); keeps
// the tracking granularity; answers whether location tracking is available.
//
// Core owns the one instance for the life of the process. Its location manager serves the
// authorisation only: the controller hears every authorisation change on it and requests the
// permission through it, but never asks it for locations.
//
// The trackers run only while the device is registered, the authorisation is "always" and the
// tracking switch is on; any other authorisation stops them.
#include <string>

#include "platform/location/LocationManager.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class ManagerLocationDelegate : public virtual platform::Object,
                                public platform::LocationManagerDelegate {
public:
    // The controller's application states.
    static constexpr int FOREGROUND = 0;
    static constexpr int BACKGROUND = 1;
    static constexpr int INACTIVE = 2;

    /// The granularity is raised to 50 m when below. Becomes its manager's delegate, so the
    /// current authorisation is reported once on a later loop turn.
    explicit ManagerLocationDelegate(double granularity);
    ~ManagerLocationDelegate() override;
    ManagerLocationDelegate(const ManagerLocationDelegate&) = delete;
    ManagerLocationDelegate& operator=(const ManagerLocationDelegate&) = delete;

    /// Stops both trackers.
    void stopAll();
    /// Recalculates the trackers while the tracking switch is on.
    void start(bool isBackgroundFetch = false);
    /// The decision: which trackers run now. A background fetch restarts them unless the last
    /// accepted position is at most 8 minutes old.
    void recalculateTrackers(bool isBackgroundFetch);
    double getGranularity() const { return granularity; }
    /// Raised to 50 m when below; handed to the trackers.
    void setGranularity(double granularity);
    /// Takes a lifecycle state code (persisted as given); a BACKGROUND following a BACKGROUND
    /// becomes INACTIVE. Recalculates the trackers.
    void changeState(int state);
    /// The module document is brought up to date (it reports the permission), then the change is
    /// handled.
    void didChangeAuthorization(platform::LocationManager& manager,
                                platform::AuthorizationStatus status) override;
    void handleChangeStatus(platform::AuthorizationStatus status);
    /// Whether the trackers may run: "always" (or an undecided status) and the tracking switch.
    bool canTrack();
    bool isLocationTrackingAvailable();
    /// The log text of a status.
    static std::string statusToString(platform::AuthorizationStatus status);

    // --- Permission popups ------------------------------------------------------------------
    /// The permission flow for an undecided status: the explaining popup, or the platform's
    /// dialog directly when the host turned the popup off with "QVDisablePrePopUp".
    void alertNotDetermined();
    /// Shows the explaining popup with "Deny" and "OK"; "OK" asks the platform.
    void showAlertNewKindNotDetermined(const std::string& title, const std::string& message);
    /// Asks the platform for the "always" permission (or "when in use" when only that usage
    /// description is declared).
    void requestIosAuthorization();
    /// The denied-permission flow: its popup is shown once, unless the host's greediness setting
    /// is on. Nothing in the framework starts it.
    void alertDenied();
    void showAlertDenied(const std::string& title, const std::string& message);

    /// The controller's application state: -1 before the first change, else a state code.
    int getState() const { return state; }
    /// A permission dialog (the explaining popup or the platform's) is on screen or was asked
    /// for; no further explaining popup is shown while it is set.
    bool getShowingIosPopup() const { return showingIosPopup; }
    platform::LocationManager& getLocationManager() { return locationManager; }

private:
    double floored(double granularity) const;

    int state = -1;
    double granularity;
    platform::LocationManager locationManager;
    bool showingIosPopup = false;
};

}  // namespace quorvel
