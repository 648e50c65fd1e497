// One reception of the visit engine as its neighbours see it: the order in which a release
// reaches the upload engine, the activity upload queue and the host; records whose times cannot
// be read; and the caller's record left as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "consents/ConsentsStatus.h"
#include "motion/PushMotionActivity.h"
#include "platform/app/Application.h"
#include "positions/ActivityInfo.h"
#include "unit/visits/VisitTestSupport.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel::test {
namespace {

/// What the host saw of its neighbours when it heard a release.
struct Seen {
    bool queuedForUpload;
    bool activityHandedOn;
};

std::vector<Seen>& seen() {
    static auto& all = recordOfEachTest<std::vector<Seen>>();
    return all;
}

class OrderProbe : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        bool queued = false;
        for (const auto& p : LocationUploaderEngine::shared().getInternalQueue()) {
            queued |=
                p.getDateFromTimestamp() == location.time() &&
                p.getConfirmedAt() == location.time() + platform::seconds(location.visitDuration());
        }
        seen().push_back({queued, !PushMotionActivity::shared().wait()});
    }
};
QV_REGISTER_CLASS(OrderProbe);

class ReceptionTest : public VisitTest {
protected:
    static std::size_t openTasks() {
        return platform::Application::shared().openBackgroundTaskCount();
    }
};

TEST_F(ReceptionTest, AReleaseReachesTheUploaderAndTheActivityQueueBeforeTheHost) {
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    LocalForwardManager::shared().registerClass(*platform::classOf<OrderProbe>());
    seen().clear();
    // An activity change waiting for a position after its start.
    PushMotionActivity::shared().setWait(std::make_shared<ActivityInfo>(
        QVMotionType::walking, defaultStartTime() + platform::seconds(30), 0.8));

    receive(positionAt(origin, 60, 0));                       // released at once
    receive(positionAt(destination(origin, 0, 10), 300, 0));  // the stay confirmed

    ASSERT_EQ(seen().size(), 2u);
    EXPECT_TRUE(seen()[0].queuedForUpload);
    EXPECT_TRUE(seen()[0].activityHandedOn);
    EXPECT_TRUE(seen()[1].queuedForUpload);
    EXPECT_EQ(heardReleases(), (std::vector<Release>{{60, 60, 0, 0}, {60, 300, 0, 0}}));
    EXPECT_EQ(openTasks(), 0u);
}

TEST_F(ReceptionTest, ARecordWithoutReadableTimesIsDroppedAndChangesNothing) {
    receive(positionAt(origin, 0, 0));
    receive(positionAt(destination(origin, 90, 50), 300, 1));  // waits: Probably Leaving
    const auto before = PersistentManager::shared().readString(NewVisitEngineKey::lastAccepted);
    const auto waiting = PersistentManager::shared().readString(NewVisitEngineKey::onWait);
    heardReleases().clear();

    const struct {
        const char* what;
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"no timestamp", "timestamp", nullptr},
        {"a timestamp that is no date", "timestamp", "yesterday"},
        {"a timestamp that is a number", "timestamp", 1772442000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = positionAt(destination(origin, 0, 10), 600, 0);
        auto values = record->getJson();
        if (c.value.is_null()) {
            values.erase(c.key);
        } else {
            values[c.key] = c.value;
        }
        record->setValues(values);
        receive(record);
        EXPECT_TRUE(heardReleases().empty());
        EXPECT_EQ(storedState(), "Probably Leaving");
        EXPECT_EQ(PersistentManager::shared().readString(NewVisitEngineKey::lastAccepted), before);
        EXPECT_EQ(PersistentManager::shared().readString(NewVisitEngineKey::onWait), waiting);
        EXPECT_EQ(openTasks(), 0u);
    }
    // The next readable position is handled as if none of them had come.
    receive(positionAt(destination(origin, 0, 10), 600, 0));
    EXPECT_EQ(heardReleases(), (std::vector<Release>{{0, 600, 0, 0}}));
}

TEST_F(ReceptionTest, ARecordWithoutReadableConfirmationTimeIsConfirmedAtItsTimestamp) {
    const struct {
        const char* what;
        nlohmann::json value;
    } cases[] = {{"none", nullptr}, {"empty", ""}, {"no date", "2026-03-02 09:10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewVisitEngineProbe::reset();
        heardReleases().clear();
        auto record = positionAt(origin, 120, 0);
        auto values = record->getJson();
        if (c.value.is_null()) {
            values.erase("confirmedAt");
        } else {
            values["confirmedAt"] = c.value;
        }
        record->setValues(values);
        receive(record);
        EXPECT_EQ(heardReleases(), (std::vector<Release>{{120, 120, 0, 0}}));
        EXPECT_EQ(storedAt(NewVisitEngineKey::lastAccepted), (Held{120, 120}));
        // Read back as stored, as after a relaunch.
        NewVisitEngineProbe::relaunch();
        ASSERT_TRUE(NewVisitEngine::shared().lastAccepted.position());
    }
}

TEST_F(ReceptionTest, TheCallersRecordIsNeverChanged) {
    auto first = positionAt(origin, 0, 0);
    const auto original = first->getJson();
    receive(first);
    receive(positionAt(destination(origin, 0, 10), 300, 0));
    ASSERT_EQ(heardReleases().size(), 2u);
    EXPECT_EQ(first->getJson(), original);
}

}  // namespace
}  // namespace quorvel::test
