// Activity changes against the backend emulator over real HTTPS: what the motion-activity
// resource receives, the echo that empties the queue, and the failures that keep it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/LocationDescription.h"
#include "diagnostics/QVDateFormatter.h"
#include "motion/MotionActivityManager.h"
#include "motion/PushMotionActivity.h"
#include "motion/QVActivityDelegate.h"
#include "motion/TriggeringActivity.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Geo.h"
#include "support/ActivityChangesTest.h"
#include "support/BackendFixture.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

// The POST endpoint for the fixture's device's motion activities; uploads() counts requests to
// exactly this path, so it must match what the upload uses.
const std::string kMotionPath = "/v2/modules/" + kDeviceId + "/motion-activities";

// Shared by every test in this file: DriveWatcher appends to it and only the walk-and-drive test
// reads it.
std::vector<std::shared_ptr<QVMotionActivity>> startedHeard;

// Keeps only the started activity of each change; the second argument is ignored.
class DriveWatcher : public QVActivityDelegate {
public:
    void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity> started,
                                      std::shared_ptr<QVMotionActivity>) override {
        startedHeard.push_back(started);
    }
};
// Registered by name so that classOf<DriveWatcher>() can hand the class to TriggeringActivity in
// the walk-and-drive test.
QV_REGISTER_CLASS(DriveWatcher);

class MotionUploadTest : public ActivityChangesTest<EmulatedBackendTest> {
protected:
    PushMotionActivity& push = PushMotionActivity::shared();

    /// Turns the loop until no upload is in flight (none was ever sent, or the last completed).
    void settle() {
        // Stops as soon as the lock is free again or no upload date is held, whichever comes
        // first.
        EXPECT_TRUE(platform::MainLoop::main().runUntil(
            [this] { return push.semaphor() || !push.dateSemaphor(); }, std::chrono::hours(1)));
        // Then drains the tasks still on the loop, so the assertions that follow see what the
        // finished reply left behind.
        platform::MainLoop::main().runUntilIdle();
    }
    json received() const { return backend.motionActivities(kDeviceId); }
    // Counts every POST to kMotionPath since the emulator's requests were last cleared.
    std::size_t uploads() const { return emulator.requestsTo("POST", kMotionPath).size(); }
};

TEST_F(MotionUploadTest, TheHeadOfTheQueueIsSentAndWhatTheBackendEchoesLeavesIt) {
    registerDevice();
    accepted(3600);
    std::vector<std::shared_ptr<ActivityInfo>> earlier;
    // Thirty changes 60 s apart, from 0 s to 1740 s: even indices running, odd ones walking.
    for (int i = 0; i < 30; ++i) {
        earlier.push_back(change(i % 2 ? QVMotionType::walking : QVMotionType::running, i * 60));
    }
    push.setQueue(earlier);

    auto ma = change(QVMotionType::automotive, 1900);
    push.pushMotionActivity(ma);
    settle();
    ASSERT_EQ(uploads(), 1u);
    auto first = emulator.requestsTo("POST", kMotionPath)[0].json().at("items");
    // 31 changes were queued but the first request carries only 26 of them, indices 0 to 25,
    // oldest first.
    ASSERT_EQ(first.size(), 26u);
    EXPECT_EQ(first[0], earlier[0]->buildModelToPush());
    EXPECT_EQ(first[25].at("startedAt"), wire(25 * 60));
    // 31 queued minus the 26 the backend echoed leaves 5: earlier[26] to earlier[29], then the
    // automotive change.
    EXPECT_EQ(push.queue().size(), 5u);
    EXPECT_EQ(push.queue().back(), ma);

    // The next accepted position sends the rest, the newest marked last.
    push.pingLocationPushed(positionAt(wire(3700), 45.0));
    settle();
    ASSERT_EQ(uploads(), 2u);
    auto rest = emulator.requestsTo("POST", kMotionPath)[1].json().at("items");
    ASSERT_EQ(rest.size(), 5u);
    // Only the newest item of the batch carries isLast.
    EXPECT_EQ(rest[4], (json{{"startedAt", wire(1900)},
                             {"type", "automotive"},
                             {"confidence", 0.7},
                             {"isLast", true}}));
    EXPECT_TRUE(push.queue().empty());
    EXPECT_EQ(received().size(), 31u);
    // The persisted copy of the queue must be emptied as well, not just the one in memory.
    EXPECT_TRUE(PersistentManager::shared().readListString("PushMotionActivity.queue")->empty());
}

TEST_F(MotionUploadTest, FailedUploadsKeepTheQueueAndReleaseTheLock) {
    // Each case starts from an empty queue and no last activity and pushes one walking change, so
    // exactly one item is queued per case.
    const struct {
        const char* what;
        bool registered;
        std::optional<Fault> fault;
        std::size_t requests;
    } cases[] = {
        {"500", true, Fault::withStatus(500), 1},
        {"no reply", true, Fault::noReply(), 1},
        {"not registered: 4004, nothing sent", false, std::nullopt, 0},
        {"201 without an echo", true, Fault::withStatus(201, R"({"items":[]})"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the requests makes uploads() count only this case's requests.
        emulator.clearRequests();
        emulator.clearFaults();
        if (c.registered) {
            registerDevice();
        } else {
            // Blank registration values: no request is expected to leave, so requests is 0 for
            // this case.
            storeRegistration("", "", "");
        }
        if (c.fault) {
            emulator.injectFault("POST", kMotionPath, *c.fault);
        }
        push.setQueue({});
        push.setLast(nullptr);
        accepted(3600);
        push.pushMotionActivity(change(QVMotionType::walking, 100));
        settle();
        EXPECT_EQ(uploads(), c.requests);
        // Whatever the failure, the one change stays queued.
        EXPECT_EQ(push.queue().size(), 1u);
        // The lock must be free after each failure, or the next case and the resend below could
        // not send.
        EXPECT_TRUE(push.semaphor());
        EXPECT_TRUE(received().empty());
    }
    // Sent again with the next accepted position, and taken this time.
    registerDevice();
    emulator.clearFaults();
    // What the last case left queued, its one walking change, goes out now and is taken, so the
    // backend holds exactly one item.
    push.pingLocationPushed(positionAt(wire(3700), 45.0));
    settle();
    EXPECT_TRUE(push.queue().empty());
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MotionUploadTest, ChangesAlongAWalkAndADriveReachTheHostAndTheBackend) {
    registerDevice();
    // The registration lists walking and automotive, the two types the assertions below expect to
    // hear.
    TriggeringActivity().registerMotionType(*platform::classOf<DriveWatcher>(),
                                            {QVMotionType::walking, QVMotionType::automotive});
    // Motion is reported unavailable, leaving the fed positions as the manager's input.
    platform::DeviceSimulator::shared().settings().motionAvailable = false;
    auto& manager = MotionActivityManager::shared();
    double t = 0;
    double x = 0;
    // t and x are captured by reference, so each call carries on where the last stopped; each step
    // is 10 s, and x grows by speed × 10 metres after the fix is fed.
    auto travel = [&](double speed, double seconds) {
        for (double end = t + seconds; t < end; t += 10) {
            platform::Clock::advanceTo(at(t));
            auto p = std::make_shared<PositionModel>(PositionModel::fromJson(
                {{"timestamp", wire(t)},
                 {"lat", platform::geo::offset({45.0, 9.19}, x, 0).latitude},
                 {"lng", platform::geo::offset({45.0, 9.19}, x, 0).longitude},
                 {"accuracy", 10.0}}));
            // Settling after each fix lets any upload it started finish before the clock moves on.
            manager.assignMotionActivityTo(p, LocationDescription::LISTENER);
            settle();
            x += speed * 10;
        }
    };
    // The phases: 60 s still (6 fixes), 240 s at 1.5 m/s (24 fixes, 360 m), then 240 s at 8 m/s
    // (24 fixes, 1920 m).
    travel(0, 60);
    travel(1.5, 240);
    travel(8, 240);
    travel(8, 30);  // a few more accepted positions hand on what waits

    ASSERT_EQ(startedHeard.size(), 2u);
    EXPECT_EQ(startedHeard[0]->type(), QVMotionType::walking);
    EXPECT_EQ(startedHeard[1]->type(), QVMotionType::automotive);
    const json got = received();
    ASSERT_EQ(got.size(), 2u) << got.dump();
    EXPECT_EQ(got[0].at("type"), "walking");
    EXPECT_EQ(got[0].at("startedAt"),
              QVDateFormatter::stringFromDate(startedHeard[0]->startTime()));
    EXPECT_EQ(got[1].at("type"), "automotive");
    EXPECT_EQ(got[1].at("startedAt"),
              QVDateFormatter::stringFromDate(startedHeard[1]->startTime()));
    EXPECT_TRUE(push.queue().empty());
    // After the final fixes, nothing is left waiting to be sent.
    EXPECT_FALSE(push.wait());
}

}  // namespace
