// The activity uploader's one upload at a time across launches: a flag left closed by a killed
// launch holds nothing back in the next, while an upload this process still awaits holds the next
// as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "motion/PushMotionActivity.h"
#include "support/ActivityChangesTest.h"
#include "support/BackendFixture.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

const std::string kMotionUrl = kModules + "/" + kDeviceId + "/motion-activities";

class ActivityUploadTest : public ActivityChangesTest<FakeBackendTest> {
protected:
    void SetUp() override {
        ActivityChangesTest::SetUp();
        registerDevice();
        answerTokenRequests();
    }

    static PushMotionActivity& push() { return PushMotionActivity::shared(); }
    /// The motion-activity resource echoes what it receives, after `delay`.
    void backendEchoes(platform::Duration delay = {}) {
        fake->on(HttpMethod::Post, kMotionUrl, [delay](const auto& r) {
            return FakeReply::json(201, {{"items", json::parse(r.body)["items"]}}).after(delay);
        });
    }
    /// The start times of the changes each upload carried, in order.
    json uploaded() const {
        json uploads = json::array();
        for (const auto& r : fake->requestsMatching(HttpMethod::Post, kMotionUrl)) {
            const json body = json::parse(r.body);
            json starts = json::array();
            for (const auto& item : body["items"]) {
                starts.push_back(item["startedAt"]);
            }
            uploads.push_back(starts);
        }
        return uploads;
    }
};

TEST_F(ActivityUploadTest, AnUploadLeftOpenByAKilledLaunchHoldsNoChangeOfTheNext) {
    // The launch is killed with its upload at the backend and the answer still to come (it comes
    // 30 s late); the next launch, a minute later, sends at its first change, as it would once the
    // upload were 1,800 s old.
    const ChildRun killed = runInChild([this] {
        backendEchoes(std::chrono::seconds(30));
        accepted(3600);
        push().pushMotionActivity(change(QVMotionType::walking, 10));
        settle();
        ASSERT_EQ(uploaded(), json::array({json::array({wire(10)})}));
        // The upload this process awaits holds the next change back.
        push().pushMotionActivity(change(QVMotionType::running, 70));
        settle();
        ASSERT_EQ(uploaded().size(), 1u);
        platform::MainLoop::main().runFor(std::chrono::seconds(5));
        ::kill(::getpid(), SIGKILL);
    });
    ASSERT_EQ(killed.signal, SIGKILL) << killed.failures;
    auto& store = PersistentManager::shared();
    ASSERT_TRUE(store.containsBooleanKey(push().keySemaphor));
    ASSERT_FALSE(store.readBool(push().keySemaphor)) << "the killed launch left its upload open";
    const auto closedAt = store.readDate(push().keyDateSemaphor);
    ASSERT_TRUE(closedAt);

    const json next = runInChildFor<json>([&] {
        platform::Clock::advanceTo(*closedAt + std::chrono::seconds(60));
        backendEchoes();
        push().pushMotionActivity(change(QVMotionType::cycling, 200));
        settle();
        return json{{"uploaded", uploaded()},
                    {"queued", push().queue().size()},
                    {"free", store.readBool(push().keySemaphor)}};
    });
    EXPECT_EQ(next["uploaded"], json::array({json::array({wire(10), wire(70), wire(200)})}))
        << next.dump();
    EXPECT_EQ(next["queued"], 0);
    EXPECT_EQ(next["free"], true);
}

}  // namespace
