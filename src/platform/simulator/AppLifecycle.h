#pragma once
// The simulated app's process as the OS runs it: running or not (a kill ends it, the user launches
// it, a region event or a significant change relaunches it in the background), its generation (one
// per process: what an earlier process left waiting is dropped), the wake it runs on in the
// background, the host's launch handler, the background-fetch wakes, and the device's battery and
// identifiers. Private to the simulator, owned by its parts; it reaches the instrumentation and
// the other parts' process side through them.
#include <cstddef>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/app/Application.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Random.h"

namespace quorvel::platform {

class AppLifecycle {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit AppLifecycle(DeviceSimulator::Parts& device);
    AppLifecycle(const AppLifecycle&) = delete;
    AppLifecycle& operator=(const AppLifecycle&) = delete;

    // --- The process ---------------------------------------------------------------------------
    bool processRunning() const { return processRunning_; }
    int generation() const { return generation_; }
    const std::optional<DeviceSimulator::Wake>& currentWake() const { return currentWake_; }
    void setLaunchHandler(std::function<void(const LaunchOptions&)> handler) {
        launchHandler_ = std::move(handler);
    }
    /// The user opens the app (nothing when it runs).
    void launch();
    /// Ends the app's process: every part drops its process side.
    void kill();
    /// An event for the app: wakes it when it is suspended in the background, relaunches it when
    /// it is not running and the authorisation is "always"; false when it stays dead.
    bool wakeForEvent(const char* cause);
    void setBattery(float level, BatteryState state);

    // --- The world ---------------------------------------------------------------------------
    /// The world starts: the background-fetch plan afresh, from the seed.
    void start();
    /// The app suspends as the OS would (when the settings say so) and stays awake while
    /// background updates run.
    void attachToApp();
    /// One tick: a background fetch when one is due.
    void checkBackgroundFetch(TimePoint t);
    /// The app was seen suspended again, or out of the background: the wake is over.
    void wakeOver() { currentWake_.reset(); }
    /// The app's process ended: no wake, no fetch plan.
    void forgetProcess();
    /// A new run: the app's process runs (a new one).
    void reset();
    /// A reset of the process state: forgetProcess(); a full reset also reset() and forgets
    /// the host's launch handler.
    void resetState(ResetDepth depth);

    // --- Saved device state: "device", "ids.generation", "random.backgroundFetch" -------------
    struct Saved {
        Application::Device device;
        int generation = 1;
        Rng fetchRng;
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    /// Takes the saved device over, the app not running (in the background), the scenario's
    /// fetch times up to `lastTick` gone by.
    void restore(const Saved& saved, std::optional<TimePoint> lastTick);

private:
    void relaunch(const char* cause);
    void performBackgroundFetch(TimePoint t);
    void registerAwakeReason();

    DeviceSimulator::Parts& device_;
    bool processRunning_ = true;
    int generation_ = 1;
    std::function<void(const LaunchOptions&)> launchHandler_;
    std::optional<DeviceSimulator::Wake> currentWake_;

    // Background fetch. The plan starts afresh whenever the app becomes eligible (running in the
    // background with an interval set).
    bool fetchEligible_ = false;
    bool fetchDeclared_ = false;
    TimePoint fetchReference_{};          // the last fetch, or when the app became eligible
    std::optional<TimePoint> lastFetch_;  // of this process
    std::optional<TimePoint> nextFetch_;  // planned (interval or the OS's choice)
    std::size_t nextFetchTime_ = 0;       // the first of the scenario's times still to come
    Rng fetchRng_;
};

}  // namespace quorvel::platform
