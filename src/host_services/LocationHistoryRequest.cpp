/*
 * Runs one paged location-history query. start calls makeCall, which asks ModuleRegisteredConn for
 * one page at the current offset and keeps the request alive in the callback.
 * callbackServerResponse validates the page item by item, turning each item into a QVLocation. It
 * then either asks for the next page or calls successRequestLocations, which merges the positions
 * still in LocationUploaderEngine's internal queue, sorts and answers. The answered flag and the
 * move of delegate let only one of fail and success reach the receiver, and both reach it through
 * platform::handOver with HandOff::Receiver.
 */
#include "host_services/LocationHistoryRequest.h"

#include <algorithm>

#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "host_services/QVLocationHistoryReceiver.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "transport/ModuleRegisteredConn.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel {

LocationHistoryRequest::LocationHistoryRequest(platform::TimePoint from, platform::TimePoint to,
                                               QVSort sort,
                                               std::shared_ptr<QVLocationHistoryReceiver> callback)
    : from(from), to(to), sort(sort), delegate(std::move(callback)) {}

void LocationHistoryRequest::start() {
    Log::logBehaviour("locHistoryReq - starting the call/s");
    makeCall();
}

void LocationHistoryRequest::makeCall() {
    // With limit 100, page k asks from offset (k-1)*100; on page 1000 (offset 99 900) the counter
    // reaches MAX_PAGES, so a hasMore of true then fails the query.
    ++pages;
    ModuleRegisteredConn::sharedInstance().getLocationHistory(
        from, to, sort, limit, offset,
        [self = shared_from_this()](std::optional<nlohmann::json> reply, std::int64_t status) {
            self->callbackServerResponse(reply, status);
        });
}

void LocationHistoryRequest::fail(const std::string& message) {
    Log::logErrors(message);
    // The message is logged even after an answer; only the first outcome reaches the receiver.
    if (answered) {
        return;
    }
    answered = true;
    if (auto receiver = std::move(delegate)) {
        platform::handOver(platform::HandOff::Receiver, [&] { receiver->onError(); });
    }
}

void LocationHistoryRequest::callbackServerResponse(const std::optional<nlohmann::json>& reply,
                                                    std::int64_t status) {
    Log::logBehaviour("locHistoryReq - callback loc history");
    if (status != CostantsApi::STATUS_CODE_200) {
        fail("error requesting location history, status code: " + std::to_string(status));
        return;
    }
    if (!reply || !reply->is_object()) {
        fail("locHistoryReq - ");
        return;
    }
    auto items = reply->find("items");
    // An empty items array is accepted and adds nothing.
    if (items == reply->end() || !items->is_array()) {
        fail("locHistoryReq - items not found");
        return;
    }
    for (const auto& item : *items) {
        // A non-object item, a missing key and an explicit null all give nullptr, so each fails
        // with the same "not found" message.
        auto member = [&item](const char* key) -> const nlohmann::json* {
            if (!item.is_object()) {
                return nullptr;
            }
            auto found = item.find(key);
            return found == item.end() || found->is_null() ? nullptr : &*found;
        };
        // Any JSON number passes, integers included; get<double> converts it.
        const nlohmann::json* lat = member("lat");
        if (!lat || !lat->is_number()) {
            fail("locHistoryReq - lat not found");
            return;
        }
        const nlohmann::json* lng = member("lng");
        if (!lng || !lng->is_number()) {
            fail("locHistoryReq - lng not found");
            return;
        }
        const nlohmann::json* activity = member("motionActivity");
        if (!activity || !activity->is_string()) {
            fail("locHistoryReq - motionActivity not found");
            return;
        }
        const nlohmann::json* time = member("timestamp");
        if (!time || !time->is_string()) {
            fail("locHistoryReq - time not found");
            return;
        }
        // A date that does not read is no date: standing in the current time would show the
        // host a position where none was. A backend time is read by its value (a fraction of a
        // second, an offset), at the wire's whole second.
        auto timeValue = QVDateFormatter::backendDateFromString(time->get<std::string>());
        if (!timeValue) {
            fail("locHistoryReq - time not found");
            return;
        }
        // Here confirmedAt is required, unlike in waitingLocation, where an unreadable or missing
        // one falls back to the timestamp.
        const nlohmann::json* confirmed = member("confirmedAt");
        if (!confirmed || !confirmed->is_string()) {
            fail("locHistoryReq - confirmedAt not found");
            return;
        }
        auto confirmedValue = QVDateFormatter::backendDateFromString(confirmed->get<std::string>());
        if (!confirmedValue) {
            fail("locHistoryReq - confirmedAt not found");
            return;
        }
        // accuracy is optional: absent, null or non-numeric gives an empty accuracy instead of a
        // failure.
        const nlohmann::json* accuracy = member("accuracy");
        partialResponse.push_back(std::make_shared<QVLocation>(
            lat->get<double>(), lng->get<double>(), *timeValue, activity->get<std::string>(),
            *confirmedValue,
            accuracy && accuracy->is_number() ? std::optional<double>(accuracy->get<double>())
                                              : std::nullopt));
    }
    auto paging = reply->find("paging");
    if (paging == reply->end() || !paging->is_object()) {
        fail("locHistoryReq - paging not found");
        return;
    }
    auto hasMore = paging->find("hasMore");
    // hasMore must be a JSON boolean; a string "true" or the number 1 fails the query.
    if (hasMore == paging->end() || !hasMore->is_boolean()) {
        fail("locHistoryReq - hashMore not found");
        return;
    }
    if (hasMore->get<bool>()) {
        if (pages >= MAX_PAGES) {
            fail("locHistoryReq - too many pages");
            return;
        }
        // The items read so far stay in partialResponse while the next page is asked for.
        offset += limit;
        makeCall();
        return;
    }
    successRequestLocations();
}

std::shared_ptr<QVLocation> LocationHistoryRequest::waitingLocation(
    const PositionModel& record) const {
    // A record whose time does not read would show up at the current time: it is left out.
    auto stamp = record.values().find("timestamp");
    if (stamp == record.values().end() || !stamp->is_string()) {
        return nullptr;
    }
    // Device records are read with dateUTCFromStringIfValid, not the backend reader; a time that
    // does not read drops the record.
    auto time = QVDateFormatter::dateUTCFromStringIfValid(stamp->get<std::string>());
    if (!time) {
        return nullptr;
    }
    platform::TimePoint confirmedAt = *time;
    auto confirmed = record.values().find("confirmedAt");
    if (confirmed != record.values().end() && confirmed->is_string()) {
        // An unreadable confirmedAt takes the position's own time instead of dropping the record.
        confirmedAt = QVDateFormatter::dateUTCFromStringIfValid(confirmed->get<std::string>())
                          .value_or(*time);
    }
    // No measured accuracy is no accuracy, as for the backend's items.
    auto accuracy = record.values().find("accuracy");
    std::optional<double> metres;
    if (accuracy != record.values().end() && accuracy->is_number()) {
        metres = accuracy->get<double>();
    }
    return std::make_shared<QVLocation>(record.getLat(), record.getLng(), *time,
                                        record.getMotionActivity(), confirmedAt, metres);
}

void LocationHistoryRequest::successRequestLocations() {
    // Runs only after the last page, so each waiting position is compared against the complete
    // backend result.
    for (const auto& record : LocationUploaderEngine::shared().getInternalQueue()) {
        auto location = waitingLocation(record);
        if (!location) {
            Log::logBehaviour("locHistoryReq - waiting position without a time left out");
            continue;
        }
        const platform::TimePoint time = location->time();
        // Duplicates are found by exact time equality only: a waiting position with the same
        // instant as any entry already present, from the backend or from the queue, is not added.
        const bool known = std::any_of(partialResponse.begin(), partialResponse.end(),
                                       [time](const auto& entry) { return entry->time() == time; });
        // The range is open, so a waiting position at exactly from or exactly to is left out.
        if (known || !(time > from && time < to)) {
            continue;
        }
        partialResponse.push_back(std::move(location));
    }
    const bool descending = sort == QVSort::byTimeDescending;
    // stable_sort keeps entries with equal times in the order they were appended.
    std::stable_sort(partialResponse.begin(), partialResponse.end(),
                     [descending](const auto& a, const auto& b) {
                         return descending ? a->time() > b->time() : a->time() < b->time();
                     });
    // Only the first outcome reaches the receiver; an earlier answer ends this call after the
    // sort.
    if (answered) {
        return;
    }
    answered = true;
    if (auto receiver = std::move(delegate)) {
        platform::handOver(platform::HandOff::Receiver,
                           [&] { receiver->onSuccess(partialResponse); });
    }
}

}  // namespace quorvel
