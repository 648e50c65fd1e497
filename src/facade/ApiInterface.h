#pragma once
// Carries the host's on-demand queries from Core to the host services: the location history and
// the registration of the device to groups. Core makes a fresh one for each call.
#include <memory>
#include <string>

#include "platform/clock/Clock.h"
#include "transport/QVSort.h"

namespace quorvel {

class QVLocationHistoryReceiver;

class ApiInterface {
public:
    /// Starts one history query; it keeps itself alive until it has answered the receiver.
    void getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                            std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver);
    void registerToGroupsWithName(const std::string& name);
    void registerToGroupWithId(const std::string& id);
};

}  // namespace quorvel
