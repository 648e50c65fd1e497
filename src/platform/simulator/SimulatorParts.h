#pragma once
// The device simulator's state and workings behind its public face (DeviceSimulator.h): the parts
// that own their state (World.h, Instrumentation.h, ManagerRegistry.h, Fixes.h, StandardUpdates.h,
// Permissions.h, Regions.h, SignificantChanges.h, MotionSimulation.h, AppLifecycle.h,
// FixReadiness.h), each reaching the others through it. Private to platform/simulator (and to tests
// that look inside); not installed. DeviceSimulator's operations forward to these of the same name
// or to a part's.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/location/LocationManager.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/AppLifecycle.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/FixReadiness.h"
#include "platform/simulator/Fixes.h"
#include "platform/simulator/Instrumentation.h"
#include "platform/simulator/ManagerRegistry.h"
#include "platform/simulator/MotionSimulation.h"
#include "platform/simulator/Permissions.h"
#include "platform/simulator/Regions.h"
#include "platform/simulator/SignificantChanges.h"
#include "platform/simulator/StandardUpdates.h"
#include "platform/simulator/World.h"

namespace quorvel::platform {

struct DeviceSimulator::Parts {
private:
    // Built by the simulator alone: each part registers its reset for the rest of the process.
    friend class DeviceSimulator;
    explicit Parts(SimulatorSettings& settings) : settings_(settings) {}

public:
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // --- What DeviceSimulator's operations do (the same names; see DeviceSimulator.h) ---------
    void start(std::optional<TimePoint> until);
    void reset();
    nlohmann::json deviceState();
    bool restoreDeviceState(const nlohmann::json& state, std::string* error);
    bool writeDeviceState(const std::string& path, std::string* error);
    bool readDeviceState(const std::string& path, std::string* error);

    // --- What the parts read of a manager (the managers let the simulator, not its parts, in) --
    static std::uint64_t idOf(const LocationManager& m) { return m.id_; }
    static const std::string& labelOf(const LocationManager& m) { return m.label_; }
    static LocationManagerDelegate* delegateOf(const LocationManager& m) { return m.delegate_; }
    static void setLabel(LocationManager& m, std::string label) { m.label_ = std::move(label); }
    static void clearDelegate(LocationManager& m) { m.delegate_ = nullptr; }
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

    /// Drops what the app's process owned: live managers, events waiting for a delegate, prompts
    /// on screen, the running engine.
    void forgetProcess();

    SimulatorSettings& settings_;  // the owner's

    // The parts that own their state.
    World world{*this};
    Instrumentation instruments{*this};
    ManagerRegistry managers{*this};
    Fixes fixes{*this};
    StandardUpdates updates{*this};
    Permissions permissions{*this};
    Regions regions{*this};
    SignificantChanges significantChanges{*this};
    MotionSimulation motion{*this};
    AppLifecycle lifecycle{*this};
    FixReadinessWatch readiness{*this};
};

}  // namespace quorvel::platform
