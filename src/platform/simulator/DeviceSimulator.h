#pragma once
// The device simulator: the world the framework's location and motion managers observe on Linux.
//
// What it is
// ----------
// One process-wide object (never destroyed) that stands for the device and its OS services. It
// replays a recorded Track in virtual time: every second of loop time (a System task on the main
// loop, so it runs even while the app is suspended) it computes the device's true position, the
// fixes the location engine would produce, region crossings, significant changes and motion
// activity changes, and posts the resulting delegate callbacks and handlers to the main loop as
// App tasks. No callback ever runs inside the call that caused it. The world ticks from start()
// until its end time (the track's end unless given); after that it stands still.
//
// Typical use (tests and the replay host):
//   auto& sim = DeviceSimulator::shared();
//   sim.settings().authorization = AuthorizationStatus::AuthorizedAlways;   // or a Scenario
//   sim.loadTrack(*readTrackFile(path, &error));
//   sim.setLaunchHandler([](const LaunchOptions&) { /* build the framework afresh */ });
//   sim.start();
//   MainLoop::main().runUntil(sim.endTime());
//   sim.stats(); sim.eventLogText();
//
// Design decisions
// ----------------
// - World vs process. The simulator holds the device's state, which survives the app: the true
//   position, the authorisation statuses (the status fields of SimulatorSettings are the device's
//   current state), the system's last fix (`lastLocation`), the app-wide set of monitored
//   regions, the app-wide significant-change service, the motion history, the instrumentation and
//   the event log. The process state is everything the app's code owns:
//   LocationManager and MotionActivityManager objects, open background tasks, App tasks waiting on
//   the main loop, notification observers. A scripted kill() ends the process state: every live
//   manager becomes inert (its operations do nothing and it never calls back), the main loop drops
//   the App tasks, the Application forgets its process state. The framework's own objects cannot
//   be destroyed from here; they simply stop receiving anything. A later relaunch calls the host's
//   launch handler (setLaunchHandler), which builds the framework afresh; that is the hook the
//   replay host and tests use. Managers made while the process is dead are inert too.
// - Across processes. A host that runs each launch of the app in a process of its own saves the
//   device when the app's process dies (writeDeviceState after kill()) and goes on with it in
//   the next process (readDeviceState in place of start(), after the same track and settings):
//   the world, the OS's state, the randomness, the counters and the event log carry over, and the
//   device goes on exactly as it would have in one process.
// - Relaunch. A region event or a significant change arriving while the app is dead (and the
//   authorisation is "always") relaunches it in the background: the launch handler runs in that
//   System task, the app gets a wake window, and the event is delivered on a later turn to every
//   live manager that has a delegate by then; if none has one, the event waits until a manager's
//   delegate is set. A significant change is delivered to managers that started the service; after
//   a relaunch that happens through the start's initial delivery of the system's last fix, which
//   is the change's fix.
// - Suspension (Application's model, switched on by start()). In the background the app runs only
//   while a background task is open, a manager runs standard updates with background delivery
//   (allowsBackgroundLocationUpdates, the "location" background mode declared, authorised, not
//   paused), within the wake window after a region or significant-change event, a background
//   relaunch or a background fetch, or until the authorisation reports it had on their way when it
//   ran have run (see Authorisation). Otherwise App tasks (timers, motion handlers, HTTP
//   completions, delegate callbacks) wait; those that came due meanwhile run at the next wake,
//   whatever caused it. A manager without background delivery gets no fixes while the app is
//   suspended (they are not queued); with it, its updates keep the app awake.
// - Background fetch. The OS calls the host's fetch handler (Application) while the app runs in
//   the background, and wakes it for that when it is suspended (a wake "backgroundFetch"), if the
//   host's Info.plist declares the "fetch" background mode and the app has set a minimum fetch
//   interval; never while the app is in the foreground or not running. When: at a scenario's
//   interval or times, or by default as the OS chooses (15 to 45 minutes apart, from the seed);
//   never sooner after the previous fetch than the app's interval, and the first not before that
//   interval has passed in the background. The app runs for the window (30 s), or until the
//   handler calls its completion, or as long as a background task keeps it.
// - Fixes. One location engine serves all managers: it runs while any manager runs standard
//   updates effectively, at 1 Hz, at the finest desired accuracy among them, and every manager gets
//   the engine's fixes through its own distance filter (a fix farther than the filter from the
//   last one delivered to it, or markedly more accurate, or the first after a start). Fix classes:
//   GPS (4-20 m, speed and course valid), Wi-Fi (65 m, speed and course -1) and cell (300-1500 m),
//   each with temporally correlated noise (first-order autoregressive per axis, its own sigma and
//   correlation time). A desired accuracy below 65 m asks for GPS, below 1 km for Wi-Fi, otherwise
//   cell; the environment (scenario ranges, the track's labels, for a track with recorded
//   accuracies a model of it (Wi-Fi and cell everywhere, GPS except at stays) or, as a setting,
//   the recorded accuracy read faithfully, a default) says which classes exist; after the engine
//   starts, cell, then Wi-Fi, then GPS become ready (warm-up), so the first fixes are coarse. A
//   start that actually starts updates delivers the system's last fix first (stale, as the OS
//   does); a start on a running manager delivers nothing new; a start on a paused manager resumes
//   it (didResume) like a fresh start.
// - Auto-pause: with pausesLocationUpdatesAutomatically (the OS default, true) a manager whose
//   device stays within autoPauseRadius for autoPauseAfter (fitness: 10 min, others 15 min) is
//   paused (didPause) and never resumes by itself.
// - Significant changes: an app-wide service, on while any manager has started it (it survives a
//   kill). A change fires when the true position is >= 500 m from the last change's and >= 5 min
//   have passed (optionally spurious wakes), with a Wi-Fi- or cell-class fix; it goes to every live
//   manager that started the service and has a delegate, and wakes or relaunches the app. A start
//   on a manager not yet running it delivers the system's last fix after ~1 s; a restart on a
//   running one delivers nothing unless slcRedeliverOnRestart.
// - Regions: one app-wide list (registration order), at most regionLimit (20), radius at most
//   maximumRegionMonitoringDistance, the same identifier replacing the old region; a failure goes
//   to the registering manager's monitoringDidFail. The initial inside/outside state is taken at
//   registration without a callback. A region acts at least regionMinimumRadius wide; an exit needs
//   the true position beyond radius + hysteresis, an entry within max(radius - hysteresis,
//   radius / 2), held for regionDwell seconds; the event is delivered after a latency drawn in
//   [regionLatencyMin, regionLatencyMax]. Just before delivery the system's last fix becomes a
//   coarse fix (Wi-Fi class, else cell) of the position a few seconds earlier. Events go to every
//   live manager with a delegate (regionEventsToAllManagers) or only to the registering one.
// - Authorisation: app-wide; setting a delegate posts the status once (the one current when the
//   callback runs); a change posts a report to every live manager with a delegate, which tells it
//   the status current when the report runs, and nothing when that is the one it heard last. A
//   change that finds the app running (in the foreground, or in the background once the change is
//   made) is heard before it can be suspended again; a suspended app hears the status as it
//   stands at its next wake, before what the wake brings (the event, the fetch handler), so a
//   change undone meanwhile is never heard (a switch that ends the updates that kept the app
//   running finds it suspended). While location services are off the app is told "denied" (the
//   query, the delegates), so switching them off or on is such a change when the app's own status
//   is not "denied". A request prompts only while notDetermined; the prompt makes the app inactive
//   and is answered after promptDelay by the scripted answer (or by answerLocationPrompt).
//   Standard updates need an authorised status; significant changes and region events need
//   "always", or "when in use" while the app is in the foreground. Location services switched off
//   deliver nothing; a start then (or while denied) fails with Denied.
// - Motion: the MotionTimeline built from the track (labels, else speed) with per-mode onset
//   latency. Live updates deliver the current sample firstUpdateDelay after a start (optionally
//   nil first) and then every change (checked each tick); history queries answer the samples
//   starting within [from, min(to, now)] plus, by default, the one under way at `from`.
// - Determinism: one seed; independent streams for the noise, the fixes, the event latencies and
//   the motion history; ordered containers only. The same seed, track, scenario and app code give a
//   byte-identical event log.
// - Distances: the public distance is the WGS-84 geodesic (GeographicLib). The simulator's own
//   threshold tests use a tangent-plane approximation and switch to the geodesic within a couple
//   of metres of a threshold.
// - Instrumentation: counters per manager label and per app state (active, inactive, background,
//   not running), sampled every tick (time figures are exact to a second). A wake is counted when
//   an event finds the app suspended.
// - Not simulated: visits (the framework never starts them), heading, deferred batching of
//   standard updates (every batch holds one fix), the OS killing the app on its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/Application.h"
#include "platform/location/Location.h"
#include "platform/motion/MotionActivity.h"
#include "platform/simulator/SimulatorSettings.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {

class LocationManager;
class LocationManagerDelegate;
class MotionActivityManager;
class OperationQueue;

/// The most a saved device state may hold.
constexpr std::size_t kDeviceStateFileSizeLimit = 64u << 20;

class DeviceSimulator {
public:
    static DeviceSimulator& shared();

    // --- Set-up (before start) -------------------------------------------------------------
    SimulatorSettings& settings() { return settings_; }
    void configure(const SimulatorSettings& s) { settings_ = s; }
    /// The track to replay, moved in time to start at `startAt` (default: now).
    void loadTrack(const Track& track, std::optional<TimePoint> startAt = std::nullopt);
    /// The same, taking the track over instead of copying it: a long track is held once.
    void loadTrack(Track&& track, std::optional<TimePoint> startAt = std::nullopt);
    const Track& track() const;
    /// Overrides the environment from `from` to `to` (later ranges win over earlier ones).
    void addEnvironmentRange(TimePoint from, TimePoint to, Environment env);
    /// Starts the world: seeds the randomness,
    /// builds the motion history, switches the app's suspension model on (when set) and ticks every
    /// second until `until` (default: the track's end).
    void start(std::optional<TimePoint> until = std::nullopt);
    bool started() const;
    TimePoint endTime() const;
    /// Forgets everything (world, managers' services, statistics, log, App tasks) for a new run;
    /// the settings are kept. Live managers become inert.
    void reset();

    // --- The world --------------------------------------------------------------------------
    TrueState trueStateAt(TimePoint t) const;
    Environment environmentAt(TimePoint t) const;

    // --- OS state -----------------------------------------------------------------------------
    /// The status the app is told (the class query, the delegates): "denied" while location
    /// services are off, else the one the user allowed it (settings().authorization).
    AuthorizationStatus authorizationStatus() const;
    /// The user changes the status (Settings): every live manager with a delegate hears it.
    void setAuthorizationStatus(AuthorizationStatus status);
    /// Answers the location prompt if it is up (and sets the answer used by later prompts).
    void answerLocationPrompt(AuthorizationStatus answer);
    bool locationPromptShowing() const;
    bool locationServicesEnabled() const { return settings_.locationServicesEnabled; }
    void setLocationServicesEnabled(bool enabled);
    bool motionAvailable() const { return settings_.motionAvailable; }
    void setMotionAvailable(bool available) { settings_.motionAvailable = available; }
    MotionAuthorizationStatus motionAuthorizationStatus() const {
        return settings_.motionAuthorization;
    }
    void setMotionAuthorizationStatus(MotionAuthorizationStatus status);
    void answerMotionPrompt(MotionAuthorizationStatus answer);
    void setBattery(float level, BatteryState state);

    /// The system's most recent fix (any manager, significant change, region detection).
    const std::optional<Location>& lastLocation() const;
    /// The app-wide monitored regions, in registration order.
    std::vector<CircularRegion> monitoredRegions() const;
    bool significantChangeServiceOn() const;
    /// Whether some live manager runs standard updates that keep the app awake in the background.
    bool backgroundUpdatesKeepAwake() const;

    // --- Injections (tests and scenarios) -------------------------------------------------
    /// Delivers `fix` now to every manager whose standard updates run effectively (bypassing the
    /// distance filter) and makes it the system's last fix. Invalid or NaN accuracies allowed.
    void injectFix(const Location& fix);
    /// didFailWithError to every live manager running standard updates or significant changes.
    void injectFailure(const LocationError& error);

    // --- Process lifecycle ----------------------------------------------------------------
    bool processRunning() const;
    int processGeneration() const;
    /// Ends the app's process (see the design notes).
    void kill();
    /// The user opens the app: launches it into the foreground when it is not running.
    void launch();
    /// Called on every relaunch (not on the first launch) with why it happens.
    void setLaunchHandler(std::function<void(const LaunchOptions&)> handler);

    // --- Instrumentation and event log -------------------------------------------------------
    /// Hears every fix the app says it used, with the app's own name of where it came from
    /// (`LocationManager::instrumentFixUsed`); the host (a replay) sets it.
    void setFixUsedObserver(std::function<void(const Location&, const std::string&)> observer);
    /// The counters, brought up to now.
    const SimulatorStats& stats();
    const std::vector<std::string>& eventLog() const;
    std::string eventLogText() const;
    void clearEventLog();
    /// Appends a line to the event log (time-stamped).
    void logEvent(const std::string& text);
    AppBucket currentBucket() const;
    /// A wake of the suspended app (or a relaunch in the background): why and when.
    struct Wake {
        std::string cause;
        TimePoint at{};
    };
    /// The wake the app runs on now in the background; nothing once it has been suspended again
    /// (seen at the next tick), or while it is not running.
    const std::optional<Wake>& currentWake() const;

    // --- Whether the device could hand the app a fix ---------------------------------------------
    /// How an app asks for its first fix: standard updates at `desiredAccuracy` (which picks the
    /// engine's source, as for any manager) with `distanceFilter`, the first delivered fix of
    /// `accepted` metres or finer taken.
    struct FixAsk {
        double accepted = 0;
        double desiredAccuracy = kLocationAccuracyBest;
        double distanceFilter = kDistanceFilterNone;
    };
    /// What the device could do for such an app at a tick: "ready" (a fix it takes was handed
    /// since the engine started), or why not.
    enum class FixReadinessState {
        Ready,
        /// No source that could hand a fine enough fix is warm yet (nor, when none could, any
        /// source there: the device has handed nothing yet).
        WarmingUp,
        /// One is warm, and the fixes handed so far were all coarser than the app takes (or the
        /// distance filter held them back).
        CoarseFixes,
        /// No source of the environment could hand a fix that fine, and those there are warm (or
        /// there is none).
        NoFineSource,
        NotRunning,
        ServicesOff,
        /// And no prompt for a permission up.
        NotDetermined,
        /// The location or the motion permission's prompt is up, the location permission not
        /// determined.
        PermissionPrompt,
        Denied,
        Restricted,
        WhenInUseInBackground,
        /// The app is suspended and the location background mode is not declared: the OS hands
        /// it no standard updates.
        SuspendedWithoutLocationMode,
    };
    static constexpr std::size_t kFixReadinessStates = 12;
    /// "ready", "warmingUp", "coarseFixes", "noFineSource", "notRunning", "servicesOff",
    /// "notDetermined", "permissionPrompt", "denied", "restricted", "whenInUseInBackground",
    /// "suspendedWithoutLocationMode".
    static const char* fixReadinessName(FixReadinessState state);
    /// What watchFixReadiness() found, tick by tick: whether the device could have handed the
    /// app's process a fix it takes, had the app asked for one as soon as it might (the OS lets the
    /// app have locations: its process runs, location services are on, the permission is
    /// "always", or "when in use" while the app is not in the background, and the OS hands it
    /// standard updates, as it does a manager that allows background updates (a suspended app
    /// has them only with the location background mode declared); and the engine, started at the
    /// first tick after that, delivered a fix that fine). The fixes are the very ones the device
    /// makes for the app's own managers, measured without a draw of the device's randomness.
    /// Nothing of it depends on what the app asked for.
    struct FixReadiness {
        /// At the last tick (nothing before the first).
        std::optional<FixReadinessState> now;
        /// The first tick it could since the watch began.
        std::optional<TimePoint> firstReadyAt;
        /// While WarmingUp: the tick at which the first source that could be fine enough (when
        /// none could, the first source there) will be warm.
        std::optional<TimePoint> warmAt;
        /// Seconds (one a tick) in each state, by its value.
        std::array<double, kFixReadinessStates> seconds{};
        double secondsIn(FixReadinessState state) const {
            return seconds[static_cast<std::size_t>(state)];
        }
    };
    /// Watches from the next tick on, for an app that asks as `ask` says; `observer` (may be
    /// empty) hears each tick's readiness after the tick. The watch lasts until a full reset.
    void watchFixReadiness(const FixAsk& ask,
                           std::function<void(TimePoint, const FixReadiness&)> observer = {});
    /// The same for an app asking at the best accuracy without a distance filter, taking fixes of
    /// `accuracy` metres or finer.
    void watchFixReadiness(double accuracy,
                           std::function<void(TimePoint, const FixReadiness&)> observer = {});
    const FixReadiness& fixReadiness() const;

    // --- Device state across processes -------------------------------------------------------
    /// The device's state, to go on with the same device in a new process once the app's process
    /// has died (after kill()): the virtual time, the OS statuses and prompt answers, the battery
    /// and the device identifiers, the system's last fix, the monitored regions with the events on
    /// their way, the significant-change service, the randomness, the counters and the event log.
    /// The track, the environment ranges and the other settings are not part of it: the new
    /// process sets them up as the first one did.
    nlohmann::json deviceState();
    /// Goes on with a saved device, in place of start(): call it after loadTrack, the settings and
    /// the environment ranges. It moves the virtual clock to the saved time, takes the saved state
    /// over, rebuilds the motion history and ticks on until the saved end time. The app is not
    /// running: a relaunch by an event, or launch(), calls the launch handler. A state that does
    /// not read answers false with `error`, and nothing changes.
    bool restoreDeviceState(const nlohmann::json& state, std::string* error);
    /// deviceState() written to a file (replaced whole, readable by the owner only).
    bool writeDeviceState(const std::string& path, std::string* error);
    /// restoreDeviceState() from a file that writeDeviceState() wrote: a regular file of at most
    /// kDeviceStateFileSizeLimit bytes.
    bool readDeviceState(const std::string& path, std::string* error);

    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    /// The simulator's inside (platform/simulator/SimulatorParts.h): for the simulator's own
    /// files and for tests that look inside.
    struct Parts;
    Parts& parts() { return *parts_; }

private:
    DeviceSimulator();
    ~DeviceSimulator();

    SimulatorSettings settings_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace quorvel::platform
