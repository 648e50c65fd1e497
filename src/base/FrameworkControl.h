#pragma once
// What the subsystems below the facade ask of the framework's core: stop, start or look at
// tracking, patch the module document, run a registration again, run the daily operations, the
// last known position. `Core` implements it; `frameworkControl()` answers the one core, built on
// first use (the same object as `Core::sharedInstance()`).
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
    virtual void periodicOperations() = 0;
    virtual std::shared_ptr<QVLocation> getLastKnownLocation() = 0;
    virtual std::shared_ptr<PositionModel> getLastKnownPositionModel() = 0;

protected:
    ~FrameworkControl() = default;
};

/// The framework's core (defined beside `Core`).
FrameworkControl& frameworkControl();

}  // namespace quorvel
