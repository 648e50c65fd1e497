#include "platform/motion/MotionActivityManager.h"

#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

MotionActivityManager::MotionActivityManager() {
    id_ = DeviceSimulator::shared().registerMotionManager(this);
}

MotionActivityManager::~MotionActivityManager() {
    DeviceSimulator::shared().unregisterMotionManager(this);
}

bool MotionActivityManager::isActivityAvailable() {
    return DeviceSimulator::shared().motionAvailable();
}

MotionAuthorizationStatus MotionActivityManager::authorizationStatus() {
    return DeviceSimulator::shared().motionAuthorizationStatus();
}

void MotionActivityManager::startActivityUpdates(OperationQueue& queue, UpdateHandler handler) {
    queue_ = &queue;
    handler_ = std::move(handler);
    DeviceSimulator::shared().startActivityUpdates(*this);
}

void MotionActivityManager::stopActivityUpdates() {
    DeviceSimulator::shared().stopActivityUpdates(*this);
}

void MotionActivityManager::queryActivity(TimePoint from, TimePoint to, OperationQueue& queue,
                                          QueryHandler handler) {
    DeviceSimulator::shared().queryActivity(*this, from, to, &queue, std::move(handler));
}

bool MotionActivityManager::isLive() const {
    return DeviceSimulator::shared().isLiveMotionManager(id_);
}

}  // namespace quorvel::platform
