#pragma once
// Adaptive granularity: turns the device's recent movement into
// - the tracking granularity (m) the region tracker spaces its updates and regions by,
// - the push granularity (m) the visit engine uses as its push distance,
// - the speed (m/s) by which the significant-change tracker decides to stay on significant changes.
//
// A time-over-threshold accumulator, advanced by the tracker arbiter with every forwarded fix,
// and three further values survive a relaunch in the store; each is held in memory as well (a
// negative copy means "not loaded yet"). Static members only.
#include <memory>
#include <string>

namespace quorvel {

class PositionModel;

struct Adaptivity {
    static constexpr double minThreshold = 0.0;             // s
    static constexpr double maxThreshold = 1200.0;          // s
    static constexpr double maxGranularity = 30000.0;       // m
    static constexpr double lowSpeedThreshold = 1.0;        // m/s
    static constexpr double highSpeedThreshold = 4.16;      // m/s
    static constexpr double lowSpeedGranularity = 15.0;     // m
    static constexpr double mediumSpeedGranularity = 25.0;  // m
    static inline const std::string keyLastTrackingGran = "Adaptivity.lastTrackingGranularity";

    /// The tracking granularity from the speed between the two last tracked positions: 25 m when
    /// either is missing (or the speed is not finite), 15 m up to 1 m/s, 25 m up to 4.16 m/s,
    /// then growing with the speed and the time spent above the threshold.
    static double newTrackingAdaptivity(const std::shared_ptr<PositionModel>& last,
                                        const std::shared_ptr<PositionModel>& secondLastLocation);
    /// Advances the accumulator, the stored speed and the push granularity for a new forwarded
    /// position (`newLocation`) following `lastLocation`.
    static void newUpdateTimeOverThreshold(const PositionModel& newLocation,
                                           const std::shared_ptr<PositionModel>& lastLocation);
    /// The push granularity for the stored speed; stores nothing.
    static double newPushEngineAdaptivity();
    /// The smaller of the parabolic granularity for `speed` and 30000 m.
    static double newPushEngineAdaptivity(double speed);
    static double parabolicAdaptivity(double speed);
    /// Speed between the visit engine's two last accepted positions (m/s).
    static double getSpeedForSLC();

    static double granularityForSLC(double g);
    static double getTimeOverThreshold();
    static double getMaxTimeOverThreshold();
    static void resetTimeOverThreshold();

    // The persisted values (read loads the store once; write goes to memory and store at once).
    static double lastTrakingSpeedStored();
    static double timeOverThresholdTime();
    static double lastTrackingGranularity();
    static double lastPushingGranularity();

private:
    static double getAvgSpeedAdaptive(const std::shared_ptr<PositionModel>& last,
                                      const std::shared_ptr<PositionModel>& previousLastLocation);
    static void setLastTrakingSpeedStored(double value);
    static void setTimeOverThresholdTime(double value);
    static void setLastTrackingGranularity(double value);
    static void setLastPushingGranularity(double value);
};

}  // namespace quorvel
