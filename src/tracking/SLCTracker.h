#pragma once
// The significant-change tracker: follows the device with the platform's significant location
// changes, which arrive after significant moves even while the application is suspended. Each
// fix of 68 m or better goes to the tracker arbiter with the origin tag SLC. After each batch it
// decides whether the device moves fast enough (30 km/h) to stay on significant changes; below
// that it asks the arbiter to restart the adaptive region tracker.
//
// Two instances run while tracking is on: the arbiter's and the region tracker's own.
#include <string>
#include <vector>

#include "platform/location/LocationManager.h"
#include "platform/runtime/Object.h"
#include "tracking/LocationValidator.h"
#include "tracking/PLocationTracker.h"

namespace quorvel {

class SLCTracker : public platform::Object, public PLocationTracker {
public:
    /// A tracker with its own location manager, already that manager's delegate.
    explicit SLCTracker(double granularity);

    void setGranularity(double granularity) override;
    std::string getLabel() const override;
    /// Becomes its manager's delegate and makes sure significant-change monitoring runs (a
    /// service already running is not started again).
    void start() override;
    /// Stops significant-change monitoring and leaves the manager without a delegate.
    void stop() override;

    void didUpdateLocations(platform::LocationManager& manager,
                            const std::vector<platform::Location>& locations) override;
    void didFailWithError(platform::LocationManager& manager,
                          const platform::LocationError& error) override;

    platform::LocationManager& locationManager() { return manager; }
    double granularityRequested() const { return granularity_requested; }

private:
    void startMonitoring();
    void stopMonitoring();

    platform::LocationManager manager;
    double granularity_requested;
    const std::string label;
    const LocationValidator validator;
    /// Whether this tracker has significant-change monitoring running on its manager.
    bool monitoring = false;
};

}  // namespace quorvel
