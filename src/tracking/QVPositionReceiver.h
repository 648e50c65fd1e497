#pragma once
// The host protocol of a one-shot position request: the host hands an object of its own to
// Quorvel::getPosition, and that very object is answered once, with the platform location or an
// error (domain "Quorvel.ErrorPosition", code 1).
#include "platform/location/Location.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class QVPositionReceiver : public virtual platform::Object {
public:
    virtual void onPositionListened(const platform::Location& location) = 0;
    virtual void onError(const platform::Error& error) = 0;
};

}  // namespace quorvel
