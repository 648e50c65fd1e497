#pragma once
// The tracking controller: decides from the registration, the location authorisation, the host's
// tracking switch and the application's lifecycle whether the trackers run; keeps the tracking
// granularity. Core owns the one instance.
//
// stand-in until the owning subsystem lands: it keeps the state and the granularity with their
// rules and logs, but recalculating the trackers only logs, and tracking is never available.
namespace quorvel {

class ManagerLocationDelegate {
public:
    static constexpr int FOREGROUND = 0;
    static constexpr int BACKGROUND = 1;
    static constexpr int INACTIVE = 2;

    /// The granularity is raised to 50 m when below.
    explicit ManagerLocationDelegate(double granularity);

    /// Recalculates the trackers while the tracking switch is on.
    void start(bool isBackgroundFetch = false);
    void stopAll();
    double getGranularity() const;
    void setGranularity(double granularity);
    /// Takes a lifecycle state code; a BACKGROUND following a BACKGROUND becomes INACTIVE.
    void changeState(int state);
    bool isLocationTrackingAvailable();

private:
    void recalculateTrackers(bool isBackgroundFetch);
    double floored(double granularity) const;

    int state = -1;
    double granularity;
    bool showingIosPopup = false;
};

}  // namespace quorvel
