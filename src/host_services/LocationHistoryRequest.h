#pragma once
// One paged location-history query. It asks the backend for the device's positions between two
// dates, 100 a page, following "paging"."hasMore"; every item becomes a QVLocation, and once the
// last page has come the receiver hears onSuccess with all of them sorted by time (ascending or
// descending as asked). Any failure (not registered, no reply, a status other than 200, a page or
// an item of the wrong shape) ends the query with one onError. Once started the request keeps
// itself alive through its pending page until it has answered its receiver.
//
// stand-in until the owning subsystem lands: the positions still waiting for upload on the device
// are not merged into the answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "storage/QVSort.h"

namespace quorvel {

class QVLocation;
class QVLocationHistoryReceiver;

class LocationHistoryRequest : public std::enable_shared_from_this<LocationHistoryRequest> {
public:
    LocationHistoryRequest(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                           std::shared_ptr<QVLocationHistoryReceiver> callback);
    /// The instance must be owned by a std::shared_ptr.
    void start();

private:
    void makeCall();
    void callbackServerResponse(const std::optional<nlohmann::json>& reply, std::int64_t status);
    /// Logs `message` on the error channel and answers onError.
    void fail(const std::string& message);
    void successRequestLocations();

    platform::TimePoint from;
    platform::TimePoint to;
    QVSort sort;
    std::shared_ptr<QVLocationHistoryReceiver> delegate;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
    std::vector<std::shared_ptr<QVLocation>> partialResponse;
};

}  // namespace quorvel
