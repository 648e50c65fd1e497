#pragma once
// The device's motion coprocessor as a MotionActivityManager sees it: what a manager asks of it
// and what it answers at once. Handlers run later, posted by the realisation to the manager's
// queue (see MotionActivityManager.h); nothing here calls back inside a call.
//
// motionService() is the one realisation in the process, defined where the device lives (on
// Linux the device simulator, platform/simulator/SimulatorServices.cpp); this folder includes
// nothing of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/motion/MotionActivity.h"

namespace quorvel::platform {

class MotionActivityManager;
class OperationQueue;

class MotionService {
public:
    using QueryHandler = std::function<void(const std::optional<std::vector<MotionActivity>>&,
                                            const std::optional<MotionError>&)>;

    virtual ~MotionService() = default;

    /// A new manager: its identifier (unique in the device's life).
    virtual std::uint64_t registerManager(MotionActivityManager* manager) = 0;
    virtual void unregisterManager(MotionActivityManager* manager) = 0;
    /// Whether the manager with this identifier still belongs to a live process.
    virtual bool isLive(std::uint64_t id) const = 0;

    virtual bool available() const = 0;
    virtual MotionAuthorizationStatus authorizationStatus() const = 0;
    virtual void startActivityUpdates(MotionActivityManager& manager) = 0;
    virtual void stopActivityUpdates(MotionActivityManager& manager) = 0;
    virtual void queryActivity(MotionActivityManager& manager, TimePoint from, TimePoint to,
                               OperationQueue* queue, QueryHandler handler) = 0;
};

/// The process's motion coprocessor (defined where the device is realised).
MotionService& motionService();

}  // namespace quorvel::platform
