// The host services against the backend emulator: positions forwarded to the host's own endpoint,
// the paged location history and the group membership.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "facade/FlowManager.h"
#include "host_services/ForwarderLocation.h"
#include "host_services/GroupsManager.h"
#include "host_services/LocationHistoryRequest.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/HistoryReceiver.h"
#include "transport/CustomEndpoint.h"
#include "visits/LocationUploaderEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

class HostServicesTest : public FrameworkBackendTest {
protected:
    // Every test time is counted in whole minutes from defaultStartTime(), so minute(0) is the
    // start itself and minute(3) is three minutes later.
    static platform::TimePoint minute(int m) {
        return defaultStartTime() + std::chrono::minutes(m);
    }
    // Position m sits at minute(m) with latitude 45.0 + 0.001 * m, so the tests tell positions
    // apart by latitude: 45.0 is position 0 and 45.001 is position 1.
    static std::shared_ptr<PositionModel> delivered(int m) {
        return std::make_shared<PositionModel>(
            positionAt(QVDateFormatter::stringFromDate(minute(m)), 45.0 + 0.001 * m));
    }
    /// Forwarding on, to the emulator's host endpoint with one header field and one parameter.
    void useHostEndpoint() {
        // The endpoint is built here, and forwarding is switched on right after it is set.
        auto endpoint = std::make_shared<CustomEndpoint>();
        endpoint->setUrl(backend.hostEndpointUrl());
        endpoint->setHeaders(CustomEndpoint::StringMap{{"X-Host-Key", "k-1"}});
        endpoint->setQueryStringParameters(CustomEndpoint::StringMap{{"source", "quorvel"}});
        // This custom data is what the first test expects back as the "custom" field of each
        // forwarded item.
        endpoint->setCustomData(json{{"trip", 7}});
        ForwarderLocation::sharedInstance().setEndpointObject(endpoint);
        ForwarderLocation::sharedInstance().setEnabled(true);
        // The emulated endpoint is told to require the same header value that the endpoint object
        // sends.
        backend.requireHostHeader("X-Host-Key", "k-1");
    }
    // Counts items, not batches. A batch that was put back and then sent together with a newer
    // position adds two items in one request.
    std::size_t forwardedItems() const {
        std::size_t items = 0;
        for (const auto& batch : backend.forwardedBatches()) {
            items += batch.items.size();
        }
        return items;
    }
    /// The sends the host endpoint received, once the last of them has been answered (the send
    /// flag is down again); 0 while one is open.
    std::size_t answeredSends() const {
        // While the forwarding semaphore is raised, a send is still open. Returning 0 then keeps a
        // runUntil waiting until the answer has come and the flag is down.
        if (PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS) == true) {
            return 0;
        }
        return emulator.requestsTo("POST", BackendContract::kHostEndpointPath).size();
    }
};

TEST_F(HostServicesTest, DeliveredPositionsReachTheHostEndpointWithItsOwnHeadersOnly) {
    registerDevice();
    useHostEndpoint();
    // Each position enters through FlowManager with the same source label.
    FlowManager::pushLocation(delivered(0), "New Visit Engine");
    FlowManager::pushLocation(delivered(1), "New Visit Engine");  // waits for the first send
    EXPECT_EQ(storedForwardQueue().size(), 2u)
        << "the open send's batch stays stored until its answer";
    // Wait until both positions have arrived. Because the second one waited, they arrive as two
    // separate sends.
    ASSERT_TRUE(runUntil([this] { return forwardedItems() == 2; }));

    const auto batches = backend.forwardedBatches();
    ASSERT_EQ(batches.size(), 2u);
    for (const auto& batch : batches) {
        // The endpoint gets its own header field only. Neither the backend's Authorization header
        // nor the client app ID header is sent to it.
        EXPECT_EQ(batch.headers.count("X-Host-Key"), 1u);
        EXPECT_EQ(batch.headers.count("Authorization"), 0u);
        EXPECT_EQ(batch.headers.count("X-Quorvel-Client-App-ID"), 0u);
        EXPECT_EQ(batch.query.find("source")->second, "quorvel");
        ASSERT_EQ(batch.items.size(), 1u);
        // The deviceId is the one enrolled by registerDevice above.
        EXPECT_EQ(batch.items[0]["deviceId"], kDeviceId);
        EXPECT_EQ(batch.items[0]["custom"], (json{{"trip", 7}}));
    }
    EXPECT_EQ(batches[0].items[0]["location"]["latitude"], 45.0);
    EXPECT_EQ(batches[1].items[0]["location"]["latitude"], 45.001);
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
}

TEST_F(HostServicesTest, AServerErrorKeepsTheBatchForTheNextPositionAClientErrorDropsIt) {
    useHostEndpoint();
    // One 503 is injected. The assertions below show it answers only the first send, and the next
    // send goes through.
    emulator.injectFault("POST", BackendContract::kHostEndpointPath, Fault::withStatus(503));
    FlowManager::pushLocation(delivered(0), "New Visit Engine");
    ASSERT_TRUE(runUntil([this] { return answeredSends() == 1; }));
    EXPECT_EQ(storedForwardQueue().size(), 1u) << "put back, not sent again at once";
    EXPECT_EQ(emulator.requestsTo("POST", BackendContract::kHostEndpointPath).size(), 1u);

    // A new position triggers the send. The put-back position 0 travels with it in one batch,
    // oldest first: 45.0, then 45.001.
    FlowManager::pushLocation(delivered(1), "New Visit Engine");
    ASSERT_TRUE(runUntil([this] { return forwardedItems() == 2; }));
    EXPECT_EQ(backend.forwardedBatches()[0].items[0]["location"]["latitude"], 45.0);
    EXPECT_EQ(backend.forwardedBatches()[0].items[1]["location"]["latitude"], 45.001);
    EXPECT_TRUE(storedForwardQueue().empty());

    // A 422 is a client error, so the batch is dropped rather than kept. The queue is empty once
    // the third send has been answered.
    emulator.injectFault("POST", BackendContract::kHostEndpointPath, Fault::withStatus(422));
    FlowManager::pushLocation(delivered(2), "New Visit Engine");
    // Three answered sends in total: the 503, the accepted batch and the 422.
    ASSERT_TRUE(runUntil([this] { return answeredSends() == 3; }));
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(HostServicesTest, TheQueueKeepsThe300NewestAndAnEarlierProcesssSendHoldsNothingBack) {
    auto& store = PersistentManager::shared();
    std::vector<std::string> full;
    // The queue is filled directly with 300 serialized positions, latitudes 45.000 to 45.299.
    for (int i = 0; i < 300; ++i) {
        full.push_back(*delivered(i)->serializeJson());
    }
    store.storeListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED, full);
    // Left by a process that ended during its send: no answer can come for it any more.
    store.storeBool(Costants::SEMAPHOR_FORWADING_LOCATIONS, true);
    store.storeDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS,
                    platform::Clock::now() - platform::seconds(100));
    emulator.injectFault("POST", BackendContract::kHostEndpointPath, Fault::withStatus(503));
    useHostEndpoint();
    ForwarderLocation::sharedInstance().resumeForwarding();  // as a launch does; the endpoint fails
    // Runs for one second, so the resumed send can fail against the 503.
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(emulator.requestsTo("POST", BackendContract::kHostEndpointPath).size(), 1u);
    // This is the 301st position. The queue keeps the 300 newest, so full[0] (latitude 45.0) is
    // dropped and full[1] moves to the front.
    FlowManager::pushLocation(delivered(300), "New Visit Engine");
    // Checked right after the push, before any send has run.
    ASSERT_EQ(storedForwardQueue().size(), 300u);
    EXPECT_EQ(storedForwardQueue().front(), full[1]);
    ASSERT_TRUE(runUntil([this] { return forwardedItems() == 300; }));
    EXPECT_EQ(backend.forwardedBatches().size(), 1u) << "the whole queue in one request";
    // A first latitude of 45.001 confirms that position 0 was the one dropped.
    EXPECT_EQ(backend.forwardedBatches()[0].items[0]["location"]["latitude"], 45.001);
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(HostServicesTest, WithForwardingOffOrNoEndpointAPositionIsOnlyLogged) {
    // Pushed while no endpoint is set yet.
    FlowManager::pushLocation(delivered(0), "New Visit Engine");
    useHostEndpoint();
    // Now the endpoint is set but forwarding is off.
    ForwarderLocation::sharedInstance().setEnabled(false);
    FlowManager::pushLocation(delivered(1), "New Visit Engine");
    // Two seconds is enough for any send to have started. None does, the queue stays empty and the
    // flag is never raised.
    runUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
    EXPECT_TRUE(backend.forwardedBatches().empty());
}

using Receiver = HistoryReceiver;

TEST_F(HostServicesTest, TheHistoryIsReadPageByPageAndSorted) {
    registerDevice();
    json items = json::array();
    for (int i = 0; i < 230; ++i) {
        // 37 and 230 share no factor, so m takes each value 0 to 229 exactly once, in scrambled
        // order. For example, i = 1 gives 37 and i = 7 gives 259 % 230 = 29.
        const int m = (i * 37) % 230;  // stored out of order
        items.push_back({{"timestamp", QVDateFormatter::stringFromDate(minute(m))},
                         {"confirmedAt", QVDateFormatter::stringFromDate(minute(m + 1))},
                         {"lat", 45.0 + m * 0.001},
                         {"lng", 9.0},
                         {"motionActivity", "walking"},
                         {"accuracy", 10.0}});
    }
    backend.addPositions(kDeviceId, items);
    for (QVSort sort : {QVSort::byTimeAscending, QVSort::byTimeDescending}) {
        emulator.clearRequests();
        auto receiver = std::make_shared<Receiver>();
        std::make_shared<LocationHistoryRequest>(minute(0), minute(300), sort, receiver)->start();
        ASSERT_TRUE(runUntil([&] { return receiver->answers > 0; }));
        ASSERT_EQ(receiver->errors, 0);
        ASSERT_EQ(receiver->received.size(), 230u);
        // 230 items at a limit of 100 take three pages, at offsets 0, 100 and 200. The last page
        // holds 30.
        const auto pages = emulator.requestsTo("GET", BackendContract::kDevicesPath + "/.*");
        ASSERT_EQ(pages.size(), 3u);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            EXPECT_EQ(pages[p].param("offset"), std::to_string(p * 100));
            EXPECT_EQ(pages[p].param("limit"), "100");
        }
        const bool ascending = sort == QVSort::byTimeAscending;
        // Both orders span minute(0) to minute(229), whatever order the items were stored in.
        EXPECT_EQ(receiver->received.front()->time(), ascending ? minute(0) : minute(229));
        EXPECT_EQ(receiver->received.back()->time(), ascending ? minute(229) : minute(0));
        EXPECT_EQ(receiver->received.front()->visitDuration(), 60.0);
    }
}

TEST_F(HostServicesTest, TheHistoryMergesPositionsStillWaitingAndGivesUpOnEndlessPaging) {
    registerDevice();
    // At the backend: a full page and a short last one.
    json items = json::array();
    for (int m = 10; m < 160; ++m) {
        items.push_back({{"timestamp", QVDateFormatter::stringFromDate(minute(m))},
                         {"confirmedAt", QVDateFormatter::stringFromDate(minute(m))},
                         {"lat", 45.0},
                         {"lng", 9.0},
                         {"motionActivity", "walking"},
                         {"accuracy", 10.0}});
    }
    backend.addPositions(kDeviceId, items);
    // Still waiting for upload (the backend refuses them for now): before the period, on a
    // backend time, inside, after the period.
    emulator.injectFault("POST", BackendContract::kModulesPath + "/.*/positions",
                         Fault::withStatus(503), 1000);
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    std::vector<std::shared_ptr<PositionModel>> waiting;
    // The waiting positions have latitudes 7.05, 7.5, 9.0 and 11.0. Against the period minute(8)
    // to minute(300), minute 5 is before it, minute 400 is after it, and minute 50 repeats a
    // backend time. Only minute 200 is added, so 150 + 1 = 151.
    for (const int m : {5, 50, 200, 400}) {
        waiting.push_back(std::make_shared<PositionModel>(
            positionAt(QVDateFormatter::stringFromDate(minute(m)), 7.0 + 0.01 * m)));
    }
    LocationUploaderEngine::shared().newPositionsArrived(waiting, "test");
    runUntil([] { return false; }, std::chrono::seconds(1));
    // Uploads are refused, so all four positions are still in the uploader's queue when the
    // history is read.
    ASSERT_EQ(LocationUploaderEngine::shared().getInternalQueue().size(), 4u);

    auto receiver = std::make_shared<Receiver>();
    std::make_shared<LocationHistoryRequest>(minute(8), minute(300), QVSort::byTimeDescending,
                                             receiver)
        ->start();
    ASSERT_TRUE(runUntil([&] { return receiver->answers > 0; }));
    ASSERT_EQ(receiver->errors, 0);
    ASSERT_EQ(receiver->received.size(), 151u) << "150 from the backend and 1 still waiting";
    EXPECT_EQ(receiver->received.front()->time(), minute(200));
    // The newest item is the waiting position at minute 200, and 7.0 + 0.01 * 200 gives 9.0.
    EXPECT_DOUBLE_EQ(receiver->received.front()->latitude(), 9.0);
    EXPECT_EQ(receiver->received.back()->time(), minute(10));
    // Times must strictly decrease, so minute 50, held both at the backend and in the waiting
    // queue, appears once.
    for (std::size_t i = 1; i < receiver->received.size(); ++i) {
        ASSERT_GT(receiver->received[i - 1]->time(), receiver->received[i]->time())
            << "sorted, no time twice";
    }
    EXPECT_EQ(emulator.requestsTo("GET", BackendContract::kDevicesPath + "/.*").size(), 2u);

    // A backend that always says there is more: one onError after the page cap.
    emulator.clearRequests();
    // Each page holds one item and claims there is more.
    const json more = {{"items", json::array({items[0]})}, {"paging", {{"hasMore", true}}}};
    emulator.injectFault("GET", BackendContract::kDevicesPath + "/.*",
                         Fault::withStatus(200, more.dump()),
                         static_cast<int>(LocationHistoryRequest::MAX_PAGES) + 5);
    auto endless = std::make_shared<Receiver>();
    std::make_shared<LocationHistoryRequest>(minute(8), minute(300), QVSort::byTimeAscending,
                                             endless)
        ->start();
    ASSERT_TRUE(runUntil([&] { return endless->answers > 0; }, std::chrono::minutes(30)));
    // Two extra seconds let a second answer show up if one were sent.
    runUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(endless->answers, 1);
    EXPECT_EQ(endless->errors, 1);
    // Exactly MAX_PAGES requests go out; the request stops at the cap without asking for another
    // page.
    EXPECT_EQ(emulator.requestsTo("GET", BackendContract::kDevicesPath + "/.*").size(),
              static_cast<std::size_t>(LocationHistoryRequest::MAX_PAGES));
    // Removes the faults no request used.
    emulator.clearFaults();
}

TEST_F(HostServicesTest, AFailedHistoryPageAnswersOnErrorOnce) {
    auto ask = [] {
        auto receiver = std::make_shared<Receiver>();
        std::make_shared<LocationHistoryRequest>(minute(0), minute(10), QVSort::byTimeAscending,
                                                 receiver)
            ->start();
        // After the first answer the helper waits two more seconds, so a second callback would be
        // counted.
        runUntil([&] { return receiver->answers > 0; });
        runUntil([] { return false; }, std::chrono::seconds(2));
        return receiver;
    };
    // Asked before registerDevice, the request ends in a single onError.
    auto unregistered = ask();
    EXPECT_EQ(unregistered->answers, 1);
    EXPECT_EQ(unregistered->errors, 1);

    registerDevice();
    emulator.injectFault("GET", BackendContract::kDevicesPath + "/.*", Fault::withStatus(500));
    auto failed = ask();
    EXPECT_EQ(failed->answers, 1);
    EXPECT_EQ(failed->errors, 1);

    // A 200 with a body that is not valid JSON also ends in a single onError.
    emulator.injectFault("GET", BackendContract::kDevicesPath + "/.*", Fault::malformedJson(200));
    auto broken = ask();
    EXPECT_EQ(broken->answers, 1);
    EXPECT_EQ(broken->errors, 1);
}

TEST_F(HostServicesTest, AGroupNameRegistersTheDeviceToEveryGroupOfThatName) {
    registerDevice();
    // Three groups share the name "Field team". At two per page the lookup takes two pages: the
    // first without an offset, the second at offset 2.
    backend.setGroupPageSize(2);
    for (const char* id : {"g-1", "g-2", "g-3"}) {
        backend.addGroup({{"id", id}, {"name", "Field team"}, {"labels", json::array()}});
    }
    backend.addGroup({{"id", "g-9"}, {"name", "Office"}, {"labels", json::array()}});
    GroupsManager::shared().registerToGroupsWithName("Field team");
    ASSERT_TRUE(runUntil([this] { return backend.groupsOf(kDeviceId).size() == 3; }));
    runUntil([] { return false; }, std::chrono::seconds(2));  // every answer arrives
    auto joined = backend.groupsOf(kDeviceId);
    std::sort(joined.begin(), joined.end());  // the registrations go out side by side
    EXPECT_EQ(joined, (std::vector<std::string>{"g-1", "g-2", "g-3"}));
    const auto lookups = emulator.requestsTo("GET", BackendContract::kGroupsPath);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_FALSE(lookups[0].param("offset"));
    EXPECT_EQ(lookups[1].param("offset"), "2");

    // A name full of URL characters is looked up as one value, and finds exactly its group.
    const std::string odd = "R&D / #1? x=y";
    backend.addGroup({{"id", "g-odd"}, {"name", odd}, {"labels", json::array()}});
    // The group named "R" would be found by a lookup that sent only the part of the name before
    // '&'. Only g-odd is joined.
    backend.addGroup({{"id", "g-r"}, {"name", "R"}, {"labels", json::array()}});
    emulator.clearRequests();
    GroupsManager::shared().registerToGroupsWithName(odd);
    ASSERT_TRUE(runUntil([this] { return backend.groupsOf(kDeviceId).size() == 4; }));
    runUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(backend.groupsOf(kDeviceId).back(), "g-odd");
    const auto oddLookups = emulator.requestsTo("GET", BackendContract::kGroupsPath);
    ASSERT_EQ(oddLookups.size(), 1u);
    EXPECT_EQ(oddLookups[0].param("name"), odd);
    // The single page needs no offset, so name is the only query parameter.
    EXPECT_EQ(oddLookups[0].params.size(), 1u);

    GroupsManager::shared().registerToGroupWithId("g-9");
    // g-9 joins and g-unknown joins nothing, bringing the count from 4 to 5.
    GroupsManager::shared().registerToGroupWithId("g-unknown");
    ASSERT_TRUE(runUntil([this] { return backend.groupsOf(kDeviceId).size() == 5; }));
    runUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(backend.groupsOf(kDeviceId).back(), "g-9");
    EXPECT_EQ(backend.groupsOf(kDeviceId).size(), 5u) << "an unknown group joins nothing";
}

}  // namespace
