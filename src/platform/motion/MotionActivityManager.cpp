/*
 * Forwards each manager call to the process's motion service, passing the manager itself so the
 * service can reach its queue and handler; the registration identifier keys liveness checks.
 */
#include "platform/motion/MotionActivityManager.h"

#include "platform/motion/MotionService.h"

namespace quorvel::platform {

// Registering here and unregistering in the destructor keep the service's list matching the
// managers that exist.
MotionActivityManager::MotionActivityManager() {
    id_ = motionService().registerManager(this);
}

MotionActivityManager::~MotionActivityManager() {
    motionService().unregisterManager(this);
}

bool MotionActivityManager::isActivityAvailable() {
    return motionService().available();
}

MotionAuthorizationStatus MotionActivityManager::authorizationStatus() {
    return motionService().authorizationStatus();
}

void MotionActivityManager::startActivityUpdates(OperationQueue& queue, UpdateHandler handler) {
    // Queue and handler are stored before the service starts, since delivery goes through them; a
    // later start overwrites both.
    queue_ = &queue;
    handler_ = std::move(handler);
    motionService().startActivityUpdates(*this);
}

void MotionActivityManager::stopActivityUpdates() {
    motionService().stopActivityUpdates(*this);
}

void MotionActivityManager::queryActivity(TimePoint from, TimePoint to, OperationQueue& queue,
                                          QueryHandler handler) {
    motionService().queryActivity(*this, from, to, &queue, std::move(handler));
}

bool MotionActivityManager::isLive() const {
    return motionService().isLive(id_);
}

}  // namespace quorvel::platform
