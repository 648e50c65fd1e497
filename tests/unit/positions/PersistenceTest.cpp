/*
 * Tests the holders that keep values under a key in PersistentManager's string and boolean store.
 * They cover the wrapped position, the movement state, the integer, the bare position, the date,
 * the bool and the double. A holder keeps what was set in memory and writes it as text, and a
 * fresh holder on the same key reads that text back, which is how these tests see the store.
 * Setting nothing, or delete_(), removes the key, while damaged stored text reads as nothing and
 * stays in place. runInChild bodies check that values written by one run are read by the next.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/location/Location.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using quorvel::IntPersistence;
using quorvel::MovementState;
using quorvel::MovementStatePersistence;
using quorvel::PersistentManager;
using quorvel::PositionModel;
using quorvel::PositionModelWrapped;
using quorvel::PositionModelWrappedPersistence;
using quorvel::platform::Clock;
using quorvel::platform::Location;

namespace {

// The tests share this key and expect it to be empty when each test starts.
const std::string kKey = "keyNewVisitEnginelastAccepted";

class PersistenceTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    /// A wrapper as the visit engine makes it: a copy of the record with the record's own dates.
    static std::shared_ptr<PositionModelWrapped> wrapped(double lat, double second) {
        Location fix({lat, 7.0}, 100.0, 10.0, 5.0, 45.0, 1.0,
                     Clock::fromUtc(2026, 3, 2, 9, 0, second));
        auto record = std::make_shared<PositionModel>(fix, 1.0);
        return std::make_shared<PositionModelWrapped>(record, fix.timestamp(), fix.timestamp());
    }
};

TEST_F(PersistenceTest, AHeldPositionComesBackFromTheStoreWithItsDatesReadFromTheText) {
    PositionModelWrappedPersistence holder(kKey);
    EXPECT_FALSE(holder.position());

    auto wrapper = wrapped(45.0, 5.75);
    // setBothConfirmAt changes the wrapper's confirmAt and also the record's "confirmedAt" key, as
    // the copy test below shows.
    wrapper->setBothConfirmAt(Clock::fromUtc(2026, 3, 2, 9, 20, 1.5));
    holder.setPosition(wrapper);
    // The holder returns the very object it was given, not a copy read back from the store.
    EXPECT_EQ(holder.position(), wrapper);

    // A fresh holder has only the stored text to go on. Its dates are read from the record's text
    // to whole seconds, so 5.75 comes back as 5 and 1.5 as 1.
    auto back = PositionModelWrappedPersistence(kKey).position();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->positionModel->getJson(), wrapper->positionModel->getJson());
    EXPECT_EQ(back->timestamp, Clock::fromUtc(2026, 3, 2, 9, 0, 5));
    EXPECT_EQ(back->confirmAt, Clock::fromUtc(2026, 3, 2, 9, 20, 1));
}

TEST_F(PersistenceTest, ARecordWrittenByOneLaunchIsReadBackEqualByTheNext) {
    ASSERT_TRUE(quorvel::test::runInChild([] {
                    // wrapped(44.5, 1) uses a whole second, so the reader can rebuild the same
                    // wrapper and compare its dates exactly.
                    PositionModelWrappedPersistence(kKey).setPosition(wrapped(44.5, 1));
                    MovementStatePersistence("keyNewVisitEngineMovementState")
                        .setValue(MovementState::probablyLeaving);
                    IntPersistence("keyIntDateLastSending").setValue(1772442005);
                }).passed());
    // This second body is given nothing by the first, so everything it checks must come from what
    // the first one stored.
    EXPECT_TRUE(quorvel::test::runInChild([] {
                    auto back = PositionModelWrappedPersistence(kKey).position();
                    auto expected = wrapped(44.5, 1);
                    ASSERT_TRUE(back);
                    EXPECT_EQ(back->positionModel->getJson(), expected->positionModel->getJson());
                    EXPECT_EQ(back->timestamp, expected->timestamp);
                    EXPECT_EQ(back->confirmAt, expected->confirmAt);
                    EXPECT_EQ(MovementStatePersistence("keyNewVisitEngineMovementState").value(),
                              MovementState::probablyLeaving);
                    EXPECT_EQ(IntPersistence("keyIntDateLastSending").value(), 1772442005);
                }).passed());
}

TEST_F(PersistenceTest, SettingNothingOrDeletingRemovesTheKey) {
    PositionModelWrappedPersistence holder(kKey);
    holder.setPosition(wrapped(45.0, 1));
    ASSERT_TRUE(PersistentManager::shared().readString(kKey));
    // Setting nullptr both clears the held value and removes the stored key, so a fresh holder
    // finds nothing either.
    holder.setPosition(nullptr);
    EXPECT_FALSE(holder.position());
    EXPECT_FALSE(PersistentManager::shared().readString(kKey));
    EXPECT_FALSE(PositionModelWrappedPersistence(kKey).position());

    holder.setPosition(wrapped(45.0, 2));
    holder.delete_();
    EXPECT_FALSE(holder.position());
    EXPECT_FALSE(PersistentManager::shared().readString(kKey));
}

TEST_F(PersistenceTest, ADamagedStoredRecordReadsAsNothingAndStaysInTheStore) {
    // The damaged texts are: cut-off text, empty text, a list, null, no timestamp, an unreadable
    // timestamp, an unreadable confirmation, a numeric timestamp, and text with a byte JSON cannot
    // parse.
    const std::string damaged[] = {
        "{\"lat\":45.0,\"timestamp\":\"2026-03-02T09:0",
        "",
        "[1,2]",
        "null",
        R"({"lat":45.0,"lng":7.0})",
        R"({"lat":45.0,"timestamp":"yesterday"})",
        R"({"lat":45.0,"timestamp":"2026-03-02T09:00:00Z","confirmedAt":"later"})",
        R"({"lat":45.0,"timestamp":5})",
        std::string("{\"timestamp\":\"\xff\"}"),
    };
    for (const auto& text : damaged) {
        PersistentManager::shared().storeString(kKey, text);
        PositionModelWrappedPersistence holder(kKey);
        EXPECT_FALSE(holder.position()) << text;
        // A second read after a failed one also gives nothing, so a failed read leaves nothing
        // behind in the holder.
        EXPECT_FALSE(holder.position()) << text;
        // Reading never rewrites or removes the damaged text.
        EXPECT_EQ(PersistentManager::shared().readString(kKey), text);
    }
    // A set replaces the damaged text.
    PositionModelWrappedPersistence holder(kKey);
    holder.setPosition(wrapped(45.0, 3));
    EXPECT_TRUE(PositionModelWrappedPersistence(kKey).position());
}

TEST_F(PersistenceTest, ARecordThatCannotBeWrittenIsHeldButNotStored) {
    PositionModelWrappedPersistence holder(kKey);
    holder.setPosition(wrapped(45.0, 1));
    auto unwritable = wrapped(46.0, 2);
    // An infinite longitude cannot be written as JSON.
    unwritable->positionModel->values()["lng"] = std::numeric_limits<double>::infinity();
    holder.setPosition(unwritable);
    // The holder still keeps the new object in memory.
    EXPECT_EQ(holder.position(), unwritable);
    // The store still has the earlier record, so a fresh holder reads latitude 45.
    EXPECT_EQ(PositionModelWrappedPersistence(kKey).position()->positionModel->getLat(), 45.0);
}

TEST_F(PersistenceTest, CopiesShareTheRecordButNotTheConfirmationDate) {
    auto first = wrapped(45.0, 1);
    // copy() makes a new wrapper around the same record, so setBothConfirmAt on the copy changes
    // the shared record's "confirmedAt" while the first wrapper's own confirmAt stays at 9:00:01.
    auto second = first->copy();
    second->setBothConfirmAt(Clock::fromUtc(2026, 3, 2, 9, 30, 0));
    EXPECT_EQ(first->positionModel->getJson().at("confirmedAt"), "2026-03-02T09:30:00Z");
    EXPECT_EQ(first->confirmAt, Clock::fromUtc(2026, 3, 2, 9, 0, 1));

    // A confirmation date changed on the wrapper alone is not what the store keeps.
    first->confirmAt = Clock::fromUtc(2026, 3, 2, 11, 0, 0);
    PositionModelWrappedPersistence(kKey).setPosition(first);
    EXPECT_EQ(PositionModelWrappedPersistence(kKey).position()->confirmAt,
              Clock::fromUtc(2026, 3, 2, 9, 30, 0));
    // description shows the wrapper's own fields (the 11:00 confirmAt) and "Nil" for a record with
    // no id.
    EXPECT_EQ(first->description(),
              "Timestamp: 2026-03-02 09:00:01 +0000 - ConfirmAt: 2026-03-02 11:00:00 +0000 - id: "
              "Nil lat: 45.0 lon: 7.0");
}

TEST_F(PersistenceTest, MovementStateHolderFallsBackToUnknown) {
    // Only the exact display text is read; a missing key, an unknown name or a text differing in
    // case all give unknown.
    const std::pair<std::optional<std::string>, MovementState::Value> cases[] = {
        {std::nullopt, MovementState::unknown},
        {"walking", MovementState::unknown},
        {"probably leaving", MovementState::unknown},
        {"Probably Leaving", MovementState::probablyLeaving},
        {"On Visit", MovementState::onVisit},
    };
    const std::string key = "keyNewVisitEngineMovementState";
    for (const auto& [text, state] : cases) {
        if (text) {
            PersistentManager::shared().storeString(key, *text);
        } else {
            PersistentManager::shared().removeString(key);
        }
        EXPECT_EQ(MovementStatePersistence(key).value(), state) << text.value_or("(none)");
    }
    MovementStatePersistence holder(key);
    holder.setValue(MovementState::moving);
    // setValue stores the state's display text.
    EXPECT_EQ(PersistentManager::shared().readString(key), "Moving");
    holder.delete_();
    EXPECT_EQ(holder.value(), MovementState::unknown);
    EXPECT_FALSE(PersistentManager::shared().readString(key));
}

TEST_F(PersistenceTest, NumberHoldersOnOneKeyAlwaysAgree) {
    // Two holders on one key agree: a set through one is seen by the other, and an unset key reads
    // 0.
    IntPersistence first("keyIntDateLastSending");
    IntPersistence second("keyIntDateLastSending");
    EXPECT_EQ(first.value(), 0);
    first.setValue(7);
    EXPECT_EQ(second.value(), 7);
    second.setValue(0);
    EXPECT_EQ(first.value(), 0);
}

}  // namespace

TEST_F(PersistenceTest, TheOtherHoldersKeepTheirValuesAcrossARelaunchUntilDeleted) {
    const auto date = Clock::fromUtc(2026, 3, 2, 9, 30, 0);
    ASSERT_TRUE(quorvel::test::runInChild([date] {
                    // The bare holder stores a PositionModel without a wrapper; the date, bool and
                    // double holders store plain values under their keys.
                    quorvel::PositionPersistence("bare").setPosition(
                        wrapped(44.25, 3)->positionModel);
                    quorvel::DatePersistence("date").setDate(date);
                    quorvel::BoolPersistence("flag").setValue(true);
                    quorvel::DoublePersistence("number").setValue(2.5);
                }).passed());

    quorvel::PositionPersistence bare("bare");
    ASSERT_TRUE(bare.position());
    EXPECT_EQ(bare.position()->getJson(), wrapped(44.25, 3)->positionModel->getJson());
    quorvel::DatePersistence dateHolder("date");
    EXPECT_EQ(dateHolder.date(), date);
    EXPECT_TRUE(quorvel::BoolPersistence("flag").value());
    EXPECT_EQ(quorvel::DoublePersistence("number").value(), 2.5);

    // Three holders are deleted and the double is not, so the next run must find only the double.
    bare.delete_();
    dateHolder.delete_();
    quorvel::BoolPersistence("flag").delete_();
    EXPECT_FALSE(bare.position());
    EXPECT_FALSE(dateHolder.date());
    EXPECT_TRUE(quorvel::test::runInChild([] {
                    EXPECT_FALSE(quorvel::PositionPersistence("bare").position());
                    EXPECT_FALSE(quorvel::DatePersistence("date").date());
                    // Deleting the bool holder removes its boolean key entirely rather than
                    // storing false.
                    EXPECT_FALSE(PersistentManager::shared().containsBooleanKey("flag"));
                    EXPECT_EQ(quorvel::DoublePersistence("number").value(), 2.5);
                }).passed());
}

TEST_F(PersistenceTest, TheBareHolderRefusesADamagedRecordAndSettingNothingRemovesTheKey) {
    // "{}" lacks the keys a record needs, so the bare holder refuses it and leaves the text
    // stored.
    PersistentManager::shared().storeString("bare", "{}");
    EXPECT_FALSE(quorvel::PositionPersistence("bare").position());
    EXPECT_EQ(PersistentManager::shared().readString("bare"), "{}");

    quorvel::PositionPersistence holder("bare");
    holder.setPosition(wrapped(45.0, 1)->positionModel);
    // As with the wrapped holder, setting nullptr removes the key.
    holder.setPosition(nullptr);
    EXPECT_FALSE(PersistentManager::shared().readString("bare"));
}
