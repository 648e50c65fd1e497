// The replay's reading of a day on hand-made input: which released stays match the track's stays
// (recall and precision), the error quantiles kept in bounded memory, and what it reads in the
// framework's console (error lines, fixes rejected by rule and by stretch).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DayReport.h"
#include "FrameworkConsole.h"
#include "WireTime.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

using nlohmann::json;
using quorvel::platform::TimePoint;
namespace replay = quorvel::replay;
namespace platform = quorvel::platform;

// Named: the test files of this folder may be built as one translation unit.
namespace day_report {

// Turns metre offsets north into degrees of latitude, so 20 m north becomes 20 / 111195, about
// 0.00018°.
constexpr double kMetresPerDegreeLatitude = 111195.0;
// Every time in these tests is an offset from this instant; the parse result is dereferenced
// directly, so the literal must stay parseable.
const TimePoint kStart = *platform::parseIsoTime("2024-05-01T08:00:00Z");

// Fractional minutes become seconds, so at(10.5) lies 630 s after kStart.
TimePoint at(double minutes) {
    return kStart + platform::seconds(minutes * 60.0);
}

/// Ten minutes' walk east, thirty minutes at (47.0, 8.01) wandering 20 m north and south, ten
/// minutes' walk on; a point every 30 s.
platform::Track walkStayWalk() {
    // The track has 20 + 61 + 20 = 101 points, in time order, from minute 0 to minute 50.
    std::vector<platform::TrackPoint> points;
    auto point = [&points](double minutes, double lat, double lng) {
        platform::TrackPoint p;
        p.time = at(minutes);
        p.coordinate = {lat, lng};
        points.push_back(p);
    };
    // The first walk covers minutes 0 to 9.5, with longitude stepping 0.0005° from 8.0 to 8.0095,
    // so it ends half a step short of the stay's longitude.
    for (int i = 0; i < 20; ++i) {
        point(i * 0.5, 47.0, 8.0 + 0.0005 * i);
    }
    // The stay has 61 points from minute 10 to minute 40, alternating 20 m north and 20 m south,
    // so its points span 40 m while its centroid stays on 47.0.
    for (int i = 0; i <= 60; ++i) {
        const double north = (i % 2 == 0 ? 20.0 : -20.0) / kMetresPerDegreeLatitude;
        point(10 + i * 0.5, 47.0 + north, 8.01);
    }
    // Starting at 1 keeps the second walk from repeating the stay's minute-40 point; it runs from
    // minute 40.5 to minute 50.
    for (int i = 1; i <= 20; ++i) {
        point(40 + i * 0.5, 47.0, 8.01 + 0.0005 * i);
    }
    auto track = platform::Track::make(points, "walk");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a void
    // function.
    EXPECT_TRUE(track);
    return *track;
}

/// A stay the host heard released: first at its time, then confirmed at `to`.
void release(json& delivered, double from, double to, double lat, double lng,
             std::optional<double> accuracy) {
    // Each call adds two rows with the same time, heard first at `from` and then at `to`; the
    // precision test's count of four released stays from four calls shows the report reads the
    // pair as one stay.
    for (double confirmed : {from, to}) {
        delivered.push_back({{"time", replay::wireTime(at(from))},
                             {"lat", lat},
                             {"lng", lng},
                             {"accuracy", accuracy ? json(*accuracy) : json(nullptr)},
                             {"confirmedAt", replay::wireTime(at(confirmed))},
                             {"heardAt", replay::wireTime(at(confirmed))}});
    }
}

}  // namespace day_report

TEST(DayReportTest, AReleasedStayIsFoundWithinTheStayRadiusPlusItsAccuracyOfTheStaysPoints) {
    using namespace day_report;
    // In this track the report finds exactly one stay, which every case below checks first.
    const auto track = walkStayWalk();
    // The stay's northernmost points lie 20 m north of 47.0; a place north of them is nearest
    // to them.
    const double north = 47.0 + 20.0 / kMetresPerDegreeLatitude;
    // A case's `metres` is measured from the stay's northernmost points, not from its centroid, so
    // a 90 m case is about 110 m from the centroid.
    auto metresNorth = [&](double metres) { return north + metres / kMetresPerDegreeLatitude; };
    struct Case {
        const char* name;
        double from, to;  // minutes
        double metres;    // north of the stay's northernmost points
        std::optional<double> accuracy;
        bool found;
    };
    // The allowed distance is 100 m plus the accuracy. For example, 130 m with accuracy 40 allows
    // 140 m and is found, while accuracy 20 allows 120 m and is not. An unknown accuracy allows
    // 100 m. The times only need to overlap the stay's minutes 10 to 40, so minutes 2 to 12 count
    // and minutes 0 to 8 do not.
    const Case cases[] = {
        {"on the stay", 11, 39, 0, 10.0, true},
        // 110 m from the centroid: the stay radius alone holds it.
        {"beyond a tighter match radius", 11, 39, 90, std::nullopt, true},
        {"within the radius plus its accuracy", 11, 39, 130, 40.0, true},
        {"beyond the radius plus its accuracy", 11, 39, 130, 20.0, false},
        {"beyond the radius, accuracy unknown", 11, 39, 130, std::nullopt, false},
        {"before the stay", 0, 8, 0, 10.0, false},
        {"after the stay", 41, 55, 0, 10.0, false},
        {"overlapping its start", 2, 12, 50, 10.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json delivered = json::array();
        release(delivered, c.from, c.to, metresNorth(c.metres), 8.01, c.accuracy);
        const json stays = replay::dayReport(track, delivered)["stays"];
        // There is one stay of the track, so recall is found / 1: either 1.0 or 0.0.
        ASSERT_EQ(stays["ofTrack"].size(), 1u);
        EXPECT_EQ(stays["found"], c.found ? 1 : 0);
        EXPECT_EQ(stays["recall"], c.found ? 1.0 : 0.0);
        // The track stay's `released` entry is an object only when some released stay matched it.
        const json& match = stays["ofTrack"][0]["released"];
        EXPECT_EQ(match.is_object(), c.found) << match.dump();
        if (c.found) {
            // `metres` is the distance to the nearest stay point, so it matches the case's offset
            // within 1 m.
            EXPECT_NEAR(match["metres"].get<double>(), c.metres, 1.0);
            // An unknown accuracy adds nothing, which leaves the bare 100 m radius.
            EXPECT_NEAR(match["allowedMetres"].get<double>(), 100 + c.accuracy.value_or(0), 0.1);
        }
        // The released stay says which stay of the track it is on.
        EXPECT_EQ(stays["released"][0]["ofTrack"], c.found ? json(0) : json(nullptr));
    }
}

TEST(DayReportTest, PrecisionCountsReleasedStaysOfTenMinutesOrMoreThatMatchNoStay) {
    using namespace day_report;
    const auto track = walkStayWalk();
    json delivered = json::array();
    // The minimum length is ten minutes, so the rows from minute 1 to 6 are left out of
    // releasedOfMinimum. That leaves 3 of the 4 stays, 2 of which match, so precision is 2/3.
    release(delivered, 12, 38, 47.0, 8.01, 15.0);     // on the stay
    // A second release on the same stay counts toward releasedMatching but not toward found, so
    // recall stays 1.0 instead of reaching 2.
    release(delivered, 14, 30, 47.0, 8.01, 15.0);     // on it again: no second find
    // This one runs from minute 40.5 to 55, all on the second walk, so it lasts long enough but
    // matches no stay.
    release(delivered, 40.5, 55, 47.0, 8.015, 15.0);  // 14.5 min on the walk: no stay
    release(delivered, 1, 6, 47.0, 8.0, 15.0);        // 5 min: too short to count
    const json stays = replay::dayReport(track, delivered)["stays"];
    EXPECT_EQ(stays["released"].size(), 4u);
    EXPECT_EQ(stays["found"], 1);
    EXPECT_EQ(stays["recall"], 1.0);
    EXPECT_EQ(stays["releasedOfMinimum"], 3);
    EXPECT_EQ(stays["releasedMatching"], 2);
    EXPECT_EQ(stays["releasedMatchingNone"], 1);
    EXPECT_NEAR(stays["precision"].get<double>(), 2.0 / 3.0, 0.001);

    // Nothing released: no precision to speak of, and no stay found.
    const json none = replay::dayReport(track, json::array())["stays"];
    // With no released stay of the minimum length, the precision denominator is zero, and the
    // report writes null rather than dividing.
    EXPECT_TRUE(none["precision"].is_null());
    // Recall still has a denominator, the one stay of the track, so it is 0 / 1.
    EXPECT_EQ(none["recall"], 0.0);
}

TEST(DayReportTest, AReleasedStayAtARestInATrackGapIsCountedApartNotAgainstPrecision) {
    using namespace day_report;
    // Ten minutes' walk east, no point for two hours, then ten minutes' walk 5 km north: across
    // the gap the device rests at the walk's last point, where the track has no stay.
    std::vector<platform::TrackPoint> points;
    // The first walk has 21 points from minute 0 to 10 and ends at (47.0, 8.01), the place where
    // the device rests across the gap.
    for (int i = 0; i <= 20; ++i) {
        platform::TrackPoint p;
        p.time = at(i * 0.5);
        p.coordinate = {47.0, 8.0 + 0.0005 * i};
        points.push_back(p);
    }
    // The second walk resumes at minute 130 at about 5 km north of the rest (0.045° of latitude)
    // and runs to minute 140.
    for (int i = 0; i <= 20; ++i) {
        platform::TrackPoint p;
        p.time = at(130 + i * 0.5);
        p.coordinate = {47.045 + 0.0005 * i, 8.01};
        points.push_back(p);
    }
    auto track = platform::Track::make(points, "rest");
    ASSERT_TRUE(track);
    // The 120-minute pause between minute 10 and minute 130 is 7200 s, well over the 600 s limit,
    // so the track has one gap and, having no stay points, no stay.
    track->setGapLimit(600);
    ASSERT_EQ(track->gaps().size(), 1u);
    const double north500m = 47.0 + 500.0 / kMetresPerDegreeLatitude;
    struct Case {
        const char* name;
        double from, to;  // minutes
        double lat, lng;
        bool atRest;
    };
    // Every case lasts at least ten minutes; the last one runs from minute 131 to 141, exactly
    // ten, so the minimum includes its bound. Only the first two lie in the gap at the rest's
    // place. The 500 m case misses the rest by distance, and the last misses the gap by time.
    const Case cases[] = {
        {"from the arrival through the gap, at the rest", 9, 130, 47.0, 8.01, true},
        {"inside the gap, at the rest", 40, 120, 47.0, 8.01, true},
        {"during the gap, 500 m from the rest", 40, 120, north500m, 8.01, false},
        {"at the rest's place after the gap", 131, 141, 47.0, 8.01, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json delivered = json::array();
        release(delivered, c.from, c.to, c.lat, c.lng, 20.0);
        const json day = replay::dayReport(*track, delivered);
        const json& stays = day["stays"];
        // The track has no stay, so any released stay of the minimum length is either at a rest in
        // a gap or matches nothing.
        EXPECT_TRUE(stays["ofTrack"].empty());
        EXPECT_EQ(stays["releasedOfMinimum"], 1);
        EXPECT_EQ(stays["releasedMatching"], 0);
        EXPECT_EQ(stays["releasedAtRestInGap"], c.atRest ? 1 : 0);
        EXPECT_EQ(stays["releasedMatchingNone"], c.atRest ? 0 : 1);
        // Scored only where the track could show the stay.
        EXPECT_EQ(stays["precision"], c.atRest ? json(nullptr) : json(0.0));
        // `atRestInGap` holds the index of the gap, here 0, and is null when the stay is not at
        // rest.
        EXPECT_EQ(stays["released"][0]["atRestInGap"], c.atRest ? json(0) : json(nullptr));
        EXPECT_EQ(replay::daySummary(day).find(
                      "at a rest in a track gap (not scored: the track has no points there): 1") !=
                      std::string::npos,
                  c.atRest)
            << replay::daySummary(day);
    }
}

// The warning applies only to steps of at least 1 km covered at over 400 km/h. Nine degrees of
// latitude is about 1001 km, so it is flagged both after 1 s and after 7200 s, where it works out
// to about 500 km/h. The train's 0.9°, about 100 km in 1800 s, is about 200 km/h and is not
// flagged. The 0.008° glitch, about 890 m, is under 1 km. Steps to and from 0°, 0° are not
// counted.
TEST(DayReportTest, AStepNoTravelOnTheGroundMakesIsWarnedAbout) {
    using namespace day_report;
    // 9° of latitude: about 1,000 km.
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::pair<double, double>>> points;  // seconds, lat, lng
        std::uint64_t steps;
        // An empty string is used only by cases with no steps, because the check on the warning's
        // duration text runs only when steps > 0.
        std::string lasting = {};  // how long the first step took, as the warning says it
    };
    const Case cases[] = {
        {"1,000 km in a second", {{0, {47, 8}}, {1, {56, 8}}, {60, {56, 8.001}}}, 1, "in 1 s"},
        {"1,000 km after a 2 h gap",
         {{0, {47, 8}}, {7200, {56, 8}}, {7260, {56, 8.001}}},
         1,
         "in 2.0 h"},
        {"both, and back", {{0, {47, 8}}, {1, {56, 8}}, {7201, {47, 8}}}, 2, "in 1 s"},
        // Two points of one time, or closer than the report's tenth of a second, take no time.
        {"1,000 km between points of one time",
         {{0, {47, 8}}, {0, {56, 8}}, {60, {56, 8.001}}},
         1,
         "in less than 0.1 s"},
        {"1,000 km in 20 ms",
         {{0, {47, 8}}, {0.02, {56, 8}}, {60, {56, 8.001}}},
         1,
         "in less than 0.1 s"},
        {"1,000 km in half a second",
         {{0, {47, 8}}, {0.5, {56, 8}}, {60, {56, 8.001}}},
         1,
         "in 0.5 s"},
        {"a fast train", {{0, {47, 8}}, {1800, {47.9, 8}}}, 0},
        {"a glitch shorter than a kilometre", {{0, {47, 8}}, {1, {47.008, 8}}}, 0},
        {"to 0°, 0° and back", {{0, {47, 8}}, {1, {0, 0}}, {2, {47, 8.001}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::TrackPoint> points;
        for (const auto& [seconds, place] : c.points) {
            platform::TrackPoint p;
            p.time = kStart + platform::seconds(seconds);
            p.coordinate = {place.first, place.second};
            points.push_back(p);
        }
        auto track = platform::Track::make(points, "steps");
        ASSERT_TRUE(track);
        // The result is dereferenced without a check, so every track here must yield a report.
        const json steps = *replay::implausibleSteps(*track);
        EXPECT_EQ(steps["count"], c.steps);
        const std::string warning = replay::implausibleStepsWarning(steps);
        EXPECT_EQ(warning.empty(), c.steps == 0) << warning;
        if (c.steps > 0) {
            const json& first = steps["examples"][0];
            // Only the first example is checked, and it is always the 9° jump that starts at
            // kStart.
            EXPECT_NEAR(first["km"].get<double>(), 1001.0, 3.0);
            EXPECT_EQ(first["from"], replay::wireTime(kStart));
            // The step's seconds are rounded to a tenth, so 0.02 s becomes 0.0, 0.5 s stays 0.5
            // and 7200 s stays 7200.
            EXPECT_EQ(first["seconds"], std::round(c.points[1].first * 10.0) / 10.0);
            EXPECT_NE(warning.find(std::to_string(c.steps) +
                                   " implausible step(s) in the track, each 1 km or more at over "
                                   "400 km/h"),
                      std::string::npos)
                << warning;
            EXPECT_NE(warning.find(" km " + c.lasting + " from 2024-05-01T08:00:00Z"),
                      std::string::npos)
                << warning;
            // A step rounded to zero is written as "less than 0.1 s" and never as "0 s".
            EXPECT_EQ(warning.find(" in 0 s"), std::string::npos) << warning;
        }
    }
}

TEST(DayReportTest, RowsKeptAsTextAreWrittenAsTheObjectsTheyAre) {
    using namespace day_report;
    const auto track = walkStayWalk();
    json delivered = json::array();
    release(delivered, 12, 38, 47.0, 8.01, 15.0);
    release(delivered, 40.5, 55, 47.0, 8.015, 15.0);
    const json fetches = {{{"at", "2024-05-01T08:20:00Z"}, {"launch", 1}},
                          {{"at", "2024-05-01T08:50:00Z"}, {"launch", 1}}};
    const auto heard = replay::JsonLines::fromArray(delivered);
    const auto fetchLines = replay::JsonLines::fromArray(fetches);
    // The same input is reported twice: once with rows kept as JSON objects and once with each row
    // kept as its text.
    json objects = replay::dayReport(track, heard, fetchLines, replay::Rows::Objects);
    json text = replay::dayReport(track, heard, fetchLines, replay::Rows::Text);
    ASSERT_EQ(text["stays"]["released"].size(), 2u);
    // In the Text form, the rows of the released stays, the track stays and the positions per hour
    // are strings, not objects.
    EXPECT_TRUE(text["stays"]["released"][0].is_string());
    EXPECT_TRUE(text["stays"]["ofTrack"][0].is_string());
    EXPECT_TRUE(text["timeline"]["positionsPerHour"][0].is_string());
    // The fetches are added in both forms, as objects in one report and as dumped strings in the
    // other, so writeReport is tested on rows that never came from dayReport.
    objects["backgroundFetches"] = fetches;
    text["backgroundFetches"] = json::array();
    for (const auto& f : fetches) {
        text["backgroundFetches"].push_back(f.dump());
    }
    // Beside them, values of every other kind: empty lists and objects, text to escape.
    for (json* report : {&objects, &text}) {
        (*report)["other"] = {{"empty", json::array()},
                              {"none", json::object()},
                              {"text", "a \"quoted\" \xC3\xBC\n"},
                              {"number", -1.5},
                              {"list", {1, "two", nullptr}}};
    }
    std::ostringstream expected;
    // For nlohmann::json, the stream width sets the indent, so this is the object report printed
    // with an indent of 2.
    expected << std::setw(2) << objects;
    std::ostringstream fromText;
    std::ostringstream fromObjects;
    replay::writeReport(fromText, text);
    replay::writeReport(fromObjects, objects);
    // Both forms must print byte for byte as the object report does, which means text rows are
    // written as the objects they hold.
    EXPECT_EQ(fromText.str(), expected.str());
    EXPECT_EQ(fromObjects.str(), expected.str());
    // The summary must not depend on the form in which the rows are kept.
    EXPECT_EQ(replay::daySummary(text), replay::daySummary(objects));
}

TEST(DayReportTest, ErrorQuantilesInBoundedMemoryStayWithinTheirBound) {
    // Distances as a day of 1 Hz fixes gives them: mostly metres, a tail of kilometres.
    std::mt19937_64 random(7);
    // Near values follow an exponential distribution with a mean of 15 m.
    std::exponential_distribution<double> near(1.0 / 15.0);
    std::uniform_real_distribution<double> far(1000.0, 50000.0);
    std::vector<double> values;
    replay::DistanceQuantiles quantiles;
    for (int i = 0; i < 200000; ++i) {
        // Every 50th value is drawn from 1 to 50 km, so 2% of the values fall in the tail and the
        // 0.99 quantile lands inside it.
        const double v = i % 50 == 0 ? far(random) : near(random);
        values.push_back(v);
        quantiles.add(v);
    }
    std::sort(values.begin(), values.end());
    for (double p : {0.0, 0.05, 0.5, 0.95, 0.99, 1.0}) {
        SCOPED_TRACE(p);
        // Nearest rank is ceil(p·n), floored at 1: p = 0 picks the minimum, p = 0.5 picks rank
        // 100000 and p = 1 picks the maximum.
        const auto rank = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))));
        const double exact = values[rank - 1];
        ASSERT_TRUE(quantiles.quantile(p));
        // The tolerance is relative with a small absolute floor: about 0.0016 m for a 15 m
        // quantile and about 3 m for a 30 km one.
        EXPECT_NEAR(*quantiles.quantile(p), exact, 1e-4 * (exact + 1.0));
    }
    EXPECT_EQ(quantiles.count(), values.size());

    replay::DistanceQuantiles few;
    // An empty sketch has no quantile, rather than returning zero.
    EXPECT_FALSE(few.quantile(0.5));
    for (double v : {4.0, 1.0, 3.0, 2.0}) {
        few.add(v);
    }
    // NaN is neither counted nor stored, so the count stays at the four real distances.
    few.add(std::nan(""));  // not a distance: left out
    EXPECT_EQ(few.count(), 4u);
    // With four values, p = 0.5 gives rank ceil(2) = 2, which is 2.0, and p = 0.95 gives rank
    // ceil(3.8) = 4, which is 4.0.
    EXPECT_NEAR(*few.quantile(0.5), 2.0, 1e-3);
    EXPECT_NEAR(*few.quantile(0.95), 4.0, 1e-3);
}

TEST(FrameworkConsoleTest, ErrorLinesAndRejectedFixesByRuleAndStretch) {
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-console");
    const std::filesystem::path file = std::filesystem::path(dir) / "console.log";
    // The stamp carries a process part ("[1:2:3]") and a time in UTC; the error lines below are
    // expected back with the process part removed.
    auto stamp = [](const char* time) {
        return std::string("[QV-Behaviour] [1:2:3] [2024-05-01T") + time + ".000+0000] ";
    };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before console.read opens it.
    std::ofstream(file)
        << stamp("08:00:00") << "validator - checking locations validity:\n"
        << " <+47.0,+8.0> +/- 65.00m\n"
        << stamp("08:00:00")
        << "validator - discarding by speed constraints\n"
        // In the stretch from 09:00 to 11:00.
        << stamp("09:10:00") << "validator - checking locations validity:\n"
        << stamp("09:10:00") << "validator - discarding by speed constraints\n"
        << stamp("09:20:00") << "validator - checking locations validity:\n"
        << stamp("09:20:00") << "validator - returning false 00\n"
        << stamp("09:30:00") << "validator - horizontal accuracy < 0\n"  // a look, no verdict
        << stamp("09:40:00") << "validator - checking locations validity:\n"
        << stamp("09:40:00") << "validator - horizontal accuracy < 0\n"
        << "slcTracker - bad horizontal accuracy: 900.0\n"  // no stamp: the last one's time
        << stamp("10:00:00") << "validator - checking locations validity:\n"
        << stamp("10:00:00") << "validator - returning true 00\n"
        << stamp("10:05:00")
        << "validator - location and last has the same timestamp, not good\n"
        // Success lines whose JSON holds error words, then errors.
        << stamp("10:06:00")
        << "server - response is: SUCCESS: {\"error\":\"none\",\"status\":\"denied\"}\n"
        << "[QV-logErrors] - ERROR - regProcedure - mobileKey not found\n"
        << "server - RESPONSE: method: PATCH address: https://127.0.0.1:4431/v2/modules/"
           "dev-0123456789abcdef SUCCESS: false | JSON-value: nil, RESPONSE CODE: 503, "
           "description: FAILURE\n"
        << "server - token not found\n"
        << stamp("10:07:00") << "is a failure: true\n"
        << stamp("10:08:00") << "ERROR: current location is not valid.... returning, no push\n"
        << stamp("10:09:00") << "ERROR: current location is not valid.... returning, no push\n"
        << stamp("12:00:00") << "validator - no last location, discarding coordinate == 0\n";

    // The first stretch, from 09:00 to 11:00, holds five of the seven rejections. The second, from
    // 11:30 to 11:45, holds none and must still get its own empty tally.
    const std::vector<std::pair<TimePoint, TimePoint>> stretches = {
        {*platform::parseIsoTime("2024-05-01T09:00:00Z"),
         *platform::parseIsoTime("2024-05-01T11:00:00Z")},
        {*platform::parseIsoTime("2024-05-01T11:30:00Z"),
         *platform::parseIsoTime("2024-05-01T11:45:00Z")}};
    // Each line passes through the scrubber, which replaces the run's backend address with
    // <backend> and the device id with <device id>. The last argument keeps three error lines.
    replay::FrameworkConsole console(
        stretches,
        [](const std::string& line) {
            return replay::withoutRunValues(line, "https://127.0.0.1:4431");
        },
        3);
    console.read({file});

    const json all = console.rejected().toJson();
    // The seven verdicts are two speed rejections at 08:00 and 09:10, the 09:20 "returning false"
    // line (by elimination the tooSoon one), the 09:40 accuracy check, the unstamped line dated
    // 09:40, the same-timestamp line at 10:05 and the zero coordinate at 12:00. The lone 09:30
    // accuracy line and the 10:00 "returning true" line count for nothing.
    EXPECT_EQ(all["total"], 7);
    EXPECT_EQ(all["byRule"], (json{{"speed", 2},
                                   {"tooSoon", 1},
                                   {"invalidAccuracy", 1},
                                   {"significantChangeAccuracy", 1},
                                   {"sameTime", 1},
                                   {"zeroCoordinate", 1}}));
    ASSERT_EQ(console.rejectedInStretches().size(), 2u);
    // The unstamped significant-change line takes the previous stamp, 09:40, which places it in
    // the first stretch.
    const json first = console.rejectedInStretches()[0].toJson();
    EXPECT_EQ(first["total"], 5);
    EXPECT_EQ(first["byRule"], (json{{"speed", 1},
                                     {"tooSoon", 1},
                                     {"invalidAccuracy", 1},
                                     {"significantChangeAccuracy", 1},
                                     {"sameTime", 1}}));
    EXPECT_EQ(console.rejectedInStretches()[1].total, 0u);
    // The most frequent rule first, then by name.
    EXPECT_EQ(replay::rejectedText(first),
              "no valid accuracy 1, same time as the last 1, significant change of poor accuracy "
              "1, speed check 1, too soon after the last 1");
    // Over the whole file, speed has 2 and so comes first.
    EXPECT_EQ(replay::rejectedText(all).rfind("speed check 2, ", 0), 0u);

    // The last three distinct error lines, oldest first, without process parts, scrubbed; the
    // repeated one once, at its last place.
    EXPECT_EQ(console.lastErrors(),
              (std::vector<std::string>{
                  "[QV-logErrors] - ERROR - regProcedure - mobileKey not found",
                  "server - RESPONSE: method: PATCH address: <backend>/v2/modules/<device id> "
                  "SUCCESS: false | JSON-value: nil, RESPONSE CODE: 503, description: FAILURE",
                  "[QV-Behaviour] [2024-05-01T10:09:00.000+0000] ERROR: current location is not "
                  "valid.... returning, no push"}));
    quorvel::test::removeTree(dir);
}

TEST(FrameworkConsoleTest, ErrorLinesAreTheFrameworksErrorsNotItsSuccesses) {
    struct Case {
        const char* line;
        bool error;
    };
    // Error markers such as "ERROR", "FAILURE:" or "refused" make a line an error. The same words
    // inside JSON bodies of success lines, module or tracker lines do not, nor do "token not
    // found" or "is a failure: false".
    const Case cases[] = {
        {"[QV-logErrors] - ERROR - regAdapter - error deserializing location string: nil", true},
        {"server - response is: FAILURE: timed out", true},
        {"[QV-Behaviour] [1:2:3] [2024-05-01T10:00:00.000+0000] server - ERROR callback token",
         true},
        {"forwarder: the endpoint refused the batch", true},
        {"server - response is: SUCCESS: {\"reason\":\"error\",\"consent\":\"denied\"}", false},
        {"[QV-Module] [2024-05-01T10:00:00.000+0000]: current module: {\"failed\":true}", false},
        {"[QV-Behaviour] [1:2:3] [2024-05-01T10:00:00.000+0000] server - token not found", false},
        {"[QV-Behaviour] [1:2:3] [2024-05-01T10:00:00.000+0000] is a failure: false", false},
        {"[QV-logLocationsTracker] {\"error\":1} - from: LISTENER", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replay::isErrorLine(c.line), c.error) << c.line;
    }
}
