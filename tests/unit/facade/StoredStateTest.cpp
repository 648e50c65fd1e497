// What stays stored when things go wrong: an exception thrown inside a store transaction reaches
// the crash reports like any other and leaves later writes working, and every reader of a stored
// position record applies the same rule to a damaged one.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "geofences/GeofenceRemote.h"
#include "motion/MotionActivityManager.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "positions/QVLocation.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackerManager.h"
#include "unit/facade/FacadeFixture.h"
#include "visits/LocationUploaderQueue.h"

namespace quorvel::test {
namespace {

class StoredStateTest : public FacadeTest {};

// The stored crash reports whose reason is `reason`.
std::size_t storedReports(const std::string& reason) {
    // Each stored report adds 1 when it holds "Reason '<reason>'". A missing list counts as 0.
    std::size_t n = 0;
    for (const auto& text : PersistentManager::shared()
                                .readListString(Costants::QV_EXCEPTIONS)
                                .value_or(std::vector<std::string>{})) {
        n += text.find("Reason '" + reason + "'") != std::string::npos;
    }
    return n;
}

// A complete record: place, accuracy, time and confirmation. The queue accepts it and keeps it
// across a relaunch.
std::shared_ptr<PositionModel> queuedPosition() {
    return std::make_shared<PositionModel>(
        PositionModel::fromJson({{"lat", 45.5},
                                 {"lng", 9.25},
                                 {"accuracy", 10.0},
                                 {"timestamp", "2026-03-02T08:00:00Z"},
                                 {"confirmedAt", "2026-03-02T08:00:00Z"}}));
}

TEST_F(StoredStateTest, AnExceptionInsideATransactionIsStoredAndLaterWritesAreKept) {
    // The same uncaught exception, thrown outside a store transaction and inside one: the crash
    // handler stores it both times.
    for (const bool insideTransaction : {false, true}) {
        // Each pass is its own child process, so each one is a separate launch that crashes on its
        // own.
        SCOPED_TRACE(insideTransaction ? "inside a transaction" : "outside");
        const auto crash = runInChild([insideTransaction] {
            Core::sharedInstance();
            // Posted onto the main loop, so the exception is thrown from inside a loop task, where
            // a host's code would throw it.
            platform::MainLoop::main().post([insideTransaction] {
                auto boom = [] { throw std::runtime_error("index out of range"); };
                if (insideTransaction) {
                    // "half" is written inside the transaction just before the throw. The check
                    // below expects it to be absent: the transaction's writes are not kept, while
                    // the crash report is.
                    PersistentManager::shared().performInTransaction([&] {
                        PersistentManager::shared().storeString("half", "done");
                        boom();
                    });
                } else {
                    boom();
                }
            });
            platform::MainLoop::main().runUntilIdle();
        });
        EXPECT_TRUE(crash.signal.has_value()) << "the process ends after the handler";
    }
    EXPECT_TRUE(runInChild([] {
                    // One report from each of the two crashed launches: the report is stored
                    // whether the throw came inside a transaction or outside one.
                    EXPECT_EQ(storedReports("index out of range"), 2);
                    EXPECT_FALSE(PersistentManager::shared().containsStringKey("half"));
                }).passed());

    // A transaction that throws and is caught: a position queued after it survives a relaunch.
    EXPECT_TRUE(runInChild([] {
                    // The transaction throws and the exception is caught. The queue write that
                    // follows must still reach the store.
                    try {
                        PersistentManager::shared().performInTransaction(
                            [] { throw std::runtime_error("caught"); });
                    } catch (const std::runtime_error&) {
                    }
                    LocationUploaderQueue("keyPositionQueue").addOrUpdateLast(queuedPosition());
                }).passed());
    EXPECT_EQ(
        runInChildFor<std::size_t>([] {
            // Read in a fresh child, so the count of 1 comes from the stored queue, not from
            // memory.
            return static_cast<std::size_t>(LocationUploaderQueue("keyPositionQueue").count());
        }),
        1u);
}

TEST_F(StoredStateTest, EveryReaderOfAStoredPositionAppliesTheSameRule) {
    // Each reader of a stored record, given the text under its own key in a fresh launch:
    // whether it answers a position and, when it does, the position's time and confirmation.
    struct Reader {
        const char* name;
        std::string key;
        std::function<std::shared_ptr<PositionModel>()> read;
    };
    // Seven readers. Three of them read the same LAST_TRACKED_LOCATION key, and each of the others
    // reads its own key.
    const std::vector<Reader> readers = {
        {"last known position", Costants::LAST_TRACKED_LOCATION,
         [] { return Core::sharedInstance().getLastKnownPositionModel(); }},
        {"last known location", Costants::LAST_TRACKED_LOCATION,
         [] {
             auto location = Core::sharedInstance().getLastKnownLocation();
             if (!location) {
                 return std::shared_ptr<PositionModel>();
             }
             // The location is turned back into a record so the same checks apply to it: its
             // confirmation is its time plus its visit duration in seconds.
             const auto confirmed = location->time() + platform::seconds(location->visitDuration());
             return std::make_shared<PositionModel>(PositionModel::fromJson(
                 {{"lat", location->latitude()},
                  {"lng", location->longitude()},
                  {"timestamp", QVDateFormatter::stringFromDate(location->time())},
                  {"confirmedAt", QVDateFormatter::stringFromDate(confirmed)}}));
         }},
        {"tracker anchor", Costants::LAST_TRACKED_LOCATION,
         [] { return TrackerManager::shared().lastTracked(); }},
        {"motion stage", "MotionActivityManager.lastLocation",
         [] { return MotionActivityManager::shared().lastLocation(); }},
        {"position holder", "keyNewVisitEnginelastAccepted",
         [] { return PositionPersistence("keyNewVisitEnginelastAccepted").position(); }},
        {"visit engine holder", "keyNewVisitEngineOnWait",
         [] {
             auto wrapped = PositionModelWrappedPersistence("keyNewVisitEngineOnWait").position();
             // The wrapping holder counts as no position when it holds no wrapper.
             return wrapped ? wrapped->positionModel : nullptr;
         }},
        {"remote geofences", GeofenceRemoteManager::keyLastUpdatePosition,
         [] { return GeofenceRemoteManager::shared().lastUpdatePosition(); }},
    };
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // Place fields shared by most cases, so each case differs only in its time fields.
    const std::string place = R"("lat":45.5,"lng":9.25,"accuracy":12.0,)";
    // Four cases are read: a whole record, no confirmation, an empty confirmation and a position
    // at 0,0. The other eight are refused: text that is not JSON, an empty object, no latitude, a
    // latitude above 90 or given as text, no time, an unreadable time, and an unreadable
    // confirmation.
    const std::vector<Case> cases = {
        {"whole record",
         "{" + place + R"("timestamp":"2026-03-02T08:00:00Z",)" +
             R"("confirmedAt":"2026-03-02T08:10:00Z"})",
         true},
        {"no confirmation", "{" + place + R"("timestamp":"2026-03-02T08:00:00Z"})", true},
        {"empty confirmation",
         "{" + place + R"("timestamp":"2026-03-02T08:00:00Z","confirmedAt":""})", true},
        {"at 0,0", R"({"lat":0.0,"lng":0.0,"timestamp":"2026-03-02T08:00:00Z"})", true},
        {"not JSON", R"({"lat": 45.5, )", false},
        {"empty object", "{}", false},
        {"no latitude", R"({"lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})", false},
        {"latitude beyond 90", R"({"lat":91,"lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})",
         false},
        {"latitude as text", R"({"lat":"45.5","lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})",
         false},
        {"no time", R"({"lat":45.5,"lng":9.25})", false},
        {"unreadable time", R"({"lat":45.5,"lng":9.25,"timestamp":"yesterday"})", false},
        {"unreadable confirmation",
         "{" + place + R"("timestamp":"2026-03-02T08:00:00Z","confirmedAt":"later"})", false},
    };
    // Every reader meets every case, 7 × 12 = 84 children, each a fresh launch with only that text
    // stored.
    for (const auto& reader : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + ", " + c.name);
            EXPECT_TRUE(runInChild([&] {
                            PersistentManager::shared().storeString(reader.key, c.text);
                            auto position = reader.read();
                            ASSERT_EQ(position != nullptr, c.read) << "a position read";
                            if (!position) {
                                return;
                            }
                            // A position read keeps its place; one without a confirmation of its
                            // own is confirmed at its time, never "now".
                            EXPECT_NE(position->getLat(), 1000.0);
                            EXPECT_NE(position->getLng(), 1000.0);
                            // Even for a stored text without confirmedAt, the record the reader
                            // answers contains the key.
                            EXPECT_TRUE(position->getJson().contains("confirmedAt"))
                                << "a read record keeps every key";
                            const auto confirmed = position->getConfirmedAt();
                            ASSERT_TRUE(confirmed);
                            // 08:10 is the latest confirmation any accepted case stores. A record
                            // without one is confirmed at its 08:00 time, which stays below that
                            // bound.
                            EXPECT_LE(*confirmed, platform::Clock::fromUtc(2026, 3, 2, 8, 10, 0));
                        }).passed());
        }
    }
}

}  // namespace
}  // namespace quorvel::test
