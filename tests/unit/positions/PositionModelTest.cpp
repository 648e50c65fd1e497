/*
 * Tests PositionModel, a position record that keeps all its values in one JSON object which
 * values() exposes for direct change. A record is built from a platform Location with an average
 * speed and the device's battery, from JSON or a dictionary, or from storage text. Typed getters
 * read that object and fall back to fixed values on keys of the wrong kind. serializeJson writes
 * the object as storage text that must follow every change and keep each value's kind. The tests
 * also cover values derived from the record: provider, battery percent, speed increase, distance,
 * the forwarding item, the host QVLocation and a rebuilt Location.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "platform/location/Location.h"
#include "platform/runtime/Console.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using nlohmann::json;
using quorvel::PositionModel;
using quorvel::QVMotionType;
using quorvel::platform::Application;
using quorvel::platform::BatteryState;
using quorvel::platform::Clock;
using quorvel::platform::Location;

namespace {

// NaN cannot be written as JSON, so putting it in a record makes writing fail.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The record every constructor starts from, as storage text.
const char* kInitialValues =
    R"({"accuracy":0,"altitude":0,"battery":{},"bearing":0,"confirmedAt":"","consentsMap":{},)"
    R"("isLast":false,"isPassive":false,"lat":0,"lng":0,"motionActivity":"unknown","provider":"",)"
    R"("speed":{},"timestamp":"","verticalAccuracy":0})";

class PositionModelTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    // The fix's time has 5.75 seconds, so tests can see the record keep only whole seconds.
    static Location fix(double accuracy = 12.5, double speed = 1.5) {
        return Location({45.0, 7.25}, 210.5, accuracy, 3.0, 90.0, speed,
                        Clock::fromUtc(2026, 3, 2, 9, 0, 5.75));
    }
};

TEST_F(PositionModelTest, RecordOfALocationHoldsEveryKeyButTheId) {
    // The battery is read from the shared device when the record is built, so it is set
    // beforehand.
    auto& device = Application::shared().device();
    device.batteryLevel = 0.5f;
    device.batteryState = BatteryState::Charging;
    PositionModel record(fix(), 2.0);
    const json& values = record.getJson();
    // 15 keys: the 16 fields listed by allValues, minus the id.
    EXPECT_EQ(values.size(), 15u);
    EXPECT_FALSE(values.contains("id"));
    EXPECT_EQ(values.at("timestamp"), "2026-03-02T09:00:05Z");
    EXPECT_EQ(values.at("confirmedAt"), "2026-03-02T09:00:05Z");
    EXPECT_EQ(values.at("isLast"), false);
    EXPECT_EQ(values.at("isPassive"), false);
    EXPECT_EQ(values.at("provider"), "gps");
    EXPECT_EQ(values.at("motionActivity"), "unknown");
    // average is the constructor's 2.0, current is the fix's speed of 1.5, and future is -1.0.
    EXPECT_EQ(values.at("speed").dump(), R"({"average":2.0,"current":1.5,"future":-1.0})");
    // A level of 0.5 becomes the integer 50, and Charging gives true.
    EXPECT_EQ(values.at("battery").dump(), R"({"charging":true,"level":50})");
    EXPECT_EQ(values.at("consentsMap").dump(),
              R"({"analysis":false,"customizationAndAdTargeting":false})");
    for (const char* key : {"lat", "lng", "accuracy", "bearing", "verticalAccuracy", "altitude"}) {
        // Whole values such as 45 are stored as floating-point numbers, so the text writes them as
        // 45.0 rather than 45.
        EXPECT_TRUE(values.at(key).is_number_float()) << key;
    }
    EXPECT_EQ(values.at("lat"), 45.0);
    EXPECT_EQ(values.at("lng"), 7.25);
    EXPECT_EQ(values.at("bearing"), 90.0);
    EXPECT_FALSE(record.getSending());
}

TEST_F(PositionModelTest, ProviderIsGpsOnlyBelowTwentyMetres) {
    // "gps" only when accuracy is below 20. A negative accuracy counts as below, 20 itself does
    // not, and NaN fails the comparison, so it gives "network".
    const std::pair<double, const char*> cases[] = {
        {19.99, "gps"},     {0.0, "gps"},      {-1.0, "gps"},       {20.0, "network"},
        {20.01, "network"}, {kNaN, "network"}, {1500.0, "network"},
    };
    for (const auto& [accuracy, provider] : cases) {
        EXPECT_EQ(PositionModel(fix(accuracy), 0.0).getJson().at("provider"), provider) << accuracy;
    }
}

TEST_F(PositionModelTest, BatteryLevelIsComputedInSinglePrecisionAndMonitoringIsLeftAlone) {
    struct Case {
        float level;
        BatteryState state;
        int percent;
        bool charging;
    };
    // Negative, NaN and infinite levels all give 0. Charging and Full count as charging; Unknown
    // and Unplugged do not.
    const Case cases[] = {
        {-1.0f, BatteryState::Unknown, 0, false},
        {0.5f, BatteryState::Unplugged, 50, false},
        // 0.01f × 100 is 1 in single precision but 0.99999997... in double.
        {0.01f, BatteryState::Charging, 1, true},
        {0.29f, BatteryState::Full, 29, true},
        {0.57f, BatteryState::Unplugged, 57, false},
        {1.0f, BatteryState::Full, 100, true},
        {0.0f, BatteryState::Unplugged, 0, false},
        {std::numeric_limits<float>::quiet_NaN(), BatteryState::Charging, 0, true},
        {std::numeric_limits<float>::infinity(), BatteryState::Unknown, 0, false},
    };
    auto& device = Application::shared().device();
    for (bool monitoring : {false, true}) {
        for (const auto& c : cases) {
            device.batteryLevel = c.level;
            device.batteryState = c.state;
            device.batteryMonitoringEnabled = monitoring;
            // A default-built BatteryModel reads the device as it is at that moment.
            json battery = PositionModel::BatteryModel().getJson();
            EXPECT_TRUE(battery.at("level").is_number_integer());
            EXPECT_EQ(battery.at("level"), c.percent) << c.level;
            EXPECT_EQ(battery.at("charging"), c.charging) << static_cast<int>(c.state);
            // Reading the battery leaves the monitoring flag as the test set it, whether on or
            // off.
            EXPECT_EQ(device.batteryMonitoringEnabled, monitoring);
        }
    }
}

TEST_F(PositionModelTest, TextThatHoldsNoObjectGivesTheInitialValues) {
    // Any text that is not a JSON object, parsed or not, gives a record equal to the initial
    // values, with no id.
    for (const std::string text : {"[1,2]", "", "{broken", "5", "null"}) {
        PositionModel record = PositionModel::fromJsonString(text);
        EXPECT_EQ(record.serializeJson(), kInitialValues) << text;
        EXPECT_FALSE(record.getId()) << text;
    }
}

TEST_F(PositionModelTest, AStoredRecordKeepsItsConfirmationKeyAndWithoutOneIsConfirmedAtItsTime) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // "confirmedAt" as stored; nothing: no such key
        std::string kept;                   // "confirmedAt" of the record read
        std::string confirmed;              // its confirmation time
        std::size_t errorLines;             // "ERROR string date: " lines of that reading
    };
    const std::vector<Case> cases = {
        {"a confirmation", "2026-03-02T08:10:00Z", "2026-03-02T08:10:00Z", "2026-03-02T08:10:00Z",
         0},
        {"none", std::nullopt, "", "2026-03-02T08:00:00Z", 1},
        {"an empty one", "", "", "2026-03-02T08:00:00Z", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json text = {{"lat", 45.5}, {"lng", 9.25}, {"timestamp", "2026-03-02T08:00:00Z"}};
        if (c.stored) {
            text["confirmedAt"] = *c.stored;
        }
        // The stored text has only a place and a timestamp; the other keys come from the initial
        // values, so the record still has 15 keys.
        auto record = PositionModel::fromStoredText(text.dump());
        ASSERT_TRUE(record);
        // Every key of the record stays, in the upload item and in the storage text.
        EXPECT_EQ(record->getJson().at("confirmedAt"), c.kept);
        EXPECT_EQ(record->getJson().size(), 15u);
        EXPECT_EQ(json::parse(*record->serializeJson()).at("confirmedAt"), c.kept);
        // The capture is cleared just before getConfirmedAt, so only error lines from that call
        // are counted.
        quorvel::platform::Console::clearCaptured();
        // With no confirmation, or an empty one, getConfirmedAt falls back to the 8:00 timestamp
        // and logs one error line. The key itself stays "" and is not filled in.
        EXPECT_EQ(quorvel::QVDateFormatter::stringFromDate(*record->getConfirmedAt()), c.confirmed);
        EXPECT_EQ(quorvel::test::consoleLinesEndingWith("ERROR string date: "), c.errorLines);
    }
    // An unreadable confirmation: no record for a reader of the confirmation, the place and time
    // as stored for one that never reads it.
    const std::string unreadable =
        R"({"lat":45.5,"lng":9.25,"timestamp":"2026-03-02T08:00:00Z","confirmedAt":"later"})";
    // "later" is not a date, so fromStoredText refuses the text, while fromStoredPlaceAndTime
    // keeps it as stored.
    EXPECT_FALSE(PositionModel::fromStoredText(unreadable));
    auto placeAndTime = PositionModel::fromStoredPlaceAndTime(unreadable);
    ASSERT_TRUE(placeAndTime);
    EXPECT_EQ(placeAndTime->getJson().at("confirmedAt"), "later");
    EXPECT_EQ(placeAndTime->getLat(), 45.5);
    // This text has no latitude and an empty timestamp, and fromStoredPlaceAndTime gives nothing
    // for it.
    EXPECT_FALSE(PositionModel::fromStoredPlaceAndTime(R"({"lng":9.25,"timestamp":""})"));
}

TEST_F(PositionModelTest, ReadingCopiesDeclaredKeysUnchangedAndDropsTheRest) {
    json input = {{"id", "p-1"},         {"current", 3}, {"lat", "45"},
                  {"accuracy", nullptr}, {"isLast", 1},  {"speed", {{"current", 2}}},
                  {"extra", {1, 2}}};
    // Only declared top-level keys are kept: "current" is a speed sub-key, so at the top it is
    // dropped like "extra".
    PositionModel record = PositionModel::fromJson(input);
    EXPECT_EQ(record.getId(), "p-1");
    EXPECT_FALSE(record.getJson().contains("current"));
    EXPECT_FALSE(record.getJson().contains("extra"));
    auto text = record.serializeJson();
    ASSERT_TRUE(text);
    // Declared values are copied with their kind unchanged: the text "45", null, and the integer
    // 1.
    EXPECT_NE(text->find(R"("lat":"45")"), std::string::npos);
    EXPECT_NE(text->find(R"("accuracy":null)"), std::string::npos);
    EXPECT_NE(text->find(R"("isLast":1)"), std::string::npos);
    // A key not given keeps its initial value, here the integer 0.
    EXPECT_NE(text->find(R"("lng":0,)"), std::string::npos);
    // The getters, not the reader, apply the fallbacks: a text latitude reads 1000 and a null
    // accuracy reads -1. The nested integer 2 reads as 2.0, and a missing average reads -1.
    EXPECT_EQ(record.getLat(), 1000.0);
    EXPECT_EQ(record.getAccuracy(), -1.0);
    EXPECT_EQ(record.getCurrentSpeed(), 2.0);
    EXPECT_EQ(record.getAvgSpeed(), -1.0);
}

TEST_F(PositionModelTest, ADictionaryReadsAsTheSameJsonDoes) {
    const std::vector<json> inputs = {
        {{"id", "p-1"}, {"lat", 45.5}, {"extra", 1}},
        {{"timestamp", "2026-03-02T09:00:00.000Z"}, {"speed", {{"current", 2}}}},
        json::object(),
        json::array({1, 2}),
        json("text"),
        nullptr,
    };
    for (const auto& input : inputs) {
        // This holds for non-objects too, where both readers give the same record.
        EXPECT_EQ(PositionModel::fromJsonDictionary(input).getJson(),
                  PositionModel::fromJson(input).getJson())
            << input.dump();
    }
}

TEST_F(PositionModelTest, FieldListsNameEveryTopLevelKeyInOrder) {
    std::vector<std::string> keys;
    for (auto field : PositionModel::allValues()) {
        // rawValue gives a field's JSON key, in the order allValues lists the fields.
        keys.push_back(rawValue(field));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "lat", "lng", "accuracy", "isLast",
                                              "isPassive", "provider", "speed", "motionActivity",
                                              "battery", "confirmedAt", "bearing",
                                              "verticalAccuracy", "altitude", "consentsMap"}));
    EXPECT_EQ(PositionModel::SpeedModel::allValues().size(), 3u);
    EXPECT_EQ(PositionModel::BatteryModel::allValues().size(), 2u);
}

TEST_F(PositionModelTest, ReadersFallBackOnValuesOfTheWrongKind) {
    struct Case {
        json values;
        double lat, lng, accuracy, course, vertical, altitude, current, average;
        std::string motion;
    };
    // clang-format off
    const Case cases[] = {
        {{{"lat", nullptr}, {"accuracy", "12"}},
         1000, 1000, -1, -1, -1, -1, -1, -1, "unknown"},
        {{{"lat", 45.5}, {"lng", 7}, {"accuracy", 0}, {"bearing", 359.5}, {"verticalAccuracy", 4},
          {"altitude", -12.5}, {"speed", {{"current", -1}, {"average", -2.5}}},
          {"motionActivity", "walking"}},
         45.5, 7, 0, 359.5, 4, -12.5, -1, 2.5, "walking"},
        {{{"lat", true}, {"speed", nullptr}, {"motionActivity", 3}},
         1000, 1000, -1, -1, -1, -1, -1, -1, "unknown"},
        {{{"speed", {{"current", "fast"}, {"average", 3}}}},
         1000, 1000, -1, -1, -1, -1, -1, 3, "unknown"},
    };
    // clang-format on
    for (const auto& c : cases) {
        PositionModel record = PositionModel::fromJson({});
        record.setValues(c.values);
        EXPECT_EQ(record.getLat(), c.lat) << c.values.dump();
        EXPECT_EQ(record.getLng(), c.lng) << c.values.dump();
        EXPECT_EQ(record.getAccuracy(), c.accuracy) << c.values.dump();
        EXPECT_EQ(record.getCourse(), c.course) << c.values.dump();
        EXPECT_EQ(record.getVerticalAccuracy(), c.vertical) << c.values.dump();
        EXPECT_EQ(record.getAltitude(), c.altitude) << c.values.dump();
        EXPECT_EQ(record.getCurrentSpeed(), c.current) << c.values.dump();
        EXPECT_EQ(record.getAvgSpeed(), c.average) << c.values.dump();
        EXPECT_EQ(record.getMotionActivity(), c.motion) << c.values.dump();
        // None of these values has a timestamp or confirmation text, so both date getters give
        // nothing.
        EXPECT_FALSE(record.getTimestamp()) << c.values.dump();
        EXPECT_FALSE(record.getConfirmedAt()) << c.values.dump();
    }
}

TEST_F(PositionModelTest, SpeedIncreaseAndDistance) {
    auto withAverage = [](double average) {
        return PositionModel::fromJson({{"speed", {{"average", average}}}});
    };
    const PositionModel noSpeed = PositionModel::fromJson({});
    // The increase is (own average - other average) / other average, with the other's average read
    // as its absolute value. For example 3 against 2 is 0.5, 3 against -1 (read as 1) is 2, and a
    // missing own average (-1) against 2 is -1.5. If the other's average is missing, the result is
    // the largest double.
    EXPECT_EQ(withAverage(3.0).getSpeedIncrease(noSpeed), std::numeric_limits<double>::max());
    // A stored average of -1 reads as its absolute value, so only a missing one is special.
    EXPECT_EQ(withAverage(3.0).getSpeedIncrease(withAverage(-1.0)), 2.0);
    EXPECT_EQ(withAverage(3.0).getSpeedIncrease(withAverage(2.0)), 0.5);
    EXPECT_EQ(noSpeed.getSpeedIncrease(withAverage(2.0)), -1.5);
    EXPECT_TRUE(std::isinf(withAverage(3.0).getSpeedIncrease(withAverage(0.0))));
    EXPECT_TRUE(std::isnan(withAverage(0.0).getSpeedIncrease(withAverage(0.0))));

    auto at = [](double lat, double lng) {
        return PositionModel::fromJson({{"lat", lat}, {"lng", lng}});
    };
    EXPECT_EQ(at(45.0, 7.0).getDistance(at(45.0, 7.0)), 0.0);
    // The distance uses an earth radius of 6371 km, so one degree of latitude, or of longitude at
    // the equator, is 6371000 * pi / 180, about 111194.93 m.
    EXPECT_NEAR(at(45.0, 7.0).getDistance(at(46.0, 7.0)),
                6371.0 * 1000.0 * std::numbers::pi / 180.0, 1e-6);
    EXPECT_NEAR(at(0.0, 0.0).getDistance(at(0.0, 1.0)), 111194.92664455874, 1e-6);
}

TEST_F(PositionModelTest, ForwardingItemCarriesTheTimeOnlyWhenThereIsATimestampText) {
    PositionModel record(fix(), 2.0);
    json item = record.getJsonCustomForward("dev-1", json{{"trip", 7}});
    // The item carries deviceId, the custom value as given, and a location whose time is epoch
    // seconds with the fraction dropped.
    EXPECT_EQ(item.dump(), R"({"custom":{"trip":7},"deviceId":"dev-1","location":{"accuracy":12.5,)"
                           R"("latitude":45.0,"longitude":7.25,"time":1772442005.0}})");

    // A numeric timestamp gives no "time"; a nullopt custom becomes null; latitude and accuracy
    // take the getters' fallbacks.
    json noText = PositionModel::fromJson({{"timestamp", 5}, {"lat", nullptr}, {"accuracy", "12"}})
                      .getJsonCustomForward("d", std::nullopt);
    EXPECT_FALSE(noText.at("location").contains("time"));
    EXPECT_TRUE(noText.at("custom").is_null());
    EXPECT_EQ(noText.at("location").at("latitude"), 1000.0);
    EXPECT_EQ(noText.at("location").at("accuracy"), -1.0);

    json empty =
        PositionModel::fromJson({{"timestamp", ""}}).getJsonCustomForward("d", std::nullopt);
    // An empty timestamp text still gives a "time", taken from the clock's current moment.
    EXPECT_EQ(empty.at("location").at("time"), quorvel::platform::toEpochSeconds(Clock::now()));
}

TEST_F(PositionModelTest, HostValueAndShortTextOfARecord) {
    PositionModel record(fix(), 2.0);
    // Setting a time point writes the confirmation to whole seconds, so 5.9 becomes 05.
    record.setConfirmedAt(Clock::fromUtc(2026, 3, 2, 9, 10, 5.9));
    EXPECT_EQ(record.getJson().at("confirmedAt"), "2026-03-02T09:10:05Z");
    record.setMotionType(QVMotionType::walking);
    EXPECT_EQ(record.descriptionShort(),
              "Timestamp: 2026-03-02T09:00:05Z - ConfirmAt:2026-03-02T09:10:05Z - lat: 45.0 lon: "
              "7.25 - acc: 12.5");
    quorvel::QVLocation host = record.getQVLocation();
    // The duration is the confirmation minus the timestamp: 9:10:05 - 9:00:05 = 600.
    EXPECT_EQ(host.visitDuration(), 600.0);
    EXPECT_EQ(host.motionActivity(), "walking");
    EXPECT_EQ(host.accuracy(), 12.5);
    EXPECT_EQ(host.time(), Clock::fromUtc(2026, 3, 2, 9, 0, 5));

    PositionModel timeless = PositionModel::fromJson({{"timestamp", nullptr}, {"confirmedAt", 1}});
    // Without timestamp text the short description is empty, and the host value falls back to the
    // distant past with a duration of 0.
    EXPECT_EQ(timeless.descriptionShort(), "");
    quorvel::QVLocation past = timeless.getQVLocation();
    EXPECT_EQ(past.time(), quorvel::platform::distantPast());
    EXPECT_EQ(past.visitDuration(), 0.0);
}

TEST_F(PositionModelTest, PlatformLocationRebuiltFromTheRecord) {
    Location rebuilt = PositionModel(fix(), 2.0).getLocation();
    // The rebuilt Location matches the fix except that its time has lost the 0.75 second fraction.
    EXPECT_EQ(rebuilt, Location({45.0, 7.25}, 210.5, 12.5, 3.0, 90.0, 1.5,
                                Clock::fromUtc(2026, 3, 2, 9, 0, 5)));

    Clock::advanceBy(quorvel::platform::seconds(0.5));
    Location bare =
        PositionModel::fromJson({{"timestamp", nullptr}, {"speed", nullptr}}).getLocation();
    // A null speed reads -1, and latitude comes from the initial integer 0.
    EXPECT_EQ(bare.speed(), -1.0);
    EXPECT_EQ(bare.latitude(), 0.0);
    // After the clock moves half a second, a record with no timestamp still rebuilds at 9:00:00.
    EXPECT_EQ(bare.timestamp(), Clock::fromUtc(2026, 3, 2, 9, 0, 0));
}

TEST_F(PositionModelTest, StorageTextReadsBackEqualWithEveryKindKept) {
    // A battery level of 0 gives the integer 0, which must stay an integer after reading back.
    Application::shared().device().batteryLevel = 0.0f;
    PositionModel record(fix(), 0.0);
    record.setId("srv-9");
    auto text = record.serializeJson();
    ASSERT_TRUE(text);
    // When the record can be written, description is the same as the storage text.
    EXPECT_EQ(record.description(), *text);
    PositionModel back = PositionModel::fromJsonString(*text);
    EXPECT_EQ(back.getJson(), record.getJson());
    EXPECT_EQ(back.serializeJson(), text);
    EXPECT_TRUE(back.getJson().at("battery").at("level").is_number_integer());
    EXPECT_TRUE(back.getJson().at("isLast").is_boolean());
    EXPECT_TRUE(back.getJson().at("speed").at("average").is_number_float());

    PositionModel defaults = PositionModel::fromJsonString(kInitialValues);
    // Reading the initial values keeps latitude an integer, so writing them gives back the same
    // text.
    EXPECT_TRUE(defaults.getJson().at("lat").is_number_integer());
    EXPECT_EQ(defaults.serializeJson(), kInitialValues);

    record.values()["lat"] = kNaN;
    // With a NaN latitude, description gives its fallback text and nothing is written.
    EXPECT_EQ(record.description(), "Empty PositionModel");
    EXPECT_FALSE(record.serializeJson());
}

// A record written once and changed afterwards is written with the change, also where the JSON
// values compare equal but are written differently (1 and 1.0, 0.0 and -0.0), deep inside the
// sub-records, and in a copy made before the change.
TEST_F(PositionModelTest, StorageTextFollowsEveryChangeAfterAWrite) {
    PositionModel record = PositionModel::fromJsonString(kInitialValues);
    const std::vector<std::pair<const char*, std::function<void(json&)>>> changes = {
        {"integer to float", [](json& v) { v["lat"] = 0.0; }},
        {"zero to negative zero", [](json& v) { v["lat"] = -0.0; }},
        {"float to integer", [](json& v) { v["lat"] = 0; }},
        {"nested number", [](json& v) { v["speed"]["average"] = 1.5; }},
        {"nested number again", [](json& v) { v["speed"]["average"] = 1.25; }},
        {"key added deep", [](json& v) { v["consentsMap"]["analysis"] = true; }},
        {"bool flipped deep", [](json& v) { v["consentsMap"]["analysis"] = false; }},
        {"key added", [](json& v) { v["id"] = "srv-1"; }},
        {"key removed", [](json& v) { v.erase("id"); }},
        {"text", [](json& v) { v["motionActivity"] = "walking"; }},
        {"kind of a key",
         [](json& v) {
             v["battery"] = json::array({1, 2});
         }},
        {"element of a list", [](json& v) { v["battery"][1] = 3; }},
    };
    // Each change below must give a new text that equals the current dump and repeats on a second
    // write, even when 0 and 0.0, or 0.0 and -0.0, compare equal as JSON.
    std::string previous = *record.serializeJson();
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change(record.values());
        auto text = record.serializeJson();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, record.getJson().dump());
        EXPECT_NE(*text, previous);
        EXPECT_EQ(record.serializeJson(), text);  // written again unchanged
        previous = *text;
    }

    // The copy keeps the text of the record as it was when copied, and the later change to the
    // record does not reach it.
    PositionModel before = record;
    record.setMotionActivity("running");
    EXPECT_EQ(before.serializeJson(), previous);
    EXPECT_EQ(record.serializeJson(), record.getJson().dump());

    // Each write checks the current values, so a refused write is not replaced by an earlier text,
    // and a valid value written afterwards is taken up.
    record.values()["lat"] = kNaN;  // refused each time, not taken from an earlier write
    EXPECT_FALSE(record.serializeJson());
    EXPECT_FALSE(record.serializeJson());
    record.values()["lat"] = 2;
    EXPECT_EQ(record.serializeJson(), record.getJson().dump());
}

TEST_F(PositionModelTest, CopyHasEqualValuesItsOwnDictionaryAndIsNotSending) {
    PositionModel record(fix(), 2.0);
    record.setSending(true);
    PositionModel copy = record.copy();
    // A copy starts not sending even when the original is sending.
    EXPECT_FALSE(copy.getSending());
    EXPECT_EQ(copy.getJson(), record.getJson());
    copy.setConfirmedAt(std::string("2026-03-02T10:00:00Z"));
    // Changing the copy leaves the original's confirmation alone, so the copy has its own
    // dictionary.
    EXPECT_EQ(record.getJson().at("confirmedAt"), "2026-03-02T09:00:05Z");

    record.setId("a");
    record.setId(std::nullopt);
    // setId(nullopt) leaves the earlier id in place.
    EXPECT_EQ(record.getId(), "a");
    // equalsTo is true although the two differ in id and confirmation, so it does not compare
    // those keys; an empty record is still unequal.
    EXPECT_TRUE(record.equalsTo(copy));
    EXPECT_FALSE(record.equalsTo(PositionModel::fromJson({})));
}

TEST_F(PositionModelTest, ValidityNeedsEveryKeyWithItsTypeAndValidSubRecords) {
    PositionModel record(fix(), 2.0);
    // The record from a fix lacks only the id, and that is enough to make it invalid.
    EXPECT_FALSE(record.isValid());
    record.setId("srv-1");
    EXPECT_TRUE(record.isValid());

    const std::pair<const char*, json> breakers[] = {
        {"battery", {{"level", "50"}, {"charging", true}}},
        {"speed", {{"current", 1.0}, {"average", 1.0}}},
        {"consentsMap", {{"analysis", 1}, {"customizationAndAdTargeting", false}}},
        {"isLast", 0},
    };
    for (const auto& [key, value] : breakers) {
        PositionModel broken = record.copy();
        broken.values()[key] = value;
        EXPECT_FALSE(broken.isValid()) << key;
    }
}

}  // namespace
