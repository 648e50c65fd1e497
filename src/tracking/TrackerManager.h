#pragma once
// The tracker arbiter: the one place through which every fix a tracker finds enters the position
// pipeline. It owns the adaptive region tracker and a significant-change tracker, starts, stops
// and re-configures them for the tracking controller, and judges every fix they push against the
// last two positions it accepted (its anchors, kept in memory and in the store under
// "LastTrackedLocation" and "SecondLastTrackedLocation"). An accepted fix becomes the new anchor,
// advances the adaptive granularity and reaches the flow hub as a position record with its origin
// tag. While a fix is handled the arbiter holds one background task, shared by nested pushes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/LocationDescription.h"
#include "platform/app/Application.h"
#include "platform/location/Location.h"
#include "tracking/LocationValidator.h"
#include "tracking/ProviderEngine.h"
#include "tracking/RegionsTracker.h"
#include "tracking/SLCTracker.h"

namespace quorvel {

class PositionModel;

class TrackerManager {
public:
    static TrackerManager& shared();

    /// Starts the significant-change tracker, then the region tracker.
    void startTracking();
    /// Stops the significant-change tracker, then the region tracker.
    void stopTracking();
    /// Starts the region tracker again.
    void restartRegion();
    /// Gives the granularity (m) to both trackers.
    void setGranularity(double granularity);
    /// A fix from a tracker with its origin tag. With `forcePush` false the fix is judged against
    /// the anchors first; answers whether it was let through to forwarding (which checks it again
    /// against the anchors before handing it on).
    bool pushLocation(const platform::Location& location, LocationDescription description,
                      bool forcePush = false);
    /// True when the fix's accuracy lies strictly between 68 m and 500 m.
    bool discardedForBadAccuracy(const platform::Location& location) const;
    /// The last accepted position, loaded from the store on first use; nothing before the first.
    std::shared_ptr<PositionModel> lastTracked();
    /// The position accepted before it.
    std::shared_ptr<PositionModel> secondLastTracked();
    /// Visits are not used.
    void confirmVisit(const platform::Visit& visit);
    /// The average speed (m/s) from `previousLocation` to `location`'s rebuilt location.
    double getAvgSpeed(const PositionModel& location,
                       const std::shared_ptr<PositionModel>& previousLocation) const;
    /// The average speed (m/s) from `previousLocation` to `location`: distance over time, or the
    /// fix's own speed without a previous position or a time difference.
    double getAvgSpeedLocation(const platform::Location& location,
                               const std::shared_ptr<PositionModel>& previousLocation) const;

    RegionsTracker& getRegionTracker() { return regionTracker; }
    SLCTracker& getSlcTracker() { return slcTracker; }
    /// Number of fixes being handled (nested pushes).
    int getTaskNumbers() const { return taskNumbers; }
    platform::BackgroundTaskId getIdentifier() const { return identifier; }
    /// Diagnostics: the fixes handed to the flow hub since launch, by origin tag.
    const std::map<LocationDescription, std::uint64_t>& forwardedByOrigin() const {
        return forwarded;
    }

    TrackerManager(const TrackerManager&) = delete;
    TrackerManager& operator=(const TrackerManager&) = delete;

private:
    TrackerManager();

    void forwardLocation(const platform::Location& location, LocationDescription description);
    void setLastTracked(std::shared_ptr<PositionModel> value);
    void setSecondLastTracked(std::shared_ptr<PositionModel> value);
    void increaseTaskNumber();
    void decreaseTaskNumber();
    void expirationHandler();

    const std::string keyTimeIdentifier = "QV-TrackerManager";
    platform::BackgroundTaskId identifier = platform::kInvalidBackgroundTask;
    int taskNumbers = 0;
    std::shared_ptr<PositionModel> _lastTracked;
    std::shared_ptr<PositionModel> _secondLastTracked;
    const LocationValidator validator;
    SLCTracker slcTracker;
    RegionsTracker regionTracker;
    /// Held only: nothing hands it fixes yet.
    ProviderEngine& providerEngine = ProviderEngine::shared();
    std::map<LocationDescription, std::uint64_t> forwarded;
};

}  // namespace quorvel
