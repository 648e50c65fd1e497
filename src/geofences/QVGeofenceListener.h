#pragma once
// The host protocol of geofence listener classes: a host class registered by name
// (QV_REGISTER_CLASS) gets a fresh instance for each crossing of a geofence it was set for.
#include <memory>

#include "geofences/QVGeofence.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class QVGeofenceListener : public virtual platform::Object {
public:
    virtual void didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) = 0;
    virtual void didExitQVGeofence(std::shared_ptr<QVGeofence> geofence) = 0;
};

}  // namespace quorvel
