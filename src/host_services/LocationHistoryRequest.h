#pragma once
// One paged location-history query (pages of 100). Once started it keeps itself alive until it
// has answered its receiver.
//
// stand-in until the owning subsystem lands: no page is fetched; the receiver hears onError on a
// later loop turn.
#include <memory>

#include "platform/clock/Clock.h"
#include "storage/QVSort.h"

namespace quorvel {

class QVLocationHistoryReceiver;

class LocationHistoryRequest : public std::enable_shared_from_this<LocationHistoryRequest> {
public:
    LocationHistoryRequest(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                           std::shared_ptr<QVLocationHistoryReceiver> callback);
    void start();

private:
    platform::TimePoint from;
    platform::TimePoint to;
    QVSort sort;
    std::shared_ptr<QVLocationHistoryReceiver> delegate;
    int limit = 100;
    int offset = 0;
};

}  // namespace quorvel
