#pragma once
// The device simulator's state and workings behind its public face (DeviceSimulator.h): the
// world, the location engine with its randomness, the managers and their callbacks, standard
// updates, significant changes, motion, the app's process, the prompts and the instrumentation;
// and the parts that own their state (Permissions.h, Regions.h, SignificantChanges.h,
// MotionSimulation.h). Private
// to platform/simulator (and to tests that look inside); not installed. DeviceSimulator's
// operations forward to these of the same name.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/MotionSimulation.h"
#include "platform/simulator/Permissions.h"
#include "platform/simulator/Random.h"
#include "platform/simulator/Regions.h"
#include "platform/simulator/SignificantChanges.h"

namespace quorvel::platform {

struct DeviceSimulator::Parts {
    explicit Parts(SimulatorSettings& settings) : settings_(settings) {}
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // --- What DeviceSimulator's operations do (the same names; see DeviceSimulator.h) ---------
    void loadTrack(const Track& track, std::optional<TimePoint> startAt);
    void loadTrack(Track&& track, std::optional<TimePoint> startAt);
    void addEnvironmentRange(TimePoint from, TimePoint to, Environment env);
    void start(std::optional<TimePoint> until);
    void reset();
    TrueState trueStateAt(TimePoint t) const;
    Environment environmentAt(TimePoint t) const;
    void setBattery(float level, BatteryState state);
    bool backgroundUpdatesKeepAwake() const;
    void injectFix(const Location& fix);
    void injectFailure(const LocationError& error);
    void kill();
    void launch();
    const SimulatorStats& stats();
    std::string eventLogText() const;
    void logEvent(const std::string& text);
    AppBucket currentBucket() const;
    nlohmann::json deviceState();
    bool restoreDeviceState(const nlohmann::json& state, std::string* error);
    bool writeDeviceState(const std::string& path, std::string* error);
    bool readDeviceState(const std::string& path, std::string* error);
    void fixUsed(const Location& fix, const std::string& origin) {
        if (fixUsedObserver_) {
            fixUsedObserver_(fix, origin);
        }
    }

    // --- The location and motion services (LocationManager, MotionActivityManager) ------------
    std::uint64_t registerManager(LocationManager* manager);
    void unregisterManager(LocationManager* manager);
    bool isLive(std::uint64_t id) const { return managers_.count(id) != 0; }
    void delegateAssigned(LocationManager& manager);
    void forgetDelegate(LocationManagerDelegate* delegate);
    void startUpdatingLocation(LocationManager& manager);
    void stopUpdatingLocation(LocationManager& manager);

    // --- What the parts read of a manager (the managers let the simulator, not its parts, in) --
    static std::uint64_t idOf(const LocationManager& m) { return m.id_; }
    static const std::string& labelOf(const LocationManager& m) { return m.label_; }
    static LocationManagerDelegate* delegateOf(const LocationManager& m) { return m.delegate_; }
    static std::uint64_t idOf(const MotionActivityManager& m) { return m.id_; }
    static const std::string& labelOf(const MotionActivityManager& m) { return m.label_; }
    static void setLabel(MotionActivityManager& m, std::string label) {
        m.label_ = std::move(label);
    }
    static OperationQueue* queueOf(const MotionActivityManager& m) { return m.queue_; }
    static const MotionActivityManager::UpdateHandler& handlerOf(const MotionActivityManager& m) {
        return m.handler_;
    }

    // --- Inside -------------------------------------------------------------------------------

    /// Runtime state of a live location manager (its settings live on the manager itself).
    struct ManagerRecord {
        std::uint64_t id = 0;
        LocationManager* owner = nullptr;
        bool updating = false;
        bool paused = false;
        bool awaitingFirst = false;
        bool gotFix = false;
        bool unknownReported = false;
        std::optional<Location> lastDelivered;
        TimePoint activatedAt{};
        Coordinate2D pauseAnchor{};
        TimePoint pauseAnchorTime{};
        bool significantChanges = false;
    };
    struct Ar1 {
        double value = 0.0;
        void init(double sigma, Rng& rng) { value = sigma * rng.normal(); }
        void step(double dt, double sigma, double tau, Rng& rng);
        // The coefficients of the last step's interval, time constant and spread (the next step
        // of equal ones reuses them).
        double lastDt = -1.0;
        double lastSigma = 0.0;
        double lastTau = 0.0;
        double keep = 0.0;
        double spread = 0.0;
    };
    enum class FixClass { Gps, Wifi, Cell };

    enum class CallKind {
        Authorization,
        Fixes,
        SignificantChange,
        Enter,
        Exit,
        Failure,
        MonitoringFailure,
        Pause,
        Resume
    };

    /// Drops what the app's process owned: live managers, events waiting for a delegate, prompts
    /// on screen, the running engine.
    void forgetProcess();
    void stopTicking();

    // World.
    void tick();
    void account(TimePoint now);
    void snapshot();
    void stepNoise(double dt);
    std::optional<FixClass> engineClass(TimePoint t, const Environment& env, double finest) const;
    std::optional<FixClass> coarseClass(const Environment& env) const;
    Location makeFix(FixClass c, TimePoint t, const TrueState& state);
    bool effective(const ManagerRecord& r) const;
    void activate(ManagerRecord& r);
    /// Common start of a service: the live record (null for a dead manager), counted and logged; a
    /// failure posted when access is denied.
    ManagerRecord* startService(LocationManager& m, std::uint64_t LocationCounters::*counter,
                                const char* operation);
    void runEngine(TimePoint t, const TrueState& state);
    void checkAutoPause(TimePoint t, const TrueState& state);
    void checkBackgroundFetch(TimePoint t);
    void performBackgroundFetch(TimePoint t);
    bool wakeForEvent(const char* cause);
    void relaunch(const char* cause);
    void registerAwakeReason();

    // Callbacks: posted as App tasks; delivered to the delegate the manager has when they run.
    void postToManager(std::uint64_t id, CallKind kind, std::string text,
                       std::function<void(LocationManager&, LocationManagerDelegate&)> call,
                       std::size_t count = 0);
    bool deliverNow(std::uint64_t id, CallKind kind, const std::string& text,
                    const std::function<void(LocationManager&, LocationManagerDelegate&)>& call,
                    std::size_t count);
    void postAuthorization(LocationManager& manager, AuthorizationStatus status);
    void postFailure(std::uint64_t id, const LocationError& error);
    void postFixes(std::uint64_t id, std::vector<Location> fixes, bool significantChange);
    LocationCounters& counters(const std::string& label);
    MotionCounters& motionCounters(const std::string& label);

    SimulatorSettings& settings_;  // the owner's
    Track track_;
    std::vector<std::pair<std::pair<TimePoint, TimePoint>, Environment>> environmentRanges_;
    std::vector<std::pair<TimePoint, TimePoint>> stays_;  // of the track, for indoorsAtStays
    bool started_ = false;
    TimePoint startTime_{};
    TimePoint endTime_{};
    std::shared_ptr<Timer> tickTimer_;
    std::optional<TimePoint> lastTick_;

    // OS state (the statuses themselves are the settings' fields).
    std::optional<Location> systemLocation_;

    // Managers (live process only), by id.
    std::map<std::uint64_t, ManagerRecord> managers_;
    std::vector<LocationManager*> allManagers_;  // alive or inert, for weak delegates
    std::uint64_t nextId_ = 1;
    int labelCounter_ = 0;

    // Engine.
    bool engineOn_ = false;
    TimePoint engineStart_{};
    bool engineGps_ = false;
    Rng noiseRng_;
    Rng fixRng_;
    Rng eventRng_;
    Ar1 gpsE_, gpsN_, gpsAcc_, wifiE_, wifiN_, cellE_, cellN_, cellAcc_;
    TimePoint noiseTime_{};

    // The parts that own their state.
    Permissions permissions{*this};
    Regions regions{*this};
    SignificantChanges significantChanges{*this};
    MotionSimulation motion{*this};

    // Background fetch. The plan starts afresh whenever the app becomes eligible (running in the
    // background with an interval set).
    bool fetchEligible_ = false;
    bool fetchDeclared_ = false;
    TimePoint fetchReference_{};          // the last fetch, or when the app became eligible
    std::optional<TimePoint> lastFetch_;  // of this process
    std::optional<TimePoint> nextFetch_;  // planned (interval or the OS's choice)
    std::size_t nextFetchTime_ = 0;       // the first of the scenario's times still to come
    Rng fetchRng_;

    // Process.
    bool processRunning_ = true;
    int generation_ = 1;
    std::function<void(const LaunchOptions&)> launchHandler_;

    // Instrumentation.
    std::function<void(const Location&, const std::string&)> fixUsedObserver_;
    SimulatorStats stats_;
    TimePoint accountedUntil_{};
    struct Snapshot {
        AppBucket bucket = AppBucket::Active;
        bool suspended = false;
        bool backgroundTask = false;
        struct Running {
            std::string label;
            std::string accuracyClass;
            bool gps;
        };
        std::vector<Running> running;
    } snapshot_;
    std::vector<std::string> log_;
    std::optional<DeviceSimulator::Wake> currentWake_;
};

}  // namespace quorvel::platform
