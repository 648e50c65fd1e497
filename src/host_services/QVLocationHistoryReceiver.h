#pragma once
// The host protocol of a location-history query's receiver: the host hands an object of its own
// with each query, and that object hears at most once: onSuccess with the locations (possibly
// none) or onError.
#include <memory>
#include <vector>

#include "platform/runtime/Object.h"
#include "positions/QVLocation.h"

namespace quorvel {

class QVLocationHistoryReceiver : public virtual platform::Object {
public:
    virtual void onSuccess(const std::vector<std::shared_ptr<QVLocation>>& locations) = 0;
    virtual void onError() = 0;
};

}  // namespace quorvel
