#pragma once
// What the subsystems below the facade ask of the framework's core: stop, start or look at
// tracking, patch the module document (and say that a PATCH was not sent), run a registration
// again or start a new one, run the daily operations, the last known position. `Core` implements
// it; `frameworkControl()` answers the one core, built on first use (the same object as
// `Core::sharedInstance()`).
#include <memory>

namespace quorvel {

class PositionModel;
class QVLocation;

class FrameworkControl {
public:
    virtual void stopTracking() = 0;
    virtual void startTracking(bool backgroundFetch) = 0;
    virtual bool isTrackingActive() = 0;
    virtual void patchDifferenceModule() = 0;
    virtual void retryRegistration() = 0;
    /// Starts a new registration run, without the retry's log line.
    virtual void startRegistration() = 0;
    /// The PATCH of the module document was not sent, or was queued until the device is
    /// registered: another PATCH may start.
    virtual void modulePatchNotSent() = 0;
    /// Whether tracking is active, asked as the host asks the facade (with what a facade call
    /// implies, the renewal of the minimum background-fetch interval).
    virtual bool facadeTrackingActive() = 0;
    virtual void periodicOperations() = 0;
    virtual std::shared_ptr<QVLocation> getLastKnownLocation() = 0;
    virtual std::shared_ptr<PositionModel> getLastKnownPositionModel() = 0;

protected:
    ~FrameworkControl() = default;
};

/// The framework's core (defined beside `Core`).
FrameworkControl& frameworkControl();

}  // namespace quorvel
