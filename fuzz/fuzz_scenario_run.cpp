// A scenario script of the replay host applied to the simulated device and run: its settings,
// initial state, environment ranges and events act on a device whose app streams positions,
// watches significant changes and monitors a region, for the first half hour of the script.
// A script that names a track is run without it (the fuzzer's input names no file to read).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzFolder.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"

namespace {

namespace platform = quorvel::platform;

// The part of the script that runs: every event is scheduled, the first half hour happens.
constexpr auto kRunFor = std::chrono::minutes(30);

// The app's side: it restarts everything whenever it is launched.
class App : public platform::LocationManagerDelegate {
public:
    void begin() {
        manager = std::make_unique<platform::LocationManager>();
        manager->setDelegate(this);
        manager->requestAlwaysAuthorization();
        manager->setAllowsBackgroundLocationUpdates(true);
        manager->startUpdatingLocation();
        manager->startMonitoringSignificantLocationChanges();
        manager->startMonitoring(platform::CircularRegion({45.4642, 9.19}, 150.0, "fuzz-region"));
    }
    void end() {
        if (manager) {
            manager->clearDelegate();
        }
        manager.reset();
    }
    std::unique_ptr<platform::LocationManager> manager;
};

App app;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    platform::Clock::setTimeZone("UTC");
    platform::Console::setMuted(true);
    const auto root = quorvel::fuzz::madeFolder("scenario_run");
    platform::Files::setDocumentsDirectory(root.string());
    platform::DeviceSimulator::shared().setLaunchHandler(
        [](const platform::LaunchOptions&) { app.begin(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto scenario = platform::Scenario::parse(text, &error, "");
    if (!scenario || scenario->trackPath()) {
        return 0;
    }
    auto& sim = platform::DeviceSimulator::shared();
    auto& loop = platform::MainLoop::main();
    app.end();
    sim.reset();
    sim.configure(platform::SimulatorSettings{});
    if (!scenario->apply(sim, &error)) {
        return 0;
    }
    const auto until = platform::Clock::now() + kRunFor;
    sim.start(until);
    app.begin();
    loop.runUntil(until);
    app.end();
    loop.discardAll();
    return 0;
}
