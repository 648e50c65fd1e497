#pragma once
// The host protocol of tracking listeners: a host class registered by name (QV_REGISTER_CLASS,
// argument-less constructor) and handed to Quorvel::setTrackingListenerWithListener gets a fresh
// instance for every delivered position, which hears the position once and is then released.
#include "platform/runtime/Object.h"
#include "positions/QVLocation.h"

namespace quorvel {

class QVTrackingListener : public virtual platform::Object {
public:
    virtual void onNewLocationUpdate(const QVLocation& location) = 0;
};

}  // namespace quorvel
