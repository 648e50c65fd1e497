// The first fix the replay's report names, against the framework's first delivery: the replay
// host run on short drives and walks in worlds whose fixes vary about the accuracy the framework
// takes, or never reach it, seed by seed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class FirstFixTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-first-fix-test"); }
    void TearDown() override { quorvel::test::removeTree(dir_); }

    /// A file of the test's folder holding `text`.
    std::string file(const std::string& name, const std::string& text) const {
        const fs::path path = fs::path(dir_) / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    struct Run {
        int status = -1;
        std::string out;
        json report;
        /// The time of the first position the host heard, if any.
        std::optional<std::string> firstDelivered;
    };
    Run replay(const std::string& track, const std::string& scenario, std::uint64_t seed) {
        const fs::path out = fs::path(dir_) / "out";
        fs::remove_all(out);
        const std::string stdoutFile = (fs::path(dir_) / ".stdout").string();
        Run run;
        run.status =
            quorvel::test::runReplay({QUORVEL_REPLAY_EXECUTABLE, track, "--scenario", scenario,
                                      "--seed", std::to_string(seed), "--out", out.string()},
                                     stdoutFile, (fs::path(dir_) / ".stderr").string(), dir_)
                .status;
        run.out = quorvel::test::readFile(stdoutFile);
        run.report =
            json::parse(quorvel::test::readFile((out / "report.json").string()), nullptr, false);
        const json geo = json::parse(quorvel::test::readFile((out / "positions.geojson").string()),
                                     nullptr, false);
        for (const auto& feature : geo.value("features", json::array())) {
            const json& p = feature["properties"];
            if (p.value("kind", "") == "position" &&
                (!run.firstDelivered || p["time"].get<std::string>() < *run.firstDelivered)) {
                run.firstDelivered = p["time"].get<std::string>();
            }
        }
        return run;
    }

    std::string dir_;
};

}  // namespace

// Wherever the framework delivers, its first position is the fix the report names as the first
// the device could hand the app; where it does not, the report names none before the track's
// end, and the run is exempt as too short or names what kept every fix off (no fix the framework
// waits for from the device, however a source is bounded): never a failure of the framework.
TEST_F(FirstFixTest, TheFirstFixTheReportNamesIsTheFrameworksFirstDelivery) {
    // GPS the only source, its fixes spread around 60 m (30 to 120 m): the first of 68 m or
    // better comes some seconds after the first fix, seed by seed.
    const std::string gpsAround60 = file("gps-around-60.json", R"({"environment": "gps",
        "settings": {"gpsAccuracyMean": 60, "gpsAccuracySigma": 15, "gpsAccuracyMin": 30,
                     "gpsAccuracyMax": 120}})");
    const std::string wifiAt100 =
        file("wifi-at-100.json", R"({"environment": "wifi", "settings": {"wifiAccuracy": 100}})");
    const std::string slowGps =
        file("slow-gps.json", R"({"environment": "gps", "settings": {"gpsTimeToFix": 30}})");
    const std::string everySource = file("every-source.json", "{}");
    // GPS the only source, every fix about 200 m: a source that could give 68 m in principle, but
    // hands nothing that fine however long the track lasts.
    const std::string gpsAround200 = file("gps-around-200.json", R"({"environment": "gps",
        "settings": {"gpsAccuracyMean": 200, "gpsAccuracySigma": 3, "gpsAccuracyMin": 30,
                     "gpsAccuracyMax": 400}})");
    // 0.6 km in 13 s; a walk of 4 minutes, whose fixes the tracker's distance filter holds back;
    // a drive of 3 minutes over 2.7 km.
    const std::string fast13 = quorvel::test::straightTrack(dir_, "fast-13s.csv", 13, 46.7);
    const std::string walk = quorvel::test::straightTrack(dir_, "walk-4min.csv", 240, 1.4);
    const std::string drive = quorvel::test::straightTrack(dir_, "drive-3min.csv", 180, 15);
    struct Case {
        const char* name;
        std::string track;
        std::string scenario;
        std::vector<std::uint64_t> seeds;
        /// Whether some seed's framework delivers.
        bool delivers;
        /// The exit status of a seed whose device handed a fix the framework waits for, where the
        /// first fix alone decides it (elsewhere it also depends on what reached the backend, no
        /// matter here). A seed whose device handed none ends with status 3, NOT TRACKED.
        std::optional<int> status;
    };
    const Case cases[] = {
        {"a drive of 13 s over 0.6 km, GPS around 60 m",
         fast13,
         gpsAround60,
         {1, 2, 3, 4, 5},
         true,
         0},
        {"a walk of 4 minutes, GPS around 60 m", walk, gpsAround60, {1, 2, 3, 4, 5}, true, {}},
        {"a drive of 3 minutes, GPS only, 30 s to its first fix", drive, slowGps, {1}, true, {}},
        {"a drive of 3 minutes, every source", drive, everySource, {1}, true, {}},
        {"a drive of 3 minutes, GPS only around 200 m", drive, gpsAround200, {1}, false, {}},
        {"a drive of 13 s over 0.6 km, Wi-Fi only at 100 m", fast13, wifiAt100, {1}, false, {}},
        {"a drive of 3 minutes, Wi-Fi only at 100 m", drive, wifiAt100, {1}, false, {}},
    };
    for (const Case& c : cases) {
        bool delivered = false;
        for (const std::uint64_t seed : c.seeds) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const Run run = replay(c.track, c.scenario, seed);
            ASSERT_TRUE(run.report.is_object()) << run.out;
            const json named = run.report["fixReadiness"]["firstPossibleAt"];
            const json atEnd = run.report["track"]["replayedParts"][0]["deviceAtEnd"];
            // The device handed nothing the framework waits for, whether a source could have in
            // principle (coarseFixes) or not (noFineSource): said as it is, no fault of the
            // framework, and no claim that a longer track would have had one.
            const bool noneFineHanded =
                !run.firstDelivered && (atEnd == "coarseFixes" || atEnd == "noFineSource");
            if (c.status && !noneFineHanded) {
                EXPECT_EQ(run.status, *c.status) << run.out;
            }
            // Whether a moving track required a position is the verdict the first fix decides:
            // where the framework delivered, or the track was too short, it is no problem.
            if (c.delivers && !noneFineHanded) {
                for (const auto& problem : run.report["problems"]) {
                    EXPECT_EQ(problem.get<std::string>().find("delivered no position"),
                              std::string::npos)
                        << problem;
                }
            }
            if (run.firstDelivered) {
                delivered = true;
                EXPECT_EQ(named, *run.firstDelivered);
            } else if (!named.is_null()) {
                // Named at the track's last tick: too late to reach the host.
                EXPECT_EQ(named, run.report["track"]["replayedParts"].back()["to"]);
            }
            if (noneFineHanded) {
                EXPECT_TRUE(named.is_null());
                EXPECT_EQ(run.status, 3) << run.out;
                EXPECT_NE(run.out.find("Result: NOT TRACKED: the framework delivered no position "
                                       "although the track moved"),
                          std::string::npos)
                    << run.out;
                EXPECT_NE(run.out.find("no fix of 68 m or better from the device, the first fix "
                                       "the framework waits for"),
                          std::string::npos)
                    << run.out;
                EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
                EXPECT_EQ(run.out.find("too short"), std::string::npos) << run.out;
            } else if (c.delivers && !run.firstDelivered) {
                EXPECT_NE(run.out.find("too short for a first fix"), std::string::npos) << run.out;
            }
            if (!c.delivers) {
                EXPECT_TRUE(noneFineHanded) << atEnd;
            }
        }
        EXPECT_EQ(delivered, c.delivers) << c.name;
    }
}
