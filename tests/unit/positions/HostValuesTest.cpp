/*
 * Tests QVLocation, the value handed to the host, and PatchLocation. A QVLocation is built from a
 * place, a time, a motion text, a confirmation time and an optional accuracy, or is decoded from
 * JSON or taken from a PositionModel. Its visit duration is derived from the confirmation time and
 * the position time, and it is shown as a dictionary, as sorted JSON text, and through a fallback
 * text when JSON cannot carry a value. PatchLocation pairs an id with a confirmation text and is
 * written and read only when both are strings.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/clock/Clock.h"
#include "positions/PatchLocation.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "support/TestSupport.h"

using nlohmann::json;
using quorvel::PatchLocation;
using quorvel::QVLocation;
using quorvel::platform::Clock;
using quorvel::platform::TimePoint;

namespace {

class HostValuesTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // SetUp runs the platform base first, then stores this host setting, so each test starts
        // from the base state with development debug logging turned on.
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    // Every time falls on one fixed UTC day, so cases differ only in time of day; seconds may
    // carry a fraction.
    static TimePoint at(int hour, int minute, double second = 0) {
        return Clock::fromUtc(2026, 3, 2, hour, minute, second);
    }
};

TEST_F(HostValuesTest, VisitDurationIsTheConfirmationDelayAndNeverNegative) {
    // visitDuration is confirmation minus position time, floored at zero: 8:00 against 9:00 gives
    // 0, 9:00:00.25 gives 0.25, 10:00 gives 3600, and the distant past gives 0.
    const std::pair<TimePoint, double> cases[] = {
        {at(8, 0), 0.0},
        {at(9, 0), 0.0},
        {at(9, 0, 0.25), 0.25},
        {at(10, 0), 3600.0},
        {quorvel::platform::distantPast(), 0.0},
    };
    for (const auto& [confirmedAt, duration] : cases) {
        QVLocation location(45.0, 7.0, at(9, 0), "still", confirmedAt, 10.0);
        EXPECT_EQ(location.visitDuration(), duration);
    }
}

TEST_F(HostValuesTest, DictionaryAndDescriptionShowTheFieldsAsWritten) {
    // The accuracy is nullopt, so the dictionary has no "accuracy" key, and visitDuration is 9:30
    // minus 9:00, or 1800.
    QVLocation location(45.0, 7.5, at(9, 0), "walking", at(9, 30), std::nullopt);
    auto dictionary = location.getQVLocation();
    EXPECT_FALSE(dictionary.count("accuracy"));
    EXPECT_EQ(std::get<TimePoint>(dictionary.at("time")), at(9, 0));
    EXPECT_EQ(std::get<double>(dictionary.at("visitDuration")), 1800.0);
    // Keys come out sorted, whole numbers are written as 45.0, and the time is written to whole
    // seconds in UTC.
    EXPECT_EQ(location.description(),
              R"({"latitude":45.0,"longitude":7.5,"motionActivity":"walking",)"
              R"("time":"2026-03-02T09:00:00Z","visitDuration":1800.0})");

    // The time moves to 11:00:00.5, yet visitDuration stays 1800, so it is not recomputed from the
    // new time; the text drops the half second.
    location.setTime(at(11, 0, 0.5));
    location.setAccuracy(65.0);
    EXPECT_EQ(location.visitDuration(), 1800.0);
    EXPECT_EQ(std::get<double>(location.getQVLocation().at("accuracy")), 65.0);
    EXPECT_EQ(location.description(),
              R"({"accuracy":65.0,"latitude":45.0,"longitude":7.5,"motionActivity":"walking",)"
              R"("time":"2026-03-02T11:00:00Z","visitDuration":1800.0})");
    EXPECT_EQ(location.serializeJsonInternal(), location.description());
}

TEST_F(HostValuesTest, ALatitudeJsonCannotCarryGivesTheEmptyDescription) {
    // A NaN latitude cannot be written as JSON, so description falls back to a fixed text and
    // serializeJsonInternal gives nothing.
    QVLocation location(std::numeric_limits<double>::quiet_NaN(), 7.0, at(9, 0), "still", at(9, 0),
                        1.0);
    EXPECT_EQ(location.description(), "Empty location...");
    EXPECT_FALSE(location.serializeJsonInternal());
}

TEST_F(HostValuesTest, ReadingBackNeedsEveryKeyIncludingTheAccuracy) {
    // The integer longitude 7 is accepted as a number. The given visitDuration of 99 is ignored:
    // the decoded value has a duration of 0.
    json full = {{"latitude", 45.0},          {"longitude", 7},  {"time", "2026-03-02T09:00:00Z"},
                 {"motionActivity", "still"}, {"accuracy", 5.0}, {"visitDuration", 99.0}};
    auto decoded = QVLocation::decodeFromJson(full);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->time(), at(9, 0));
    EXPECT_EQ(decoded->visitDuration(), 0.0);
    EXPECT_EQ(decoded->accuracy(), 5.0);
    // Each of these five keys is required with its own kind, and removing it or replacing it with
    // an array fails the decode; visitDuration is not among them.
    for (const char* key : {"latitude", "longitude", "time", "motionActivity", "accuracy"}) {
        json missing = full;
        missing.erase(key);
        EXPECT_FALSE(QVLocation::decodeFromJson(missing)) << key;
        json wrongKind = full;
        wrongKind[key] = json::array();
        EXPECT_FALSE(QVLocation::decodeFromJson(wrongKind)) << key;
    }
    EXPECT_TRUE(QVLocation::deserializeJsonInternal(full.dump()));
    // Text holding an array, or text that does not parse, gives nothing.
    EXPECT_FALSE(QVLocation::deserializeJsonInternal("[1]"));
    EXPECT_FALSE(QVLocation::deserializeJsonInternal("{"));
}

TEST_F(HostValuesTest, ValueOfARecordIsTimedAndConfirmedAtThePositionTime) {
    // The record is confirmed an hour after its timestamp, yet the value made from it has a
    // duration of 0, because it is confirmed at its own position time.
    auto record = quorvel::PositionModel::fromJson({{"lat", 45.0},
                                                    {"lng", 7.0},
                                                    {"timestamp", "2026-03-02T09:00:00Z"},
                                                    {"confirmedAt", "2026-03-02T10:00:00Z"},
                                                    {"accuracy", 8.0}});
    QVLocation location(record);
    EXPECT_EQ(location.time(), at(9, 0));
    EXPECT_EQ(location.visitDuration(), 0.0);
    EXPECT_EQ(location.accuracy(), 8.0);
}

TEST_F(HostValuesTest, PatchNeedsBothTextsAndReadsOnlyTexts) {
    // With an empty id, none of the three writers gives a result.
    PatchLocation noId("", "2026-03-02T09:00:00Z");
    EXPECT_FALSE(noId.getJson());
    EXPECT_FALSE(noId.getCompleteJson());
    EXPECT_FALSE(noId.serializeJson());

    PatchLocation complete("p-7", "2026-03-02T09:00:00Z");
    // getJson carries only the confirmation; the id is written by serializeJson, since reading
    // that text back restores "p-7".
    EXPECT_EQ(complete.getJson()->dump(), R"({"confirmedAt":"2026-03-02T09:00:00Z"})");
    auto text = complete.serializeJson();
    ASSERT_TRUE(text);
    PatchLocation back = PatchLocation::fromJsonString(*text);
    EXPECT_EQ(back.id(), "p-7");
    EXPECT_EQ(back.confirmedAt(), "2026-03-02T09:00:00Z");
    EXPECT_EQ(back.descripition(), "id: p-7 - confirmed at: 2026-03-02T09:00:00Z");

    // Only a string id is read: the number 5 leaves the id empty while confirmedAt is still read.
    PatchLocation numericId =
        PatchLocation::fromJsonString(R"({"id":5,"confirmedAt":"2026-03-02T09:00:00Z"})");
    EXPECT_EQ(numericId.id(), "");
    EXPECT_EQ(numericId.confirmedAt(), "2026-03-02T09:00:00Z");

    // Text that holds no object, or does not parse, gives a patch whose id and confirmation are
    // both empty.
    PatchLocation list = PatchLocation::fromJsonString("[1]");
    EXPECT_EQ(list.id() + list.confirmedAt(), "");
    PatchLocation broken = PatchLocation::fromJsonString("{id");
    EXPECT_EQ(broken.id() + broken.confirmedAt(), "");
}

}  // namespace
