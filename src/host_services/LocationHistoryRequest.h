#pragma once
// One paged location-history query. It asks the backend for the device's positions between two
// dates, 100 a page, following "paging"."hasMore"; every item becomes a QVLocation. Once the last
// page has come, the positions still waiting on the device for upload that lie strictly between
// the two dates and whose time no entry has yet are added, and the receiver hears onSuccess with
// all of them sorted by time (ascending or descending as asked). Any failure (not registered, no
// reply, a status other than 200, a page or an item of the wrong shape, a date that does not
// read, more than MAX_PAGES pages) ends the query with one onError, and the items read so far are
// not delivered. Once started the request keeps itself alive through its pending page until it
// has answered its receiver, exactly once.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "transport/QVSort.h"

namespace quorvel {

class QVLocation;
class PositionModel;
class QVLocationHistoryReceiver;

class LocationHistoryRequest : public std::enable_shared_from_this<LocationHistoryRequest> {
public:
    /// Pages one query reads at most (100 000 positions): a backend that never stops saying
    /// there is more ends the query with onError.
    static constexpr std::int64_t MAX_PAGES = 1000;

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
    /// The waiting position as the host receives it; nothing when its time does not read.
    std::shared_ptr<QVLocation> waitingLocation(const PositionModel& record) const;

    platform::TimePoint from;
    platform::TimePoint to;
    QVSort sort;
    std::shared_ptr<QVLocationHistoryReceiver> delegate;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
    std::vector<std::shared_ptr<QVLocation>> partialResponse;
    std::int64_t pages = 0;
    bool answered = false;
};

}  // namespace quorvel
