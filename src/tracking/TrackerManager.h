#pragma once
// The tracker arbiter: every fix a tracker accepts passes here; it is stored as the last tracked
// position (the previous one becomes the second-last) and handed to the flow hub as a position
// record.
//
// stand-in until the owning subsystem lands: no validity rules (every pushed fix is accepted)
// and no trackers to start or stop.
#include <memory>

#include "facade/LocationDescription.h"
#include "platform/location/Location.h"

namespace quorvel {

class PositionModel;

class TrackerManager {
public:
    static TrackerManager& shared();

    /// The position tracked before the last one, loaded on first use from
    /// "SecondLastTrackedLocation"; null before two positions were tracked.
    std::shared_ptr<PositionModel> secondLastTracked();
    /// A fix from a tracker with its origin tag; answers whether it went on.
    bool pushLocation(const platform::Location& location, LocationDescription description,
                      bool forcePush);
    void forwardLocation(const platform::Location& location, LocationDescription description);
    void startTracking();
    void stopTracking();
    void setGranularity(double granularity);

    TrackerManager(const TrackerManager&) = delete;
    TrackerManager& operator=(const TrackerManager&) = delete;

private:
    TrackerManager() = default;
    bool secondLastLoaded_ = false;
    std::shared_ptr<PositionModel> secondLast_;
};

}  // namespace quorvel
