#pragma once
// The location source of real-time streaming. It runs continuous updates on a location manager of
// its own at the granularity the streaming registry asks for, keeps a ring of eight border regions
// (identifiers "QVStreaming-...") around every location it receives, and hands a location on to
// the registry only when it lies farther than two thirds of the granularity from the last one
// handed on (and is not more than a second older).
//
// Only regions whose identifier begins with "QVStreaming-" are ever removed here: the platform
// keeps one set of regions for the whole application, shared with the region tracker's ring.
#include <optional>
#include <string>
#include <vector>

#include "platform/location/LocationManager.h"
#include "platform/runtime/Object.h"
#include "tracking/MathMonitoringRegion.h"

namespace quorvel {

class StreamingTracker : public platform::Object, public platform::LocationManagerDelegate {
public:
    /// The prefix of this tracker's region identifiers.
    static inline const std::string REGION_PREFIX = "QVStreaming-";
    /// Home radius (m) of the border ring.
    static constexpr double RING_HOME_RADIUS = 50.0;

    /// Streaming is running (or was asked for and is waiting to start); shared by the type.
    static inline bool working = false;

    /// The tracker's manager has it as its delegate from here on.
    StreamingTracker();

    /// Runs updates with distance filter `granularity` (best-for-navigation accuracy below 50 m,
    /// nearest ten metres from 50 m on). A running tracker only takes the new granularity. A
    /// negative granularity is refused. Missing background mode, undetermined or denied
    /// authorisation are reported to the registry's receivers.
    void start(double granularity);
    /// Stops updates, leaves the manager without a delegate and removes the "QVStreaming-"
    /// regions.
    void stop();
    /// The propagation filter: hands `location` to the registry when it moved far enough, then
    /// re-arms the ring around it. `method` names the callback that produced it.
    void newLocationReceived(const platform::Location& location, const std::string& method);
    /// Re-arms the border ring around `location` (or stops, when streaming is not working).
    void restart(const platform::Location& location);

    double getGranularity() const { return granularity; }
    void setGranularity(double value) { granularity = value; }
    const std::optional<platform::Location>& getLastLocationPropagated() const {
        return lastLocationPropagated;
    }
    void setLastLocationPropagated(std::optional<platform::Location> value) {
        lastLocationPropagated = std::move(value);
    }
    platform::LocationManager& locationManager() { return manager; }

    // Location manager callbacks.
    void didUpdateLocations(platform::LocationManager& manager,
                            const std::vector<platform::Location>& locations) override;
    void didExitRegion(platform::LocationManager& manager,
                       const platform::CircularRegion& region) override;
    void didEnterRegion(platform::LocationManager& manager,
                        const platform::CircularRegion& region) override;
    void didVisit(platform::LocationManager& manager, const platform::Visit& visit) override;
    void didFailWithError(platform::LocationManager& manager,
                          const platform::LocationError& error) override;

private:
    void stopMonitoringRegions();
    /// Lets updates go on in the background when the host declares the "location" mode.
    bool allowBackgroundUpdates();

    platform::LocationManager manager;
    double granularity = -1.0;
    MathMonitoringRegion mathRegion;
    std::optional<platform::Location> lastLocationPropagated;
};

}  // namespace quorvel
