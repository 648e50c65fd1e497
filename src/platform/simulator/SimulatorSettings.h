#pragma once
// What a host or test sets on the device simulator and reads back from it: its settings (the
// motion model's among them), the counters it keeps per manager and app state, and why a launch
// happens. The behaviour behind each setting is described in DeviceSimulator.h.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "platform/motion/MotionActivity.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {

/// The motion coprocessor's model (see MotionTimeline.h).
struct MotionModelSettings {
    /// Upper speed bounds (m/s) of the speed classifier; above cyclingBelow is automotive.
    double stationaryBelow = 0.5;
    double walkingBelow = 2.5;
    double runningBelow = 4.0;
    double cyclingBelow = 7.0;
    /// Length (s) of the centred window the speed is averaged over.
    double speedWindow = 60.0;
    /// Onset latency ranges (s) per mode: uniform between min and max.
    double stationaryLatencyMin = 10.0, stationaryLatencyMax = 30.0;
    double walkingLatencyMin = 10.0, walkingLatencyMax = 30.0;
    double runningLatencyMin = 10.0, runningLatencyMax = 30.0;
    double cyclingLatencyMin = 30.0, cyclingLatencyMax = 90.0;
    double automotiveLatencyMin = 60.0, automotiveLatencyMax = 120.0;
    /// Stops inside driving up to this length (s) are automotive and stationary together.
    double automotiveStopMax = 180.0;
    MotionActivityConfidence stationaryConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence walkingConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence runningConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence cyclingConfidence = MotionActivityConfidence::Medium;
    MotionActivityConfidence automotiveConfidence = MotionActivityConfidence::High;
};

/// Every behaviour knob of the simulator, with the defaults its design notes describe
/// (DeviceSimulator.h).
struct SimulatorSettings {
    std::uint64_t seed = 1;
    /// Keep the event log (a line per callback: it grows with every fix delivered; a host that
    /// replays days and does not read it turns it off).
    bool keepEventLog = true;

    // Process, suspension, environment.
    bool suspensionModel = true;
    bool backgroundLocationModeDeclared = true;
    double eventWakeWindow = 10.0;  // s awake after a region/significant-change event or relaunch

    // Background fetch (see the design notes): when the OS wakes the app. An interval, or times
    // (seconds from the start), or neither: then the OS chooses each wake itself, at least
    // backgroundFetchOsMinimum after the previous one and within backgroundFetchOsSpread after
    // that. Never sooner after the previous wake than the app's own minimum interval.
    double backgroundFetchInterval = 0.0;  // s between wakes; 0: the OS's own choice
    std::vector<double> backgroundFetchTimes;
    double backgroundFetchOsMinimum = 900.0;
    double backgroundFetchOsSpread = 1800.0;
    double backgroundFetchWindow = 30.0;  // s the app runs for a fetch, unless it completes sooner
    Environment defaultEnvironment{};
    /// Without labels, a recorded accuracy <= 20 m means GPS is there, <= 100 m Wi-Fi and cell,
    /// more cell only (the recording device's sources taken as the only ones there are).
    bool environmentFromRecordedAccuracy = false;
    /// Otherwise, for a track with recorded accuracies: Wi-Fi and cell everywhere, GPS too except
    /// during the track's stays (5 min or more within 100 m), spent indoors.
    bool indoorsAtStays = true;

    // Standard updates.
    bool deliverCachedFixOnStart = true;
    double cellTimeToFix = 1.0;
    double wifiTimeToFix = 2.0;
    double gpsTimeToFix = 6.0;
    double markedImprovementRatio = 0.5;  // a fix this much more accurate passes the filter
    double autoPauseAfterFitness = 600.0;
    double autoPauseAfterOther = 900.0;
    double autoPauseRadius = 50.0;
    double locationUnknownAfter = 15.0;  // s without any fix before didFailWithError(unknown)

    // Fix classes: noise per axis (sigma m, correlation time s) and reported accuracies.
    double gpsNoiseSigma = 4.0, gpsNoiseTau = 30.0;
    double gpsAccuracyMean = 8.0, gpsAccuracySigma = 3.0, gpsAccuracyTau = 60.0;
    double gpsAccuracyMin = 4.0, gpsAccuracyMax = 20.0;
    double wifiAccuracy = 65.0;
    double wifiNoiseSigma = 20.0, wifiNoiseTau = 120.0;
    double cellAccuracyMean = 800.0, cellAccuracySigma = 300.0, cellAccuracyTau = 600.0;
    double cellAccuracyMin = 300.0, cellAccuracyMax = 1500.0;
    double cellNoiseSigma = 250.0, cellNoiseTau = 600.0;

    // Significant changes.
    double slcMinDistance = 500.0;
    double slcMinInterval = 300.0;
    double slcInitialDelay = 1.0;
    bool slcRedeliverOnRestart = false;
    double slcSpuriousPerHour = 0.0;

    // Regions.
    int regionLimit = 20;
    double maximumRegionMonitoringDistance = 1000.0;
    double regionMinimumRadius = 100.0;
    double regionHysteresis = 100.0;
    double regionDwell = 20.0;
    double regionLatencyMin = 0.0;
    double regionLatencyMax = 180.0;
    bool regionEventsToAllManagers = true;
    double regionFixLeadMin = 1.0;  // the coarse fix is this many seconds older than the event
    double regionFixLeadMax = 5.0;

    // Authorisation. The statuses, services and motion availability here are the device's current
    // state: the setters below change them. `authorization` is what the user allowed the app; while
    // location services are off the app is told "denied" (DeviceSimulator::authorizationStatus).
    AuthorizationStatus authorization = AuthorizationStatus::NotDetermined;
    bool locationServicesEnabled = true;
    std::optional<AuthorizationStatus> locationPromptAnswer;  // none: the prompt stays up
    double promptDelay = 2.0;
    bool promptMakesAppInactive = true;

    // Motion.
    bool motionAvailable = true;
    MotionAuthorizationStatus motionAuthorization = MotionAuthorizationStatus::NotDetermined;
    std::optional<MotionAuthorizationStatus> motionPromptAnswer;
    double motionFirstUpdateDelay = 0.5;
    bool motionFirstUpdateNil = false;
    double motionQueryLatency = 0.1;
    bool motionQueryIncludesInProgress = true;
    MotionModelSettings motion;
};

/// Application state buckets of the instrumentation.
enum class AppBucket : int { Active = 0, Inactive = 1, Background = 2, NotRunning = 3 };
const char* toString(AppBucket b);

struct LocationCounters {
    std::uint64_t standardStartCalls = 0;   // startUpdatingLocation calls
    std::uint64_t standardActivations = 0;  // starts that actually started (or resumed) updates
    std::uint64_t standardStops = 0;
    std::map<std::string, double>
        standardSeconds;           // seconds effectively running, by accuracy class
    double gpsSeconds = 0;         // of those, seconds the engine gave GPS fixes
    std::uint64_t deliveries = 0;  // didUpdateLocations calls
    std::uint64_t fixesDelivered = 0;
    std::uint64_t pauses = 0;
    std::uint64_t slcStarts = 0;
    std::uint64_t slcStops = 0;
    std::uint64_t slcDeliveries = 0;
    std::uint64_t regionRegistrations = 0;
    std::uint64_t regionRemovals = 0;
    std::uint64_t regionFailures = 0;
    std::uint64_t regionEnterEvents = 0;
    std::uint64_t regionExitEvents = 0;
    std::uint64_t authorizationCallbacks = 0;
    std::uint64_t errors = 0;
    void add(const LocationCounters& o);
    nlohmann::json toJson() const;
};

struct MotionCounters {
    std::uint64_t starts = 0;
    std::uint64_t stops = 0;
    std::uint64_t updates = 0;  // live-update handler calls
    std::uint64_t queries = 0;
    std::uint64_t queryAnswers = 0;
    void add(const MotionCounters& o);
    nlohmann::json toJson() const;
};

struct AppCounters {
    std::map<std::string, std::uint64_t> wakes;  // by cause: "region", "significantChange",
                                                 // "backgroundFetch"
    std::uint64_t relaunches = 0;                // background relaunches by an event
    std::uint64_t regionEvents = 0;              // region events the device delivered (once each)
    std::uint64_t significantChanges = 0;        // significant changes the device delivered
    std::uint64_t launches = 0;                  // scripted launches by the user
    std::uint64_t kills = 0;
    std::uint64_t locationPrompts = 0;
    std::uint64_t motionPrompts = 0;
    std::array<double, 4> seconds{};  // by AppBucket
    double backgroundAwakeSeconds = 0;
    double suspendedSeconds = 0;
    double backgroundTaskSeconds = 0;
    nlohmann::json toJson() const;
};

struct SimulatorStats {
    std::map<std::string, std::array<LocationCounters, 4>> location;  // label -> by AppBucket
    std::map<std::string, std::array<MotionCounters, 4>> motion;
    AppCounters app;
    /// A manager's counters summed over the app states.
    LocationCounters locationTotal(const std::string& label) const;
    MotionCounters motionTotal(const std::string& label) const;
    /// Every counter summed over managers and app states.
    LocationCounters locationTotal() const;
    nlohmann::json toJson() const;
    /// Reads the form toJson writes; nothing, with `error`, for anything else.
    static std::optional<SimulatorStats> fromJson(const nlohmann::json& json, std::string* error);
};

struct LaunchOptions {
    enum class Reason { User, Location };
    Reason reason = Reason::User;
    bool background = false;
    std::string cause;  // "user", "region", "significantChange"
};

}  // namespace quorvel::platform
