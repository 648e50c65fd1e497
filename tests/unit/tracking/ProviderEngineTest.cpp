// The provider classifier: the provider of one fix, the 20-minute window and its thresholds, the
// flag written once per change and kept across a relaunch, and a damaged stored list.
#include <limits>

#include <nlohmann/json.hpp>

#include "TrackingTestSupport.h"
#include "diagnostics/QVDateFormatter.h"
#include "storage/PersistentManager.h"
#include "tracking/ProviderEngine.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Fixture over TrackingTest whose helpers reach the engine's singleton and the JSON text it keeps
// under QVLocationProviders, so a test can seed or inspect that list directly.
class ProviderEngineTest : public TrackingTest {
protected:
    static ProviderEngine& engine() { return ProviderEngine::shared(); }
    static std::optional<std::string> storedList() {
        return PersistentManager::shared().readString("QVLocationProviders");
    }
    /// A fix at the current time with the given speed and accuracy.
    static platform::Location now(double speed, double accuracy) {
        // Only speed and accuracy vary; the fix carries the simulated clock's current time, so
        // each call lands on the second the loop has reached.
        return platform::Location({45.0, 7.0}, 0.0, accuracy, 5.0, -1.0, speed,
                                  platform::Clock::now());
    }
};

}  // namespace

TEST_F(ProviderEngineTest, ProviderOfOneFix) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double speed;
        double accuracy;
        ProviderIdentified expected;
    };
    // The table pins the boundaries: below 45 m with a speed of zero or more is gps, while a
    // negative speed never is; 45 m up to and including 250 m is wifi; anything above 250 m is
    // network; and a NaN accuracy comes out as wifi.
    for (const Case& c :
         {Case{0.0, 44.9, ProviderIdentified::gps}, Case{12.0, 4.0, ProviderIdentified::gps},
          Case{5.0, 45.0, ProviderIdentified::wifi}, Case{-1.0, 10.0, ProviderIdentified::wifi},
          Case{5.0, 250.0, ProviderIdentified::wifi}, Case{5.0, 250.1, ProviderIdentified::network},
          Case{-1.0, 1200.0, ProviderIdentified::network},
          Case{5.0, nan, ProviderIdentified::wifi}}) {
        SCOPED_TRACE(testing::Message() << c.speed << " m/s, " << c.accuracy << " m");
        EXPECT_EQ(engine().identify(now(c.speed, c.accuracy)), c.expected);
    }
    EXPECT_EQ(getDescription(ProviderIdentified::network), "network");
    EXPECT_EQ(buildProviderIdentified("wifi"), ProviderIdentified::wifi);
    // Names are matched exactly, so the upper-case spelling is not recognised and maps to unknown.
    EXPECT_EQ(buildProviderIdentified("GPS"), ProviderIdentified::unknown);
}

TEST_F(ProviderEngineTest, WindowDecisionTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, const char*>> detections;  // seconds before now, provider
        bool expected;
        bool windowTooShort;
    };
    // The rules these cases pin are more than five detections, a span of at least 840 s from
    // oldest to newest, and a gps share above 0.75. Entries more than 1200 s from now on either
    // side are dropped first. A short span is logged even when the count also fails (five over 400
    // s), while five over 900 s log nothing, so the span is judged first.
    const std::vector<Case> cases = {
        {"five gps over 900 s: five is not above 5",
         {{0, "gps"}, {225, "gps"}, {450, "gps"}, {675, "gps"}, {900, "gps"}},
         false,
         false},
        {"six over exactly 840 s, five gps",
         {{0, "gps"}, {168, "gps"}, {336, "wifi"}, {504, "gps"}, {672, "gps"}, {840, "gps"}},
         true,
         false},
        {"eight over 1000 s, six gps: a ratio of exactly 0.75",
         {{0, "gps"},
          {100, "gps"},
          {200, "network"},
          {300, "gps"},
          {400, "gps"},
          {500, "wifi"},
          {700, "gps"},
          {1000, "gps"}},
         false,
         false},
        {"spanning 800 s, all gps",
         {{0, "gps"},
          {100, "gps"},
          {200, "gps"},
          {400, "gps"},
          {600, "gps"},
          {700, "gps"},
          {800, "gps"}},
         false,
         true},
        {"1200 s old stays and makes the span",
         {{0, "gps"}, {100, "gps"}, {200, "gps"}, {300, "gps"}, {400, "gps"}, {1200, "gps"}},
         true,
         false},
        {"1201 s old is dropped first",
         {{0, "gps"}, {100, "gps"}, {200, "gps"}, {300, "gps"}, {400, "gps"}, {1201, "gps"}},
         false,
         true},
        {"a detection of the future beyond the window is dropped as well",
         {{-1300, "wifi"},
          {0, "gps"},
          {200, "gps"},
          {400, "gps"},
          {600, "gps"},
          {800, "gps"},
          {900, "gps"}},
         true,
         false},
    };
    runFor(3600);  // so that the oldest detections lie after the start of the clock
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json list = nlohmann::json::object();
        for (const auto& [before, provider] : c.detections) {
            // Keys are second-resolution timestamps and values are provider names, the same shape
            // the engine writes.
            list[QVDateFormatter::stringFromDate(platform::Clock::now() -
                                                 platform::seconds(before))] = provider;
        }
        PersistentManager::shared().storeString("QVLocationProviders", list.dump());
        // runInChild gives each case an engine that reads the list just stored, as after a
        // relaunch; the case fails if the child's expectations fail.
        EXPECT_TRUE(runInChild([&] {
                        EXPECT_EQ(engine().isGpsOverThreshold(), c.expected);
                        EXPECT_EQ(
                            count("GPS-OVER-THRESHOLD returning false not enough time window: "),
                            c.windowTooShort ? 1u : 0u);
                    }).passed());
    }
}

TEST_F(ProviderEngineTest, DetectionsAreStoredOnePerSecondAndTheFlagIsWrittenOncePerChange) {
    // With nothing stored there is no list, the flag is off, and the window check answers false.
    EXPECT_FALSE(engine().time2enumList());
    EXPECT_FALSE(engine().lastGpsOverThreshold());
    EXPECT_FALSE(engine().isGpsOverThreshold());

    // Two fixes within one second share the entry of the later one.
    engine().newDetection(now(3.0, 8.0));
    // 400 ms keeps the second fix inside the same clock second, so both map to one key and the
    // wifi fix overwrites the gps one.
    loop.runFor(std::chrono::milliseconds(400));
    engine().newDetection(now(-1.0, 65.0));
    ASSERT_TRUE(storedList());
    EXPECT_EQ(nlohmann::json::parse(*storedList()),
              nlohmann::json({{"2026-03-02T09:00:00Z", "wifi"}}));

    // Satellite fixes for 840 s: the sixth distinct second turns the flag on.
    for (double t : {168.0, 336.0, 504.0, 672.0}) {
        runUntil(t);
        engine().newDetection(now(3.0, 8.0));
    }
    // After 672 s there are five entries (wifi at 0 and four gps), which is not above five, so the
    // flag stays off and nothing is written.
    EXPECT_FALSE(engine().lastGpsOverThreshold());
    EXPECT_FALSE(PersistentManager::shared().readBool("ProviderEngine.wifidetected"));
    runUntil(840);
    // This is the sixth entry: 5 of 6 gps is 0.83 over a span of 840 s, so the flag turns on and
    // is written as true.
    engine().newDetection(now(3.0, 8.0));
    EXPECT_TRUE(engine().lastGpsOverThreshold());
    EXPECT_TRUE(PersistentManager::shared().readBool("ProviderEngine.wifidetected"));

    // The same answer again: no write (the key removed behind its back stays so).
    PersistentManager::shared().removeBoolean("ProviderEngine.wifidetected");
    runUntil(900);
    // The answer is still true, so nothing is written and the removed key keeps reading as false.
    engine().newDetection(now(3.0, 8.0));
    EXPECT_TRUE(engine().lastGpsOverThreshold());
    EXPECT_FALSE(PersistentManager::shared().readBool("ProviderEngine.wifidetected"));

    // Cell fixes pull the share down: the flag goes off once.
    for (double t : {910.0, 920.0}) {
        runUntil(t);
        // At 910 s the list holds eight entries with six gps, a share of exactly 0.75, so the flag
        // flips off here. At 920 s, six of nine keeps it off without another change.
        engine().newDetection(now(-1.0, 900.0));
    }
    EXPECT_FALSE(engine().lastGpsOverThreshold());
    EXPECT_TRUE(PersistentManager::shared().containsBooleanKey("ProviderEngine.wifidetected"))
        << "the change is written";
    EXPECT_FALSE(PersistentManager::shared().readBool("ProviderEngine.wifidetected"));

    // The entries older than 20 minutes are gone at the next detection.
    runUntil(1500);
    engine().newDetection(now(3.0, 8.0));
    // The cutoff is 1500 − 1200 = 300 s, so the entries at 0 and 168 s go, leaving 336, 504, 672,
    // 840, 900, 910, 920 and 1500.
    EXPECT_EQ(nlohmann::json::parse(*storedList()).size(), 8u);  // 336 s and later
}

TEST_F(ProviderEngineTest, TheFlagSurvivesARelaunch) {
    // Six gps fixes 200 s apart span 1000 s, which turns the flag on inside the child.
    ASSERT_TRUE(runInChild([&] {
                    for (double t : {0.0, 200.0, 400.0, 600.0, 800.0, 1000.0}) {
                        runUntil(t);
                        engine().newDetection(now(3.0, 8.0));
                    }
                    EXPECT_TRUE(engine().lastGpsOverThreshold());
                }).passed());
    // Back outside the child, the engine gets both the flag and the six entries from what the
    // child stored.
    EXPECT_TRUE(engine().lastGpsOverThreshold());
    EXPECT_EQ(engine().time2enumList()->size(), 6u);
}

TEST_F(ProviderEngineTest, DamagedStoredListReadsAsAbsentAndIsReplaced) {
    // Truncated JSON text that cannot be parsed.
    PersistentManager::shared().storeString("QVLocationProviders", "{\"2026-03-02T08:59:00Z\": ");
    EXPECT_FALSE(engine().time2enumList());
    EXPECT_EQ(PersistentManager::shared().readString("QVLocationProviders"),
              "{\"2026-03-02T08:59:00Z\": ")
        << "the damaged text is left as it was until the next write";

    // The first write replaces the damaged text with a list holding only the new entry; nothing of
    // the unreadable text is kept.
    engine().newDetection(now(3.0, 8.0));
    EXPECT_EQ(nlohmann::json::parse(*storedList()),
              nlohmann::json({{"2026-03-02T09:00:00Z", "gps"}}));
}

TEST_F(ProviderEngineTest, StoredJsonOfTheWrongShapeReadsAsAbsent) {
    // An array, an object with a non-string value, and a bare string all read as no list, so the
    // check answers false.
    for (const char* text : {"[\"gps\"]", "{\"2026-03-02T08:59:00Z\": 3}", "\"gps\""}) {
        SCOPED_TRACE(text);
        PersistentManager::shared().storeString("QVLocationProviders", text);
        EXPECT_TRUE(runInChild([] {
                        EXPECT_FALSE(engine().time2enumList());
                        EXPECT_FALSE(engine().isGpsOverThreshold());
                    }).passed());
    }
}
