// The location-history query on the fake transport: scripted backend pages merged with the
// positions still waiting for upload, compared with an oracle; and every way a query fails, each
// answered exactly once.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "HostServicesFixture.h"
#include "host_services/LocationHistoryRequest.h"
#include "support/HistoryReceiver.h"
#include "visits/LocationUploaderEngine.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

const std::string kHistoryDevice = "device-h-1";
// The trailing * lets the pattern cover the query string that carries limit and offset.
const std::string kPages = kPublicApi + "/v1/devices/" + kHistoryDevice + "/positions*";

using Receiver = HistoryReceiver;

/// What the host should get for one location: time, latitude, accuracy (-2 for none), duration.
struct Expected {
    platform::TimePoint time;
    double lat;
    double accuracy;
    double duration;
    bool operator==(const Expected&) const = default;
};

class HistoryTest : public HostServicesTest {
protected:
    void SetUp() override {
        HostServicesTest::SetUp();
        storeRegistration("client-h", "secret-h", kHistoryDevice);
        answerTokenRequests();
    }

    // The item is confirmed confirmedAfter minutes after its time, so the default gives a duration
    // of 120 s. A negative value confirms it before its time. With no accuracy, the key is left
    // out entirely.
    static json item(int minuteOf, double lat, std::optional<double> accuracy = 8.0,
                     int confirmedAfter = 2) {
        json i = {{"timestamp", wire(minute(minuteOf))},
                  {"confirmedAt", wire(minute(minuteOf + confirmedAfter))},
                  {"lat", lat},
                  {"lng", 9.0},
                  {"motionActivity", "walking"}};
        if (accuracy) {
            i["accuracy"] = *accuracy;
        }
        return i;
    }
    /// `items` must be an array: with one element in braces, compilers differ on whether `{x}` is
    /// x itself or an array of it, so callers write json::array({x}).
    static json page(json items, bool hasMore) {
        return {{"items", std::move(items)}, {"paging", {{"hasMore", hasMore}}}};
    }
    /// Answers the page asked for by its offset from `pages` (offset / 100).
    void scriptPages(std::vector<json> pages) {
        fake->on(HttpMethod::Get, kPages, [pages](const platform::TransportRequest& r) {
            auto at = r.url.find("offset=");
            const std::size_t offset = std::stoul(r.url.substr(at + 7));
            const std::size_t index = offset / 100;
            return index < pages.size() ? FakeReply::json(200, pages[index])
                                        : FakeReply::json(200, page(json::array(), true));
        });
    }
    // The request starts and the loop settles before the receiver is returned, so every answer it
    // will ever get is already counted.
    std::shared_ptr<Receiver> ask(platform::TimePoint from, platform::TimePoint to, QVSort sort) {
        auto receiver = std::make_shared<Receiver>();
        std::make_shared<LocationHistoryRequest>(from, to, sort, receiver)->start();
        settle();
        return receiver;
    }
    static std::vector<Expected> got(const Receiver& receiver) {
        std::vector<Expected> out;
        for (const auto& l : receiver.received) {
            out.push_back(
                {l->time(), l->latitude(), l->accuracy().value_or(-2.0), l->visitDuration()});
        }
        return out;
    }
};

TEST_F(HistoryTest, PagesMergedWithTheWaitingPositionsMatchTheOracle) {
    // Waiting for upload: on both sides of the period, on its ends, inside, on a backend time
    // with other coordinates, without accuracy. (The upload queue itself keeps
    // only records with a readable time, in order.)
    const platform::TimePoint from = minute(100) + std::chrono::milliseconds(400);
    const platform::TimePoint to = minute(400);
    // Confirmed 30 s after its time, so each of these waiting positions expects a duration of 30.
    auto waiting = [](int m, double lat) {
        json values = {{"timestamp", wire(minute(m))},
                       {"confirmedAt", wire(minute(m) + std::chrono::seconds(30))},
                       {"lat", lat},
                       {"lng", 9.0},
                       {"accuracy", 20.0},
                       {"motionActivity", "still"}};
        // Stored in the text that PositionModel itself writes, so the upload queue reads it back
        // as its own.
        return *PositionModel::fromJson(values).serializeJson();
    };
    // Confirmed at its own time and without accuracy, so it expects duration 0 and accuracy -2.
    json noAccuracy = {{"timestamp", wire(minute(350))},
                       {"confirmedAt", wire(minute(350))},
                       {"lat", 7.4},
                       {"lng", 9.0}};
    const std::vector<std::string> stored = {
        waiting(99, 7.0),   // before
        waiting(100, 7.1),  // the whole second just before a start with a fraction
        waiting(101, 7.2),  // inside
        waiting(150, 7.3),  // the time of a backend item
        *PositionModel::fromJson(noAccuracy).serializeJson(),
        waiting(360, 7.5),
        waiting(400, 7.7),  // the end
        waiting(450, 7.8),  // after
    };
    // Reading the stored list back through the uploader gives the queue texts the oracle uses. All
    // eight must survive.
    PersistentManager::shared().storeListString(LocationUploaderEngine::keyPositionQueue, stored);
    std::vector<std::string> queue;
    for (const auto& position : LocationUploaderEngine::shared().getInternalQueue()) {
        queue.push_back(*position.serializeJson());
    }
    ASSERT_EQ(queue.size(), stored.size());

    // Backend: a full page, an empty page that says more, a short last page; items out of order,
    // not filtered by the period, one without accuracy, one confirmed before its time.
    json first = json::array();
    // A full page of 100 items, minutes 300 down to 201 with latitudes 1 to 100, so the backend
    // order is the reverse of ascending.
    for (int i = 0; i < 100; ++i) {
        first.push_back(item(300 - i, 1.0 + i));
    }
    // Item 150 shares its time with a waiting position, which is then dropped. Item 20 lies
    // outside the period but is still expected. Item 500 is confirmed three minutes early, so its
    // duration is clamped to 0.
    json last = json::array({item(150, 2.0), item(20, 3.0, std::nullopt), item(500, 4.0, 5.0, -3)});
    // A backend that writes its times with milliseconds or at an offset names the same seconds:
    // its item at 150 is still the waiting position of that time.
    json written = last;
    // The same instant written with a millisecond field. confirmedAt is minute 152 written as
    // local time at +02:00, and the oracle reads it with the same backendDateFromString.
    written[0]["timestamp"] = written[0]["timestamp"].get<std::string>().substr(0, 19) + ".000Z";
    written[0]["confirmedAt"] =
        wire(minute(152) + std::chrono::hours(2)).substr(0, 19) + ".999+02:00";
    // Minute 20 written as local time half an hour behind UTC.
    written[1]["timestamp"] = wire(minute(20) - std::chrono::minutes(30)).substr(0, 19) + "-0030";

    struct Case {
        const char* name;
        std::vector<json> pages;
        std::size_t requests;
    };
    // requests is how many pages each case must fetch. An empty page that says there is more does
    // not end the query, so the second case needs three.
    const Case cases[] = {
        {"one empty page", {page(json::array(), false)}, 1},
        {"full, empty, short",
         {page(first, true), page(json::array(), true), page(last, false)},
         3},
        {"times with milliseconds and offsets", {page(written, false)}, 1},
    };
    for (const auto& c : cases) {
        for (QVSort sort : {QVSort::byTimeAscending, QVSort::byTimeDescending}) {
            SCOPED_TRACE(std::string(c.name) +
                         (sort == QVSort::byTimeAscending ? " asc" : " desc"));
            fake->clearRequests();
            scriptPages(c.pages);
            auto receiver = ask(from, to, sort);
            // The query must answer exactly once, and without an error.
            ASSERT_EQ(receiver->answers, 1);
            ASSERT_EQ(receiver->errors, 0);

            // The oracle.
            std::vector<Expected> expected;
            // Every backend item is expected whatever its time. Its duration is confirmation minus
            // time, clamped at 0, and -2 marks a missing accuracy.
            for (const auto& p : c.pages) {
                for (const auto& i : p["items"]) {
                    const auto t = *QVDateFormatter::backendDateFromString(i["timestamp"]);
                    const auto confirmed =
                        *QVDateFormatter::backendDateFromString(i["confirmedAt"]);
                    expected.push_back({t, i["lat"].get<double>(), i.value("accuracy", -2.0),
                                        std::max(0.0, platform::Seconds(confirmed - t).count())});
                }
            }
            // A waiting position is added only if its timestamp reads as a date strictly inside
            // (from, to) and no backend item has the same time.
            for (const auto& text : queue) {
                const json values = json::parse(text);
                if (!values.contains("timestamp") || !values["timestamp"].is_string()) {
                    continue;
                }
                auto t = QVDateFormatter::dateUTCFromStringIfValid(values["timestamp"]);
                if (!t || !(*t > from && *t < to) ||
                    std::any_of(expected.begin(), expected.end(),
                                [&](const Expected& e) { return e.time == *t; })) {
                    continue;
                }
                // A missing or unreadable confirmation counts as confirmed at the time itself,
                // giving a duration of 0.
                auto confirmed = *t;
                if (values.contains("confirmedAt") && values["confirmedAt"].is_string()) {
                    confirmed = QVDateFormatter::dateUTCFromStringIfValid(values["confirmedAt"])
                                    .value_or(*t);
                }
                const bool measured = values.contains("accuracy") && values["accuracy"].is_number();
                expected.push_back({*t, values["lat"].get<double>(),
                                    measured ? values["accuracy"].get<double>() : -2.0,
                                    std::max(0.0, platform::Seconds(confirmed - *t).count())});
            }
            // stable_sort keeps backend items ahead of waiting positions when times are equal,
            // because the comparison below is by order.
            std::stable_sort(
                expected.begin(), expected.end(), [sort](const auto& a, const auto& b) {
                    return sort == QVSort::byTimeAscending ? a.time < b.time : a.time > b.time;
                });
            EXPECT_EQ(got(*receiver), expected);

            // The r-th request must ask for limit=100 at offset r * 100: 0, 100, 200.
            const auto requests = fake->requestsMatching(HttpMethod::Get, kPages);
            ASSERT_EQ(requests.size(), c.requests);
            for (std::size_t r = 0; r < requests.size(); ++r) {
                EXPECT_NE(requests[r].url.find("limit=100&offset=" + std::to_string(r * 100)),
                          std::string::npos)
                    << requests[r].url;
            }
        }
    }
}

TEST_F(HistoryTest, EveryFailureAnswersOnErrorOnceAndDeliversNothing) {
    struct Case {
        const char* name;
        std::vector<json> pages;  // empty: the reply below for every page
        FakeReply reply;
        const char* logged;
    };
    json badTime = item(5, 1.0);
    badTime["timestamp"] = "2026-13-40T99:00:00Z";
    json badConfirmed = item(5, 1.0);
    badConfirmed["confirmedAt"] = "soon";
    json textLat = item(5, 1.0);
    textLat["lat"] = "45.1";
    // Each case names a substring of the one line its failure must log. 201 fails just as 500
    // does. A missing reply reports status code 4000. An earlier valid item on the same page is
    // still not delivered.
    const Case cases[] = {
        {"server error",
         {},
         FakeReply::empty(500),
         "error requesting location history, status code: 500"},
        {"201",
         {},
         FakeReply::json(201, page(json::array(), false)),
         "error requesting location history, status code: 201"},
        {"no reply",
         {},
         FakeReply::noReply(),
         "error requesting location history, status code: 4000"},
        {"not an object", {}, FakeReply::json(200, json::array()), "ERROR - locHistoryReq - "},
        {"no items",
         {},
         FakeReply::json(200, {{"paging", {{"hasMore", false}}}}),
         "items not found"},
        {"text latitude", {page({item(1, 1.0), textLat}, false)}, {}, "lat not found"},
        {"unreadable time", {page(json::array({badTime}), false)}, {}, "time not found"},
        {"unreadable confirmation",
         {page(json::array({badConfirmed}), false)},
         {},
         "confirmedAt not found"},
        {"no paging", {}, FakeReply::json(200, {{"items", json::array()}}), "paging not found"},
        {"hasMore text",
         {},
         FakeReply::json(200, {{"items", json::array()}, {"paging", {{"hasMore", "no"}}}}),
         "hashMore not found"},
        {"second page fails",
         {page(json::array({item(1, 1.0)}), true)},
         {},
         "error requesting location history, status code: 4000"},
        {"more for ever",
         {page(json::array({item(1, 1.0)}), true)},
         {},
         "locHistoryReq - too many pages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearRequests();
        const std::string name = c.name;
        // Cases with no pages get the same reply for every request. The second-page case answers
        // only the request carrying "offset=0&" and leaves every later one unanswered. The rest
        // run through scriptPages.
        if (c.pages.empty()) {
            fake->on(HttpMethod::Get, kPages, c.reply);
        } else if (name == "second page fails") {
            auto pages = c.pages;
            fake->on(HttpMethod::Get, kPages, [pages](const platform::TransportRequest& r) {
                return r.url.find("offset=0&") != std::string::npos ? FakeReply::json(200, pages[0])
                                                                    : FakeReply::noReply();
            });
        } else {
            scriptPages(c.pages);  // past the script: empty pages that say there is more
        }
        // Counted before the query, since console lines from earlier cases remain.
        const std::size_t before = consoleLinesContaining(c.logged);
        auto receiver = ask(minute(0), minute(100), QVSort::byTimeAscending);
        // Exactly one answer, and it is an error. No location is delivered, even when items were
        // read before the failure.
        EXPECT_EQ(receiver->answers, 1);
        EXPECT_EQ(receiver->errors, 1);
        EXPECT_TRUE(receiver->received.empty());
        EXPECT_EQ(consoleLinesContaining(c.logged), before + 1);
        if (name == "more for ever") {
            // The endless case stops after exactly MAX_PAGES page requests.
            EXPECT_EQ(fake->requestsMatching(HttpMethod::Get, kPages).size(),
                      static_cast<std::size_t>(LocationHistoryRequest::MAX_PAGES));
        }
    }
}

// With no device id, onError arrives during start() itself, before the loop runs. Settling adds no
// second answer, and no request is sent.
TEST_F(HistoryTest, AnUnregisteredDeviceHearsOnErrorBeforeTheCallReturns) {
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
    auto receiver = std::make_shared<Receiver>();
    std::make_shared<LocationHistoryRequest>(minute(0), minute(1), QVSort::byTimeAscending,
                                             receiver)
        ->start();
    EXPECT_EQ(receiver->answers, 1);
    EXPECT_EQ(receiver->errors, 1);
    settle();
    EXPECT_EQ(receiver->answers, 1);
    EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
