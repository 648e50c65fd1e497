// The replay host end to end: the program itself on a slice of a recorded track, with the
// backend emulator it starts (or one given), a kill and relaunch in the middle, bad input, and
// paths that are not UTF-8.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "platform/bundle/Bundle.h"
#include "platform/runtime/Utf8.h"
#include "platform/simulator/Track.h"
#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;
using quorvel::test::makeTempDirectory;
using quorvel::test::removeTree;
using quorvel::test::straightTrack;
using quorvel::test::trackPath;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    return quorvel::test::readFile(path.string());
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/// The user leaves the app, the app is killed an hour in and opened again half an hour later.
const char* const kKillScenario = R"({"events": [
    {"at": "0:05:00", "appState": "background"},
    {"at": "1:00:00", "kill": true},
    {"at": "1:30:00", "launch": true},
    {"at": "1:35:00", "appState": "background"}]})";

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDirectory("quorvel-replay-test");
        fs::create_directories(fs::path(dir_) / "work");
        city_ = trackPath("city-phone-fixes-9h.csv");
    }
    void TearDown() override { removeTree(dir_); }

    /// Runs quorvel-replay with `args` in the test's folder, with the variables `environment`
    /// ("NAME=value") set over this process's.
    Outcome replay(const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}) {
        const fs::path out = fs::path(dir_) / ".stdout";
        const fs::path err = fs::path(dir_) / ".stderr";
        std::vector<std::string> all = {QUORVEL_REPLAY_EXECUTABLE};
        all.insert(all.end(), args.begin(), args.end());
        Outcome run;
        run.status = quorvel::test::runReplay(all, out.string(), err.string(),
                                              (fs::path(dir_) / "work").string(), environment)
                         .status;
        run.out = readFile(out);
        run.err = readFile(err);
        return run;
    }
    fs::path work(const std::string& name) const { return fs::path(dir_) / "work" / name; }
    json report(const std::string& out) const {
        return json::parse(readFile(work(out) / "report.json"), nullptr, false);
    }
    fs::path scenario(const std::string& name, const std::string& text) const {
        fs::path path = fs::path(dir_) / name;
        writeFile(path, text);
        return path;
    }

    std::string dir_;
    std::string city_;
};

/// Whether a value holds a negative number (the wire's "not known").
bool hasNegative(const json& v) {
    if (v.is_number()) {
        return v.get<double>() < 0;
    }
    for (const auto& member : v) {
        if (v.is_structured() && hasNegative(member)) {
            return true;
        }
    }
    return false;
}

/// The points of the city track's first two hours, read independently of the program.
std::size_t pointsInFirstHours(const std::string& path, int hours) {
    std::string error;
    auto track = quorvel::platform::readTrackFile(path, &error);
    return track->between(track->startTime(), track->startTime() + std::chrono::hours(hours))
        .points()
        .size();
}

}  // namespace

TEST_F(ReplayTest, ReplaysASliceOfARealTrackAndWritesTheReportTheDataAndTheMap) {
    Outcome run = replay({city_, "--to", "2:00:00"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Not a terminal: one progress line, at the end of the launch (not one per replayed hour).
    std::size_t progressLines = 0;
    for (std::size_t at = run.out.find("replay: "); at != std::string::npos;
         at = run.out.find("replay: ", at + 1)) {
        progressLines += at == 0 || run.out[at - 1] == '\n' ? 1 : 0;
    }
    EXPECT_EQ(progressLines, 1u) << run.out;
    EXPECT_NE(run.out.find("replay: 2012-12-18T13:52Z (100%), launch 1"), std::string::npos)
        << run.out;
    for (const char* line :
         {"Tracked fixes:", "Positions delivered to the host listener:",
          "Backend emulator received:", "Timeline, positions per hour (UTC): 11h ",
          "Longest time without a delivered position: ", "Track gaps", "Stays of 10 min or more",
          "Error of the delivered positions against the true track: median ", "Energy, seconds",
          "Energy, counts", "Result: the framework enrolled, tracked and delivered"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    // A count of one names one thing.
    EXPECT_NE(run.out.find("Backend emulator received: 1 registration, "), std::string::npos)
        << run.out;

    // A new folder under the current one.
    const std::string out = "replay-out-city-phone-fixes-9h";
    json r = report(out);
    ASSERT_TRUE(r.is_object());
    const std::size_t points = pointsInFirstHours(city_, 2);
    EXPECT_EQ(r["track"]["points"], points);
    EXPECT_EQ(r["track"]["file"], "city-phone-fixes-9h.csv");
    EXPECT_EQ(r["track"]["from"], "2012-12-18T11:53:30Z");
    ASSERT_EQ(r["launches"].size(), 1u);
    EXPECT_EQ(r["launches"][0]["cause"], "user");
    EXPECT_EQ(r["launches"][0]["ended"], "completed");
    EXPECT_EQ(r["backend"], "emulator");
    EXPECT_TRUE(r["backendReceived"]["observed"].get<bool>());
    EXPECT_EQ(r["trackedFixes"]["total"], r["launches"][0]["trackedFixes"]);
    EXPECT_EQ(r["delivered"]["total"], r["launches"][0]["positionsDelivered"]);
    // The origins of the tracked fixes come from the device, with the development switch off
    // (the built-in Info.plist's): the framework's console shows none of its file channels.
    EXPECT_FALSE(r["developmentSwitch"].get<bool>());
    std::size_t byOrigin = 0;
    for (const auto& [origin, n] : r["trackedFixes"]["byOrigin"].items()) {
        EXPECT_NE(origin, "");
        byOrigin += n.get<std::size_t>();
    }
    EXPECT_EQ(byOrigin, r["trackedFixes"]["total"].get<std::size_t>());
    EXPECT_GT(byOrigin, 0u);
    EXPECT_EQ(readFile(work(out) / "console-launch-1.log").find("[QV-logLocationsTracker]"),
              std::string::npos);
    // The cost of the launches, beside the report.
    json measures = json::parse(readFile(work(out) / "measures.json"), nullptr, false);
    EXPECT_GT(measures.value("storeBytesWritten", 0.0), 0.0);
    EXPECT_GT(measures.value("launchCpuSeconds", 0.0), 0.0);
    EXPECT_FALSE(measures.value("developmentSwitch", true));
    // The baseline tracks the whole slice at the best accuracy; the framework never more.
    const json& energy = r["energy"];
    const double seconds = r["track"]["hours"].get<double>() * 3600.0;
    EXPECT_NEAR(energy["continuousBaseline"]["standardSeconds"].get<double>(), seconds, 2.0);
    EXPECT_LE(energy["framework"]["standardSeconds"].get<double>(),
              energy["continuousBaseline"]["standardSeconds"].get<double>());
    EXPECT_EQ(energy["continuousBaseline"]["standardSecondsByAccuracy"].size(), 1u);

    // The day: an hour per entry, the stays of the track, the error of what was delivered.
    EXPECT_EQ(r["timeline"]["positionsPerHour"].size(), 3u);  // 11h, 12h, 13h
    EXPECT_TRUE(r["timeline"]["longestWithoutPosition"]["hours"].is_number());
    EXPECT_FALSE(r["stays"]["ofTrack"].empty());
    EXPECT_TRUE(r["trackError"]["medianMetres"].is_number());
    EXPECT_LE(r["trackError"]["medianMetres"].get<double>(),
              r["trackError"]["p95Metres"].get<double>());
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_TRUE(r["problems"].empty());
    EXPECT_TRUE(fs::exists(work(out) / "console-launch-1.log"));

    json geo = json::parse(readFile(work(out) / "positions.geojson"), nullptr, false);
    ASSERT_TRUE(geo.is_object());
    EXPECT_EQ(geo["type"], "FeatureCollection");
    EXPECT_EQ(geo["features"][0]["geometry"]["type"], "MultiLineString");
    std::size_t linePoints = 0;
    for (const auto& part : geo["features"][0]["geometry"]["coordinates"]) {
        linePoints += part.size();
    }
    EXPECT_EQ(linePoints, points);
    std::map<std::string, std::size_t> features;
    std::size_t tracked = 0, delivered = 0, atBackend = 0;
    for (const auto& f : geo["features"]) {
        const json& p = f["properties"];
        features[p["kind"].get<std::string>()]++;
        if (p["kind"] != "position") {
            continue;
        }
        // One feature per position, its stages as properties, 7 decimals, no "not known" marks.
        tracked += p["tracked"].get<bool>() ? 1 : 0;
        delivered += p["delivered"].get<std::size_t>();
        atBackend += p["atBackend"].get<bool>() ? 1 : 0;
        for (const auto& c : f["geometry"]["coordinates"]) {
            double scaled = c.get<double>() * 1e7;
            EXPECT_NEAR(scaled, std::round(scaled), 1e-3);
        }
        for (const char* key : {"speed", "course", "accuracy"}) {
            EXPECT_FALSE(p.contains(key) && hasNegative(p[key])) << p.dump();
        }
    }
    // The data holds what the report counts.
    EXPECT_LE(tracked, r["trackedFixes"]["total"].get<std::size_t>());
    EXPECT_GT(tracked, 0u);
    EXPECT_EQ(r["delivered"]["total"], delivered);
    EXPECT_EQ(r["backendReceived"]["positions"], atBackend);
    EXPECT_EQ(features["stay"], r["stays"]["ofTrack"].size());
    for (const auto& [kind, n] : features) {
        EXPECT_TRUE(kind == "true track" || kind == "stay" || kind == "released stay" ||
                    kind == "position")
            << kind;
    }

    std::string svg = readFile(work(out) / "map.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    auto track = svg.find("<g id=\"track\">");
    ASSERT_NE(track, std::string::npos);
    std::string line = svg.substr(track, svg.find("</g>", track) - track);
    EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')), points);
    EXPECT_NE(svg.find("id=\"scale\""), std::string::npos);
    EXPECT_NE(svg.find("id=\"hours\""), std::string::npos);
    EXPECT_NE(svg.find("min</text>"), std::string::npos);  // a stay's length

    // Another run makes another folder.
    ASSERT_EQ(replay({city_, "--to", "0:20:00"}).status, 0);
    EXPECT_TRUE(fs::exists(work(out + "-2") / "report.json"));
}

TEST_F(ReplayTest, AKillEndsTheAppsProcessAndTheNextLaunchGoesOnWithTheSameDevice) {
    Outcome run = replay({city_, "--to", "3:00:00", "--scenario",
                          scenario("kill.json", kKillScenario).string(), "--out", "kill"});
    ASSERT_EQ(run.status, 0) << run.err;
    json r = report("kill");
    ASSERT_EQ(r["launches"].size(), 2u);
    const json& first = r["launches"][0];
    const json& second = r["launches"][1];
    EXPECT_EQ(first["ended"], "killed");
    EXPECT_EQ(first["endedAt"], "2012-12-18T12:53:30Z");
    // Relaunched by a location event, or at the latest by the user half an hour later.
    ASSERT_TRUE(second["launchedAt"].is_string());
    EXPECT_GT(second["launchedAt"].get<std::string>(), "2012-12-18T12:53:30Z");
    EXPECT_LE(second["launchedAt"].get<std::string>(), "2012-12-18T13:23:30Z");
    EXPECT_EQ(second["ended"], "completed");
    EXPECT_EQ(r["scenario"], "kill.json");
    // The user opening the app half an hour after the kill is the last time it came to the
    // foreground, although the second launch found a saved device.
    EXPECT_EQ(r["locationPermission"]["lastForegroundAt"], "2012-12-18T13:23:30Z");

    // One device across both processes: its counters and clock went on.
    const json& app = r["simulator"]["app"];
    EXPECT_EQ(app["kills"], 1);
    EXPECT_EQ(app["launches"].get<int>() + app["relaunches"].get<int>(), 1);
    EXPECT_GT(app["secondsByState"]["notRunning"].get<double>(), 0.0);
    EXPECT_LE(app["secondsByState"]["notRunning"].get<double>(), 1800.0);
    double total = 0;
    for (const auto& [state, seconds] : app["secondsByState"].items()) {
        total += seconds.get<double>();
    }
    EXPECT_NEAR(total, r["track"]["hours"].get<double>() * 3600.0, 2.0);

    // The host listener hears positions after the relaunch as it did before, and every position
    // the framework had delivered (and so queued for upload) before the kill reached the backend.
    EXPECT_GT(first["positionsDelivered"].get<int>(), 0);
    EXPECT_GT(second["positionsDelivered"].get<int>(), 0);
    EXPECT_GT(r["backendReceived"]["positions"].get<int>(), 0);
    EXPECT_EQ(r["delivered"]["fromKilledLaunchesNotAtBackend"], 0);
    EXPECT_EQ(r["delivered"]["afterARelaunch"], second["positionsDelivered"]);
}

TEST_F(ReplayTest, TheSameSeedGivesTheSameReport) {
    // A kill and a relaunch, and backend answers the framework cannot read (its error lines name
    // the emulator's address, which changes from run to run).
    const std::string script = R"({"events": [
        {"at": "0:05:00", "appState": "background"},
        {"at": "1:00:00", "kill": true},
        {"at": "1:30:00", "launch": true},
        {"at": "1:35:00", "appState": "background"}],
      "backend": {"events": [{"at": "1:40:00", "route": "any", "fault": "html", "times": 3}]}})";
    const std::string kill = scenario("kill.json", script).string();
    for (const char* out : {"a", "b"}) {
        Outcome run =
            replay({city_, "--to", "3:00:00", "--scenario", kill, "--seed", "7", "--out", out});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    std::string a = readFile(work("a") / "report.json");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, readFile(work("b") / "report.json"));
    EXPECT_EQ(readFile(work("a") / "positions.geojson"), readFile(work("b") / "positions.geojson"));
    EXPECT_EQ(json::parse(a)["seed"], 7);
    // Nothing of the machine or the moment: no temporary path, no port, no identifier the
    // emulator made.
    EXPECT_EQ(a.find(dir_), std::string::npos);
    EXPECT_EQ(a.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(a.find("dev-"), std::string::npos);
    EXPECT_EQ(a.find("cli-"), std::string::npos);
}

TEST_F(ReplayTest, ALaunchKilledAndNeverOpenedAgainLeavesItsQueueInTheStore) {
    // The backend refuses positions for the half hour before the app is killed, an hour in, so
    // that its uploader holds some; location services are off from then on, so nothing relaunches
    // the app.
    Outcome run = replay({city_, "--to", "2:00:00", "--out", "never", "--scenario",
                          scenario("never.json", R"({"events": [
             {"at": "0:05:00", "appState": "background"},
             {"at": "1:00:00", "kill": true},
             {"at": "1:00:00", "locationServicesEnabled": false}],
           "backend": {"events": [{"at": "0:30:00", "until": "1:00:01", "route": "positions",
                                   "fault": "status", "status": 503}]}})")
                              .string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    json r = report("never");
    ASSERT_EQ(r["launches"].size(), 2u);
    EXPECT_EQ(r["launches"][0]["ended"], "killed");
    EXPECT_TRUE(r["launches"][1]["cause"].is_null()) << "the app never ran again";
    // What the framework queued before the kill is still in its store: waiting, not lost.
    const json& audit = r["audit"];
    EXPECT_EQ(audit["lost"], 0);
    EXPECT_GT(audit["stillQueued"].get<int>(), 0);
    EXPECT_EQ(audit["atBackend"].get<int>() + audit["stillQueued"].get<int>(), audit["heard"]);
    // Every delivery of them (a stay's position comes again as it grows) waits too.
    EXPECT_GE(r["delivered"]["stillQueuedForUpload"], audit["stillQueued"]);
    EXPECT_EQ(r["delivered"]["notAtBackend"], 0);
    // The summary keeps the waiting deliveries apart from those at the backend.
    const auto total = r["delivered"]["total"].get<std::uint64_t>();
    const auto waiting = r["delivered"]["stillQueuedForUpload"].get<std::uint64_t>();
    EXPECT_NE(
        run.out.find("Delivered positions (each delivery): " + std::to_string(total - waiting) +
                     " at the backend, " + std::to_string(waiting) +
                     " still queued for upload at the end (not sent yet), 0 neither at the "
                     "backend nor queued (from killed launches: 0)\n"),
        std::string::npos)
        << run.out;
    EXPECT_FALSE(audit["stampsOpenAtEnd"].get<bool>());
    EXPECT_TRUE(r["ok"].get<bool>()) << r["problems"].dump();
}

TEST_F(ReplayTest, ALaunchKilledOutrightBeforeItEverRanEndsWhereItStartedAndLosesNothing) {
    // The app is killed half an hour in; the next launch's process is killed outright at once,
    // before it saved the device or ran the app; the user opens the app an hour in.
    Outcome run = replay({city_, "--to", "2:00:00", "--out", "outright", "--scenario",
                          scenario("outright.json", R"({"events": [
             {"at": "0:05:00", "appState": "background"},
             {"at": "0:30:00", "kill": true},
             {"at": "1:00:00", "launch": true},
             {"at": "1:05:00", "appState": "background"}],
           "hardKills": [{"launch": 2, "afterMs": 0}]})")
                              .string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    json r = report("outright");
    ASSERT_GE(r["launches"].size(), 3u);
    EXPECT_EQ(r["launches"][0]["ended"], "killed");
    EXPECT_EQ(r["launches"][1]["ended"], "crashed");
    EXPECT_TRUE(r["launches"][1]["cause"].is_null()) << "the app never ran in it";
    // The device goes on from the first launch's end, and so the killed launch ends there.
    EXPECT_EQ(r["launches"][1]["endedAt"], r["launches"][0]["endedAt"]);
    EXPECT_NE(run.out.find(" [2: killed outright, by " +
                           r["launches"][1]["endedAt"].get<std::string>() + "]"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("not launched"), std::string::npos) << run.out;
    const json& audit = r["audit"];
    EXPECT_GT(audit["heard"].get<int>(), 0);
    EXPECT_EQ(audit["lost"], 0);
    EXPECT_EQ(audit["atBackend"].get<int>() + audit["stillQueued"].get<int>(), audit["heard"]);
    EXPECT_TRUE(r["ok"].get<bool>()) << r["problems"].dump();
}

TEST_F(ReplayTest, AfterAnOutrightKillTheUserOpensTheAppAgainAndAnswersThePrompt) {
    // The first launch dies right after its first request, before it enrolled and so before the
    // framework asked for the location permission. The device goes on five minutes in, where the
    // scenario has the user leave the app; then the user opens it again and leaves it an hour in.
    struct Case {
        const char* name;
        const char* events;
    };
    const Case cases[] = {
        {"the app not running", ""},
        // The events due by then have the app running in the background (as a location event
        // relaunches it) when the user opens it.
        {"the app running in the background", R"({"at": "0:01:00", "launch": true},)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "prompt-" + std::to_string(++n);
        Outcome run =
            replay({city_, "--to", "2:00:00", "--out", out, "--scenario",
                    scenario(out + ".json", std::string(R"({"events": [)") + c.events + R"(
                 {"at": "0:05:00", "appState": "background"},
                 {"at": "1:00:00", "appState": "background"}],
               "killWindows": [{"launch": 1, "handOff": "request", "count": 1}]})")
                        .string()});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        json r = report(out);
        ASSERT_EQ(r["launches"].size(), 2u);
        const json& killed = r["launches"][0];
        const json& resumed = r["launches"][1];
        EXPECT_EQ(killed["ended"], "crashed");
        EXPECT_EQ(resumed["cause"], "user");
        EXPECT_EQ(resumed["launchedAt"], killed["endedAt"]);
        EXPECT_EQ(resumed["launchedAt"], "2012-12-18T11:58:30Z");
        // In the foreground it enrols, the framework asks, the user answers, and it tracks.
        const json& permission = r["locationPermission"];
        EXPECT_EQ(permission["promptsShown"], 1);
        EXPECT_EQ(permission["statusAtEnd"], "authorizedAlways");
        EXPECT_EQ(permission["foregroundAfterEnrolment"], true);
        ASSERT_EQ(r["enrolments"].size(), 1u);
        EXPECT_EQ(r["enrolments"][0]["launch"], 2);
        EXPECT_GT(resumed["trackedFixes"].get<int>(), 0);
        EXPECT_GT(resumed["positionsDelivered"].get<int>(), 0);
        // Then the scenario goes on: the app stays in the foreground (inactive while the prompt
        // shows) until the user leaves it an hour in.
        const json& seconds = r["simulator"]["app"]["secondsByState"];
        EXPECT_EQ(seconds["active"].get<double>() + seconds["inactive"].get<double>(), 55 * 60.0)
            << seconds.dump();
        EXPECT_EQ(r["audit"]["lost"], 0);
        EXPECT_TRUE(r["ok"].get<bool>()) << r["problems"].dump();
    }
}

TEST_F(ReplayTest, AnExternalBackendAndTheHostsOwnInfoPlistAreUsedAsGiven) {
    quorvel::emulator::BackendEmulator emulator;
    quorvel::emulator::BackendContract backend(emulator);
    backend.addClientApp("host-key", "host-app", "org.example.host");
    std::string error;
    ASSERT_TRUE(emulator.start(0, &error)) << error;
    fs::path plist = fs::path(dir_) / "Info.plist";
    writeFile(plist,
              quorvel::platform::writePropertyListXml(
                  quorvel::platform::PlistValue(quorvel::platform::PlistValue::Dictionary{
                      {"CFBundleIdentifier", "org.example.host"},
                      {"QVMobileKey", "host-key"},
                      {"QVDisablePrePopUp", true},
                      {"NSLocationAlwaysUsageDescription", "Records your day"},
                      {"NSLocationWhenInUseUsageDescription", "Records your day"},
                      {"UIBackgroundModes", quorvel::platform::PlistValue::Array{"location"}}})));

    // The emulator's authority is trusted as a host trusts its backend's: through SSL_CERT_FILE.
    Outcome run = replay({city_, "--to", "0:30:00", "--backend", emulator.baseUrl(), "--plist",
                          plist.string(), "--out", "external"},
                         {"SSL_CERT_FILE=" + emulator.caFile()});
    ASSERT_EQ(run.status, 0) << run.err;
    json r = report("external");
    EXPECT_EQ(r["backend"], "external");
    EXPECT_FALSE(r["backendReceived"]["observed"].get<bool>());
    EXPECT_FALSE(r["delivered"].contains("notAtBackend"));
    // Without the built-in emulator the audit checks only what the host heard.
    EXPECT_FALSE(r["audit"].contains("lost"));
    EXPECT_EQ(r["audit"]["callbacks"]["positions"]["heard"], r["delivered"]["total"]);
    EXPECT_EQ(r["infoPlist"], "Info.plist");
    // No diagnostic lines asked for: the tracked fixes are counted all the same.
    EXPECT_FALSE(r["developmentSwitch"].get<bool>());
    EXPECT_GT(r["trackedFixes"]["total"].get<std::size_t>(), 0u);
    EXPECT_EQ(r["trackedFixes"]["total"], r["launches"][0]["trackedFixes"]);
}

TEST_F(ReplayTest, DebugTurnsTheDevelopmentSwitchOnAndTheFixesAreTheSame) {
    Outcome quiet = replay({city_, "--to", "0:40:00", "--out", "quiet"});
    Outcome debug = replay({city_, "--to", "0:40:00", "--debug", "--out", "debug"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    ASSERT_EQ(debug.status, 0) << debug.err;
    json q = report("quiet");
    json d = report("debug");
    EXPECT_FALSE(q["developmentSwitch"].get<bool>());
    EXPECT_TRUE(d["developmentSwitch"].get<bool>());
    // The switch changes what the framework writes about itself, not what it tracks.
    EXPECT_EQ(q["trackedFixes"], d["trackedFixes"]);
    EXPECT_EQ(q["delivered"]["total"], d["delivered"]["total"]);
    const std::string console = readFile(work("debug") / "console-launch-1.log");
    std::size_t lines = 0;
    for (std::size_t at = console.find("[QV-logLocationsTracker] "); at != std::string::npos;
         at = console.find("[QV-logLocationsTracker] ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, d["trackedFixes"]["total"].get<std::size_t>());
}

namespace {

/// A CSV of `points` points a minute apart from 2024-05-01T08:00:00Z; `at(i)` gives point i's
/// "lat,lon".
std::string minuteTrack(int points, const std::function<std::string(int)>& at) {
    std::string csv = "time,lat,lon\n";
    const auto start = *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z");
    for (int i = 0; i < points; ++i) {
        csv += quorvel::platform::formatIsoMillis(start + std::chrono::minutes(i)) + "," + at(i) +
               "\n";
    }
    return csv;
}

std::string walkEast(int i, double lat = 47.0) {
    return std::to_string(lat) + "," + std::to_string(8.0 + 0.001 * i);
}

}  // namespace

TEST_F(ReplayTest, BadInputEndsWithAClearMessageAndNoReport) {
    writeFile(fs::path(dir_) / "bad.csv",
              "time;lat;lon\n2020-01-01T00:00:00Z;45.0;7.0\n"
              "2020-01-01T00:01:00Z;north;7.0\n");
    writeFile(fs::path(dir_) / "bad-scenario.json", R"({"events": [{"at": 10, "fly": true}]})");
    writeFile(fs::path(dir_) / "bad.plist", "<plist><dict><key>QVMobileKey</key>");
    writeFile(fs::path(dir_) / "late.json", R"({"events": [{"at": "0:75:00", "kill": true}]})");
    writeFile(fs::path(dir_) / "far-backend.json",
              R"({"backend": {"events": [{"at": 1e300, "revoke": "tokens"}]}})");
    writeFile(fs::path(dir_) / "far-timeout.json", R"({"backend": {"clientTimeout": 1e300}})");
    // Two points a year apart; a route of another tool; a CSV with day-first dates.
    writeFile(fs::path(dir_) / "year.csv",
              "time,lat,lon\n2023-01-01T00:00:00Z,47,8\n2024-01-01T00:00:00Z,47.1,8\n");
    writeFile(fs::path(dir_) / "route.gpx",
              R"(<gpx version="1.1"><rte><rtept lat="47" lon="8"/><rtept lat="47.1" lon="8"/>)"
              R"(</rte></gpx>)");
    writeFile(fs::path(dir_) / "dayfirst.csv", "date,time,lat,lon\n01.05.2024,12:00,47,8\n");
    // Points that all share one time.
    writeFile(fs::path(dir_) / "one-time.csv",
              "time,lat,lon\n2024-05-01T12:00:00Z,47,8\n2024-05-01T12:00:00Z,47,8.01\n"
              "2024-05-01T12:00:00Z,47,8.02\n");
    writeFile(fs::path(dir_) / "one-point.csv", "time,lat,lon\n2024-05-01T12:00:00Z,47,8\n");
    writeFile(fs::path(dir_) / "empty.gpx", "");
    // A GPS receiver's NMEA log.
    writeFile(fs::path(dir_) / "receiver.nmea",
              "$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62\n"
              "$GPRMC,081837,A,3751.65,S,14507.37,E,000.0,360.0,130998,011.3,E*62\n");
    // A pipe nobody writes to, and a scenario larger than any.
    const fs::path pipe = fs::path(dir_) / "pipe.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    writeFile(fs::path(dir_) / "huge.json", "{}");
    fs::resize_file(fs::path(dir_) / "huge.json", (16u << 20) + 1);
    // An hour's walk with two points at 0°, 0° (a recorder's point without a fix).
    writeFile(fs::path(dir_) / "zero.csv", minuteTrack(61, [](int i) {
                  return i == 30 || i == 31 ? std::string("0,0") : walkEast(i);
              }));
    // An hour's walk, then three hours later 2000 km south another of four hours: the
    // framework's speed check rejects what comes after the jump until time has caught up.
    {
        std::string jump = "time,lat,lon\n";
        const auto start = *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z");
        for (int i = 0; i <= 60; ++i) {
            jump += quorvel::platform::formatIsoMillis(start + std::chrono::minutes(i)) + "," +
                    walkEast(i) + "\n";
        }
        for (int i = 0; i <= 240; ++i) {
            jump += quorvel::platform::formatIsoMillis(start + std::chrono::minutes(240 + i)) +
                    "," + walkEast(i, 29.0) + "\n";
        }
        writeFile(fs::path(dir_) / "jump.csv", jump);
    }
    // Control characters and bytes that are no UTF-8, where a terminal would act on them: in a
    // scenario's "track", in a scenario that is not UTF-8 and in the names of the files.
    writeFile(fs::path(dir_) / "escape-track.json",
              R"({"track": "gone\u001b]0;owned\u0007\u001b[2J.csv"})");
    writeFile(fs::path(dir_) / "latin1.json",
              "{\"seed\": \"caf\xe9 \x9b"
              "2J\"}");
    writeFile(fs::path(dir_) / "t\x1b[2J\x9b.csv",
              "time;lat;lon\n2020-01-01T00:00:00Z;45.0;7.0\n2020-01-01T00:01:00Z;north;7.0\n");
    writeFile(fs::path(dir_) / "s\x1b[2J.json", R"({"events": [{"at": 10, "fly": true}]})");
    const fs::path noKey = fs::path(dir_) / "no-key.plist";
    writeFile(noKey,
              quorvel::platform::writePropertyListXml(
                  quorvel::platform::PlistValue(quorvel::platform::PlistValue::Dictionary{
                      {"CFBundleIdentifier", "org.quorvel.replayhost"},
                      {"QVDebugLogDevelopment", true},
                      {"QVDisablePrePopUp", true},
                      {"NSLocationAlwaysUsageDescription", "Records your day"},
                      {"NSLocationWhenInUseUsageDescription", "Records your day"},
                      {"UIBackgroundModes", quorvel::platform::PlistValue::Array{"location"}}})));
    // A port nothing listens on: one the system just handed out and took back.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string d = dir_ + "/";
    // Bad input ends with status 1 or 2 and no output; a run that worked (0) or in which the
    // framework did not (3) writes its outputs elsewhere and says what is wrong in its summary.
    enum Stream { Err, Out };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
        Stream stream = Err;
        std::string neverSays = {};
        std::string alsoSays = {};
    };
    const Case cases[] = {
        {"missing track", {d + "nowhere.gpx"}, 1, "nowhere.gpx"},
        {"malformed track", {d + "bad.csv"}, 1, "bad.csv"},
        {"unknown option", {city_, "--speed", "2"}, 2, "unknown option --speed"},
        {"option without its value", {city_, "--seed"}, 2, "--seed needs a value"},
        {"no track", {}, 2, "no track given"},
        {"unreachable backend", {city_, "--backend", closed}, 1, "cannot reach the backend"},
        // The framework's rule for a backend base: the scheme in any letter case, a host, a port
        // from 1 to 65535.
        {"unreachable backend named in capitals",
         {city_, "--backend", "HTTPS" + closed.substr(5)},
         1,
         "cannot reach the backend at HTTPS" + closed.substr(5) + ": Connection refused"},
        {"a backend port past 65535",
         {city_, "--backend", "https://127.0.0.1:70000"},
         2,
         "quorvel-replay: --backend: \"https://127.0.0.1:70000\" is refused: the port must be a "
         "whole number from 1 to 65535 (see quorvel-replay --help)\n"},
        {"a backend base without a host",
         {city_, "--backend", "https://?x"},
         2,
         "--backend: \"https://?x\" is refused: it names no host"},
        {"malformed scenario", {city_, "--scenario", d + "bad-scenario.json"}, 1, "fly"},
        {"malformed Info.plist", {city_, "--plist", d + "bad.plist"}, 1, "property list"},
        {"empty slice", {city_, "--from", "20:00:00"}, 1, "fewer than two points"},
        {"end before start", {city_, "--from", "1:00:00", "--to", "0:30:00"}, 2, "--to"},
        {"minutes of 60 or more", {city_, "--to", "1:75:00"}, 2, "below 60"},
        {"an offset past any date",
         {city_, "--from", "99999999999999999999"},
         2,
         "--from: expected seconds from 0 to"},
        {"scenario time of 60 minutes or more",
         {city_, "--scenario", d + "late.json"},
         1,
         "below 60"},
        {"a backend event past any date",
         {city_, "--scenario", d + "far-backend.json"},
         1,
         "expected seconds or"},
        {"a client time-out past any date",
         {city_, "--scenario", d + "far-timeout.json"},
         1,
         "clientTimeout: expected seconds above 0"},
        {"a year long", {d + "year.csv"}, 1, "more than the limit of 7 days"},
        {"no span allowed",
         {city_, "--max-span", "0"},
         2,
         "quorvel-replay: --max-span: 0 days is not allowed: a replay may span more than 0 and at "
         "most 3660 days (see quorvel-replay --help)\n"},
        {"a span that is no number",
         {city_, "--max-span", "week"},
         2,
         "--max-span: expected a number of days, not \"week\""},
        {"a route, no track", {d + "route.gpx"}, 1, "2 route points, no track"},
        {"an NMEA log",
         {d + "receiver.nmea"},
         1,
         "receiver.nmea: an NMEA log (line 1 is the sentence \"$GPRMC\"), not a track format read "
         "here",
         Err,
         "header has no time column"},
        {"dates of another form", {d + "dayfirst.csv"}, 1, "times read: an ISO 8601 time"},
        {"output is a file", {city_, "--out", d + "bad.csv"}, 2, "not a folder"},
        {"points that share one time",
         {d + "one-time.csv"},
         1,
         "one-time.csv: all 3 points of the track have the same time, 2024-05-01T12:00:00Z: a "
         "replay needs points at different times"},
        {"one point",
         {d + "one-point.csv"},
         1,
         "one-point.csv: the track holds one point only, at 2024-05-01T12:00:00Z: a replay needs "
         "points at different times"},
        {"an empty GPX file",
         {d + "empty.gpx"},
         1,
         "empty.gpx: empty file: no GPX document in it",
         Err,
         "header line"},
        {"a device as the track",
         {"/dev/zero"},
         1,
         "/dev/zero: not a regular file (a character device)"},
        {"a pipe as the track", {pipe.string()}, 1, "pipe.csv: not a regular file (a named pipe)"},
        {"a folder as the track", {dir_}, 1, "not a regular file (a folder)"},
        {"a device as the scenario",
         {city_, "--scenario", "/dev/zero"},
         1,
         "/dev/zero: not a regular file (a character device)"},
        {"a pipe as the scenario",
         {city_, "--scenario", pipe.string()},
         1,
         "pipe.csv: not a regular file (a named pipe)"},
        {"a scenario larger than any",
         {city_, "--scenario", d + "huge.json"},
         1,
         "huge.json: larger than 16 MB, the most a scenario may hold"},
        {"a device as the Info.plist",
         {city_, "--plist", "/dev/zero"},
         1,
         "/dev/zero: not a regular file (a character device)"},
        {"a scenario's track that names no file, with an escape sequence",
         {"--scenario", d + "escape-track.json"},
         1,
         "/gone\\x1b]0;owned\\x07\\x1b[2J.csv: cannot be opened"},
        {"a scenario that is not UTF-8",
         {city_, "--scenario", d + "latin1.json"},
         1,
         "latin1.json: scenario: not JSON: ",
         Err,
         "",
         "\\xe9"},
        {"a track whose name holds an escape sequence",
         {d + "t\x1b[2J\x9b.csv"},
         1,
         "t\\x1b[2J\\x9b.csv: line 3: bad latitude \"north\""},
        {"a scenario whose name holds an escape sequence",
         {city_, "--scenario", d + "s\x1b[2J.json"},
         1,
         "s\\x1b[2J.json: scenario: \"events[0].fly\""},
        {"a device as the launch file",
         {"--launch", "/dev/zero"},
         1,
         "launch: /dev/zero: not a regular file (a character device)"},
        {"points at 0°, 0°",
         {d + "zero.csv", "--out", d + "outs/zero"},
         0,
         "Warning: 2 point(s) of the track lie at 0°, 0°, where recorders put a point without a "
         "fix",
         Out},
        {"fixes rejected by the speed check after a long fast gap",
         {d + "jump.csv", "--debug", "--out", d + "outs/jump"},
         0,
         "Longest time without a delivered position: ",
         Out,
         "",
         " h); in it the framework rejected "},
        {"fixes rejected, by rule",
         {d + "jump.csv", "--debug", "--out", d + "outs/jump-again"},
         0,
         "fixes (speed check ",
         Out,
         "",
         "Warning: 1 implausible step(s) in the track, each 1 km or more at over 400 km/h, which "
         "no travel on the ground makes: 1998.0 km in 3.0 h from 2024-05-01T09:00:00Z"},
        {"the framework's error lines, not its successes",
         {city_, "--to", "0:30:00", "--debug", "--out", d + "outs/errors"},
         0,
         "The framework's last error lines (all lines: console-launch-1.log):\n  [",
         Out,
         "SUCCESS"},
        {"the framework's error lines when it did not enrol",
         {city_, "--to", "0:30:00", "--plist", noKey.string(), "--out", d + "outs/no-key"},
         3,
         "The framework's last error lines (all lines: console-launch-1.log):\n",
         Out,
         "SUCCESS",
         "[QV-logErrors] - ERROR - regProcedure - mobileKey not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = replay(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string& said = c.stream == Err ? run.err : run.out;
        if (c.stream == Err) {
            EXPECT_NE(run.err.find("quorvel-replay: "), std::string::npos) << run.err;
        }
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (!c.neverSays.empty()) {
            EXPECT_EQ(said.find(c.neverSays), std::string::npos) << said;
        }
        EXPECT_NE(said.find(c.alsoSays), std::string::npos) << said;
        // What reaches the terminal is UTF-8 without a control character but the newline: a
        // path, a file's text or a library's message is shown, never handed to the terminal.
        for (const std::string* stream : {&run.err, &run.out}) {
            std::istringstream lines(*stream);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_EQ(quorvel::platform::shownText(line), line);
            }
        }
        EXPECT_TRUE(fs::is_empty(work("")));
    }
    // A bad command line gets one line naming the problem, not the whole usage text.
    for (const auto& [args, says] :
         {std::pair<std::vector<std::string>, std::string>{
              {"--seed", "x", city_}, "--seed: expected a whole number, not \"x\""},
          {{city_, "--speed", "2"}, "unknown option --speed"},
          {{}, "no track given"}}) {
        SCOPED_TRACE(says);
        Outcome run = replay(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "quorvel-replay: " + says + " (see quorvel-replay --help)\n");
        EXPECT_EQ(run.out, "");
    }
    Outcome help = replay({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorvel-replay", 0), 0u) << help.out;
}

TEST_F(ReplayTest, EveryBadScenarioIsBadInputAndAKeyForALaunchThatDidNotRunIsSaid) {
    // Whichever key is bad, the scenario is bad input (status 1, as for a bad track): one line
    // names the file and the entry, and nothing runs. A key that acts on one launch must name a
    // launch the scenario may reach: the first, one after each "kill" event and one after each
    // launch killed outright.
    struct Bad {
        const char* name;
        const char* script;
        const char* says;
    };
    const Bad bads[] = {
        {"no JSON", R"({"events": [)", "bad.json: scenario: not JSON"},
        {"an unknown key", R"({"wind": 3})", "bad.json: scenario: \"wind\": unknown key"},
        {"an unknown event", R"({"events": [{"at": 10, "fly": true}]})",
         "bad.json: scenario: \"events[0].fly\": unknown event"},
        {"a geofence without its radius", R"({"geofences": [{"latitude": 47, "longitude": 8}]})",
         "bad.json: geofences[0]: a geofence needs latitude, longitude and radius"},
        {"a backend event on no route",
         R"({"backend": {"events": [{"at": 10, "route": "moon", "fault": "status"}]}})",
         "bad.json: backend.events[0].route: expected token"},
        {"forwarding neither on nor off", R"({"hostEndpoint": "yes"})",
         "bad.json: hostEndpoint: expected true or false"},
        {"a hard kill without its time", R"({"hardKills": [{"launch": 1}]})",
         "bad.json: hardKills[0]: expected {\"launch\": N, \"afterMs\": MS}"},
        {"a kill window at no hand-off",
         R"({"killWindows": [{"launch": 1, "handOff": "dinner", "count": 1}]})",
         "bad.json: killWindows[0]: expected"},
        {"store damage of no kind", R"({"storeDamage": [{"launch": 2, "damage": "burn"}]})",
         "bad.json: storeDamage[0]: expected {\"launch\": N, \"damage\": \"garble\" or \"empty\"}"},
        {"a store lock before the store is made", R"({"storeLock": [{"launch": 1}]})",
         "bad.json: storeLock[0].launch: expected a whole number of at least 2"},
        {"a store fault of no kind", R"({"storeFault": [{"launch": 1, "fault": "gone"}]})",
         "bad.json: storeFault[0]: expected"},
        // Launches that never run, however long the replay.
        {"store damage before a launch past the kills",
         R"({"events": [{"at": 600, "kill": true}, {"at": 660, "launch": true}],
             "storeDamage": [{"launch": 3, "damage": "garble"}]})",
         "bad.json: storeDamage[0].launch: launch 3 never runs: the scenario has at most 2 "
         "launches (the first, and one after each \"kill\" event and each launch killed "
         "outright)"},
        {"a store lock without a kill", R"({"storeLock": [{"launch": 2}]})",
         "bad.json: storeLock[0].launch: launch 2 never runs: the scenario has at most 1 launch "},
        {"a store fault after a kill that kills nothing",
         R"({"events": [{"at": 600, "kill": false}],
             "storeFault": [{"launch": 2, "fault": "fullDisk"}]})",
         "bad.json: storeFault[0].launch: launch 2 never runs: the scenario has at most 1 launch "},
        {"a hard kill of the launch after one that is never killed",
         R"({"hardKills": [{"launch": 1, "afterMs": 500}, {"launch": 3, "afterMs": 500}]})",
         "bad.json: hardKills[1].launch: launch 3 never runs: the scenario has at most 2 "
         "launches"},
        {"a kill window of a launch that never comes",
         R"({"killWindows": [{"launch": 2, "handOff": "block", "count": 1}]})",
         "bad.json: killWindows[0].launch: launch 2 never runs"},
        // A name outside its set, a number outside its range, a value of another type.
        {"an authorisation of no status", R"({"authorization": "77"})",
         "bad.json: scenario: \"authorization\": expected notDetermined, restricted, denied, "
         "authorizedAlways, authorizedWhenInUse (also always, whenInUse), or their number from 0 "
         "to 4"},
        {"an authorisation event past the statuses",
         R"({"events": [{"at": 60, "authorization": 5}]})",
         "bad.json: scenario: \"events[0].authorization\": expected notDetermined"},
        {"a motion prompt answered with a location status",
         R"({"prompts": {"motion": "authorizedAlways"}})",
         "bad.json: scenario: \"prompts.motion\": expected notDetermined, restricted, denied or "
         "authorized"},
        {"a battery level between unknown and empty", R"({"battery": {"level": -0.5}})",
         "bad.json: scenario: \"battery.level\": expected -1 (unknown), or 0 to 1"},
        {"a failure of no code", R"({"events": [{"at": 60, "failure": 8}]})",
         "bad.json: scenario: \"events[0].failure\": expected locationUnknown, denied, network, "
         "or a code from 0 to 7"},
        {"a ratio above 1", R"({"settings": {"markedImprovementRatio": 1.5}})",
         "bad.json: scenario: \"settings.markedImprovementRatio\": expected a number from 0 to 1"},
        {"a time to a fix below 0", R"({"settings": {"gpsTimeToFix": -1}})",
         "bad.json: scenario: \"settings.gpsTimeToFix\": expected a number from 0 to 1000000000"},
        {"a speed bound out of order", R"({"settings": {"motion": {"walkingBelow": 9}}})",
         "bad.json: scenario: \"settings.motion.walkingBelow\": 9 is above "
         "settings.motion.runningBelow (4)"},
        {"the finest GPS accuracy above the coarsest", R"({"settings": {"gpsAccuracyMin": 30}})",
         "bad.json: scenario: \"settings.gpsAccuracyMin\": 30 is above settings.gpsAccuracyMax "
         "(20)"},
        {"a region limit past its range", R"({"settings": {"regionLimit": 100001}})",
         "bad.json: scenario: \"settings.regionLimit\": expected a whole number from 0 to 100000"},
        {"a switch given as a number", R"({"settings": {"suspensionModel": 1}})",
         "bad.json: scenario: \"settings.suspensionModel\": expected true or false"},
        {"a prompt's delay past any setting", R"({"prompts": {"delay": "300000:00:00"}})",
         "bad.json: scenario: \"prompts.delay\": expected seconds from 0 to 1000000000"},
        {"a backend status of no HTTP",
         R"({"backend": {"events": [{"at": 60, "route": "any", "fault": "status",
                                     "status": 1000}]}})",
         "bad.json: backend.events[0].status: expected a whole number of at least 100 and at most "
         "599"},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        Outcome run = replay(
            {city_, "--to", "0:10:00", "--scenario", scenario("bad.json", bad.script).string()});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("quorvel-replay: " + dir_ + "/" + bad.says), std::string::npos)
            << run.err;
        EXPECT_TRUE(fs::is_empty(work(""))) << bad.name;
    }

    // A launch that may come and does not: what the scenario asked of it is said to have done
    // nothing, and the run goes on to its result. One that comes is not named.
    struct Played {
        const char* name;
        const char* script;
        std::size_t launches;
        std::vector<std::string> unplayed;
    };
    const Played played[] = {
        // The kill lies past the part replayed.
        {"a kill past the end",
         R"({"events": [{"at": "0:20:00", "kill": true}, {"at": "0:25:00", "launch": true}],
             "storeDamage": [{"launch": 2, "damage": "garble"}], "storeLock": [{"launch": 2}]})",
         1,
         {"storeDamage[0] did nothing: launch 2 did not run (the replay ran 1 launch)",
          "storeLock[0] did nothing: launch 2 did not run (the replay ran 1 launch)"}},
        // Launch 1 would be killed outright at the framework's hand-off to the host's exception
        // handler, which no replay reaches.
        {"a launch never killed outright",
         R"({"killWindows": [{"launch": 1, "handOff": "exception-handler", "count": 1}],
             "storeFault": [{"launch": 2, "fault": "noAccess"}]})",
         1,
         {"storeFault[0] did nothing: launch 2 did not run (the replay ran 1 launch)"}},
        {"a kill within it",
         R"({"events": [{"at": "0:03:00", "kill": true}, {"at": "0:04:00", "launch": true}],
             "storeDamage": [{"launch": 2, "damage": "empty"}]})",
         2,
         {}},
    };
    for (const Played& p : played) {
        SCOPED_TRACE(p.name);
        Outcome run = replay({city_, "--to", "0:10:00", "--scenario",
                              scenario("played.json", p.script).string(), "--out", "played"});
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& line : p.unplayed) {
            EXPECT_NE(run.err.find("quorvel-replay: warning: the scenario's " + line + "\n"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(run.err.find("did nothing") == std::string::npos, p.unplayed.empty()) << run.err;
        EXPECT_EQ(report("played")["launches"].size(), p.launches);
    }
}

TEST_F(ReplayTest, AScenarioSetsGeofencesAndTheReportAndTheMapShowTheirCrossings) {
    // Near where the city day begins (523 m north of it), and the place it stays at from about
    // 25 minutes in; the app is killed in between and relaunched, and the geofences go on from
    // the store.
    const char* const geofences = R"({"geofences": [
        {"name": "start", "latitude": 47.370851, "longitude": 8.549575, "radius": 200},
        {"name": "office", "latitude": 47.3773093, "longitude": 8.5468769, "radius": 150},
        {"name": "gone", "latitude": 47.3773093, "longitude": 8.5468769, "radius": 150,
         "expiresAt": "0:10:00"}],
      "events": [{"at": "0:05:00", "appState": "background"},
                 {"at": "0:20:00", "kill": true},
                 {"at": "0:25:00", "launch": true}]})";
    Outcome run = replay({city_, "--to", "1:30:00", "--scenario",
                          scenario("geofences.json", geofences).string(), "--out", "geo"});
    ASSERT_EQ(run.status, 0) << run.err;
    json r = report("geo");
    ASSERT_EQ(r["launches"].size(), 2u);
    const json& circles = r["geofences"]["circles"];
    ASSERT_EQ(circles.size(), 3u);
    auto events = [](const json& circle) {
        std::vector<std::string> list;
        for (const auto& c : circle["crossings"]) {
            list.push_back(c["event"].get<std::string>());
        }
        return list;
    };
    // Statuses alternate: a geofence is never entered (or left) twice in a row, across the kill
    // too, since the status goes on from the store.
    auto alternates = [](const std::vector<std::string>& list) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i] == list[i - 1]) {
                return false;
            }
        }
        return true;
    };
    EXPECT_EQ(circles[0]["name"], "start");
    std::size_t enters = 0;
    std::size_t total = 0;
    for (const auto& circle : circles) {
        auto list = events(circle);
        EXPECT_TRUE(alternates(list)) << circle.dump();
        enters += static_cast<std::size_t>(std::count(list.begin(), list.end(), "enter"));
        total += list.size();
    }
    auto office = events(circles[1]);
    EXPECT_NE(std::find(office.begin(), office.end(), "enter"), office.end());
    bool inSecondLaunch = false;
    for (const auto& c : circles[1]["crossings"]) {
        inSecondLaunch = inSecondLaunch || c["launch"] == 2;
    }
    EXPECT_TRUE(inSecondLaunch) << "the relaunched app goes on judging the stored geofence";
    // Expired before the device got there.
    EXPECT_EQ(events(circles[2]), (std::vector<std::string>{"exit"}));
    const json& crossings = r["geofences"]["crossings"];
    ASSERT_EQ(crossings.size(), total);
    // The audit heard the same crossings, and every host callback as documented.
    const json& callbacks = r["audit"]["callbacks"];
    EXPECT_EQ(callbacks["geofenceCrossings"]["heard"], total);
    EXPECT_EQ(callbacks["broken"], 0) << callbacks.dump(2);
    EXPECT_NE(run.out.find("Host callbacks heard: "), std::string::npos) << run.out;
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        EXPECT_TRUE(crossings[i]["lat"].is_number() && crossings[i]["lng"].is_number());
        if (i > 0) {
            EXPECT_LE(crossings[i - 1]["time"].get<std::string>(),
                      crossings[i]["time"].get<std::string>());
        }
    }

    std::string svg = readFile(work("geo") / "map.svg");
    auto layer = svg.find("<g id=\"geofences\">");
    ASSERT_NE(layer, std::string::npos);
    // A circle per geofence and a triangle per crossing; each name among the map's labels.
    std::string drawn = svg.substr(layer, svg.find("</g>", layer) - layer);
    EXPECT_EQ(static_cast<std::size_t>(std::count(drawn.begin(), drawn.end(), '\n')),
              1 + 3 + total);
    EXPECT_NE(svg.find("geofence entered (" + std::to_string(enters) + ")"), std::string::npos);
    auto labels = svg.find("<g id=\"labels\">");
    ASSERT_NE(labels, std::string::npos);
    const std::string named = svg.substr(labels, svg.find("</g>", labels) - labels);
    for (const char* name : {">office</text>", ">gone</text>"}) {
        EXPECT_NE(named.find(name), std::string::npos) << name;
    }
}

TEST_F(ReplayTest, AScenarioForwardsToTheHostEndpointAndScriptsTheBackend) {
    // Forwarding on; the backend answers one post too late (after storing it), revokes the
    // tokens, and the host endpoint is down for half an hour.
    const char* const script = R"({"hostEndpoint": true,
      "events": [{"at": "0:05:00", "appState": "background"}],
      "backend": {"clientTimeout": 1, "events": [
        {"at": "0:20:00", "route": "positions", "fault": "answerLate", "ms": 1300},
        {"at": "0:40:00", "revoke": "tokens"},
        {"at": "0:30:00", "until": "1:00:00", "route": "hostEndpoint", "fault": "status",
         "status": 503}]}})";
    Outcome run = replay({city_, "--to", "2:00:00", "--scenario",
                          scenario("forward.json", script).string(), "--out", "fwd"});
    ASSERT_EQ(run.status, 0) << run.err;
    json r = report("fwd");
    const json& audit = r["audit"];
    ASSERT_TRUE(audit.is_object());
    EXPECT_GT(audit["heard"].get<int>(), 0);
    EXPECT_EQ(audit["lost"], 0);
    EXPECT_EQ(audit["atBackend"].get<int>() + audit["stillQueued"].get<int>(), audit["heard"]);
    EXPECT_EQ(audit["duplicates"], audit["duplicatesAfterLostAnswer"]);
    EXPECT_EQ(audit["devicesEnrolled"], 1);
    const json& forwarded = audit["forwarded"];
    EXPECT_EQ(forwarded["lost"], 0);
    EXPECT_EQ(forwarded["distinct"].get<int>() + forwarded["stillQueued"].get<int>(),
              audit["heard"]);
    EXPECT_GT(r["backendReceived"]["requests"]["hostEndpointPosts"].get<int>(), 0);
    // The events, in the order of their times.
    ASSERT_EQ(r["backendEvents"].size(), 4u);
    EXPECT_EQ(r["backendEvents"][0]["what"], "answerLate on positions x1");
    EXPECT_EQ(r["backendEvents"][1]["what"], "status on hostEndpoint until cleared");
    EXPECT_EQ(r["backendEvents"][2]["what"], "tokens revoked");
    EXPECT_EQ(r["backendEvents"][3]["what"], "faults cleared");
    EXPECT_NE(run.out.find("Forwarded to the host endpoint: "), std::string::npos) << run.out;
    std::string svg = readFile(work("fwd") / "map.svg");
    EXPECT_NE(svg.find("<g id=\"forwarded\">"), std::string::npos);
    EXPECT_NE(svg.find("at the host endpoint ("), std::string::npos);

    // A script of the backend given with an external backend is a bad command line (status 2):
    // the replay ends before it starts.
    Outcome external =
        replay({city_, "--to", "0:10:00", "--backend", "https://127.0.0.1:1", "--scenario",
                scenario("ext.json", R"({"hostEndpoint": true})").string()});
    EXPECT_EQ(external.status, 2);
    EXPECT_NE(external.err.find("need the built-in emulator"), std::string::npos) << external.err;
}

namespace {

/// An Info.plist with the built-in one's keys, less `without`.
std::string infoPlist(const std::set<std::string>& without) {
    using quorvel::platform::PlistValue;
    PlistValue::Dictionary all = {
        {"CFBundleIdentifier", "org.quorvel.replayhost"},
        {"QVMobileKey", "replay-mobile-key"},
        {"QVDebugLogDevelopment", true},
        {"QVDisablePrePopUp", true},
        {"NSLocationAlwaysUsageDescription", "Records your day"},
        {"NSLocationWhenInUseUsageDescription", "Records your day"},
        {"NSLocationAlwaysAndWhenInUseUsageDescription", "Records your day"},
        {"NSMotionUsageDescription", "Tells walking from driving"},
        {"UIBackgroundModes", PlistValue::Array{"location"}}};
    for (const auto& key : without) {
        all.erase(key);
    }
    return quorvel::platform::writePropertyListXml(PlistValue(all));
}

}  // namespace

TEST_F(ReplayTest, AFrameworkThatNeverWorkedEndsWithStatus3TheReasonAndItsOwnLines) {
    // A backend that knows the host, and another whose certificate authority is foreign to it.
    quorvel::emulator::BackendEmulator emulator;
    quorvel::emulator::BackendContract backend(emulator);
    backend.addClientApp("replay-mobile-key", "replay-client-app", "org.quorvel.replayhost");
    quorvel::emulator::BackendEmulator foreign;
    std::string error;
    ASSERT_TRUE(emulator.start(0, &error)) << error;
    ASSERT_TRUE(foreign.start(0, &error)) << error;
    const std::string url = emulator.baseUrl();
    const fs::path noKey = fs::path(dir_) / "no-key.plist";
    const fs::path noTexts = fs::path(dir_) / "no-texts.plist";
    writeFile(noKey, infoPlist({"QVMobileKey"}));
    writeFile(noTexts,
              infoPlist({"NSLocationAlwaysUsageDescription", "NSLocationWhenInUseUsageDescription",
                         "NSLocationAlwaysAndWhenInUseUsageDescription"}));
    std::string plainUrl = url;
    plainUrl.replace(0, 5, "http");  // https -> http
    // The built-in emulator failing every call of the hour, by refusing it (400), answering 503
    // or not at all; or answering 503 for the first 20 minutes only.
    const fs::path refusing = fs::path(dir_) / "refusing.json";
    const fs::path failing = fs::path(dir_) / "failing.json";
    const fs::path silent = fs::path(dir_) / "silent.json";
    const fs::path outage = fs::path(dir_) / "outage.json";
    for (const auto& [file, fault, status, until] :
         {std::tuple{refusing, "status", 400, "2:00:00"},
          std::tuple{failing, "status", 503, "2:00:00"},
          std::tuple{silent, "noReply", 503, "2:00:00"},
          std::tuple{outage, "status", 503, "0:20:00"}}) {
        json script = {{"backend",
                        {{"events", json::array({{{"at", 0},
                                                  {"until", until},
                                                  {"route", "any"},
                                                  {"fault", fault},
                                                  {"status", status}}})}}}};
        if (file == outage) {
            // The user leaves the app after five minutes and never opens it again; the OS wakes
            // it for a background fetch every ten minutes, when the Info.plist lets it.
            script["events"] = json::array({{{"at", "0:05:00"}, {"appState", "background"}}});
            script["backgroundFetch"] = {{"interval", "0:10:00"}};
        }
        writeFile(file, script.dump());
    }
    // An Info.plist without the fetch background mode: the OS never wakes the suspended app.
    const fs::path noFetch = fs::path(dir_) / "no-fetch.plist";
    writeFile(noFetch, infoPlist({}));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
        /// The authority the replay's environment names in SSL_CERT_FILE, if any.
        std::string trust;
        /// What the problem goes on to say, and what it must not say.
        std::string alsoSays = {};
        std::string neverSays = {};
        /// The result line's verdict: a failure of the framework, or nothing tracked through no
        /// fault of it (the replay's status is 3 all the same).
        std::string verdict = "FAILED";
    };
    const Case cases[] = {
        {"no mobile key",
         {"--plist", noKey.string()},
         "did not enrol the device (no device id at the end): no enrolment request reached the "
         "backend: check the Info.plist's QVMobileKey",
         ""},
        {"the backend refusing the enrolment",
         {"--scenario", refusing.string()},
         "did not enrol the device (no device id at the end): the backend refused the enrolment (",
         "",
         "answered 400"},
        {"the backend failing the enrolment",
         {"--scenario", failing.string()},
         "did not enrol the device (no device id at the end): the backend did not answer the "
         "enrolment with success (",
         "",
         "answered 503",
         "refused"},
        {"the backend not answering the enrolment",
         {"--scenario", silent.string()},
         "did not enrol the device (no device id at the end): the backend did not answer the "
         "enrolment (",
         ""},
        {"an outage, then no wake without the fetch background mode",
         {"--scenario", outage.string(), "--plist", noFetch.string()},
         "did not enrol the device (no device id at the end): the backend did not answer the "
         "enrolment with success (",
         "",
         "answered 503), and the suspended app was never woken to try again (the Info.plist "
         "declares no `fetch` background mode, so the OS does not wake it for a background "
         "fetch): an unenrolled device waits until the user opens the app",
         "refused"},
        {"an outage, then an enrolment at a background fetch: no permission asked",
         {"--scenario", outage.string()},
         "delivered no position although the track moved ",
         "",
         "km: the location permission was never asked: the device enrolled at 2012-12-18T12:",
         "Info.plist's location usage texts",
         "NOT TRACKED"},
        // The host's configuration: nothing tracked, through no fault of the framework.
        {"no location usage texts",
         {"--plist", noTexts.string()},
         "delivered no position",
         "",
         {},
         {},
         "NOT TRACKED"},
        // What the launches replayed after the kill moved far enough: it still requires a
        // position.
        {"no location usage texts, the first launch killed outright at its first request",
         {"--plist", noTexts.string(), "--scenario",
          scenario("request-kill.json", R"({"events": [{"at": "0:05:00", "appState": "background"}],
             "killWindows": [{"launch": 1, "handOff": "request", "count": 1}]})")
              .string()},
         "delivered no position although the track moved 1.5 km",
         "",
         {},
         {},
         "NOT TRACKED"},
        {"a foreign certificate authority", {"--backend", url}, "did not enrol", foreign.caFile()},
        {"no authority but the system's", {"--backend", url}, "did not enrol", ""},
        {"the wrong path", {"--backend", url + "/v9"}, "did not enrol", emulator.caFile()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "failed-" + std::to_string(++n);
        std::vector<std::string> args = {city_, "--to", "1:00:00", "--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = replay(args, {"SSL_CERT_FILE=" + c.trust});
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(run.err.rfind(c.verdict == "FAILED"
                                    ? "quorvel-replay: the framework did not work: "
                                    : "quorvel-replay: nothing was tracked, through no fault of "
                                      "the framework: ",
                                0),
                  0u)
            << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        const auto result = run.out.find("Result: " + c.verdict + ": the framework " + c.says);
        ASSERT_NE(result, std::string::npos) << run.out;
        const std::string line = run.out.substr(result, run.out.find('\n', result) - result);
        EXPECT_NE(line.find(c.alsoSays), std::string::npos) << line;
        if (!c.neverSays.empty()) {
            EXPECT_EQ(line.find(c.neverSays), std::string::npos) << line;
        }
        json r = report(out);
        ASSERT_TRUE(r.is_object());
        EXPECT_FALSE(r["ok"].get<bool>());
        // The report says it in the same words.
        EXPECT_NE(r["problems"].dump().find(c.alsoSays.empty() ? c.says : c.alsoSays),
                  std::string::npos)
            << r["problems"].dump();
        // The framework's own lines of the launch are kept beside the report.
        EXPECT_TRUE(fs::exists(work(out) / "console-launch-1.log"));
        EXPECT_EQ(r["frameworkConsole"]["files"][0], "console-launch-1.log");
    }
    // The running backend named with the wrong scheme: the framework reaches its backend by HTTPS
    // only, so the replay refuses it before anything runs.
    Outcome plain =
        replay({city_, "--to", "1:00:00", "--out", "failed-plain", "--backend", plainUrl},
               {"SSL_CERT_FILE=" + emulator.caFile()});
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, "quorvel-replay: --backend: \"" + plainUrl +
                             "\" is refused: the backend is reached by HTTPS only (a base starts "
                             "with \"https://\") (see quorvel-replay --help)\n");
    EXPECT_FALSE(fs::exists(work("failed-plain")));
}

TEST_F(ReplayTest, ALineThatStopsOrFailsARunNamesTheVariableOrTheKeysToMend) {
    const fs::path missing = fs::path(dir_) / "no-such-folder";
    const fs::path file = fs::path(dir_) / "a-file";
    writeFile(file, "not a folder");
    const fs::path noAlways = fs::path(dir_) / "no-always.plist";
    const fs::path noPrePopUp = fs::path(dir_) / "no-pre-popup.plist";
    const fs::path neither = fs::path(dir_) / "neither.plist";
    writeFile(noAlways, infoPlist({"NSLocationAlwaysUsageDescription"}));
    writeFile(noPrePopUp, infoPlist({"QVDisablePrePopUp"}));
    writeFile(neither, infoPlist({"NSLocationAlwaysUsageDescription", "QVDisablePrePopUp"}));
    const std::string always =
        "NSLocationAlwaysUsageDescription (without it the framework never asks for the location "
        "permission)";
    const std::string prePopUp =
        "QVDisablePrePopUp set to true (without it the framework shows its own popup before the "
        "OS's dialog, and nobody taps it in a replay)";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"TMPDIR names a missing folder",
         {},
         {"TMPDIR=" + missing.string()},
         1,
         "quorvel-replay: TMPDIR names \"" + missing.string() +
             "\", where the replay makes its temporary folders: No such file or directory (name "
             "a folder that exists, or unset TMPDIR)\n"},
        {"TMPDIR names a file",
         {},
         {"TMPDIR=" + file.string()},
         1,
         "quorvel-replay: TMPDIR names \"" + file.string() +
             "\", where the replay makes its temporary folders: not a folder (name a folder that "
             "exists, or unset TMPDIR)\n"},
        {"no NSLocationAlwaysUsageDescription",
         {"--plist", noAlways.string()},
         {},
         3,
         "the Info.plist lacks " + always + "\n"},
        {"no QVDisablePrePopUp",
         {"--plist", noPrePopUp.string()},
         {},
         3,
         "the Info.plist lacks " + prePopUp + "\n"},
        {"neither",
         {"--plist", neither.string()},
         {},
         3,
         "the Info.plist lacks " + always + " and " + prePopUp + "\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "texts-" + std::to_string(++n);
        std::vector<std::string> args = {city_, "--to", "1:00:00", "--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = replay(args, c.environment);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const auto said = run.err.find(c.says);
        EXPECT_NE(said, std::string::npos) << run.err;
        if (c.status == 1) {
            EXPECT_EQ(said, 0u) << run.err;
            EXPECT_FALSE(fs::exists(work(out)));
            continue;
        }
        // The summary and the report say it too: the host's configuration, no fault of the
        // framework.
        EXPECT_NE(run.out.find("Result: NOT TRACKED: the framework delivered no position although "
                               "the track moved 1.5 km: " +
                               c.says),
                  std::string::npos)
            << run.out;
        const json r = report(out);
        ASSERT_TRUE(r.is_object());
        EXPECT_NE(r["problems"].dump().find(c.says.substr(0, c.says.size() - 1)), std::string::npos)
            << r["problems"].dump();
    }
    // The built-in Info.plist lacks nothing: its report says nothing of it.
    Outcome run = replay({city_, "--to", "0:30:00", "--out", "built-in"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(report("built-in")["infoPlistDeclares"],
              json({{"fetchBackgroundMode", true}, {"locationUsageTexts", true}}));
}

TEST_F(ReplayTest, TheHelpAndTheReadmeSayWhatARunningBackendMustKnowAndTheReplayEnrolsThere) {
    // The client application to give the emulator, as --help says it.
    Outcome help = replay({"--help"});
    ASSERT_EQ(help.status, 0);
    const std::string flag = "quorvel-backend-emulator --client-app ";
    const auto at = help.out.find(flag);
    ASSERT_NE(at, std::string::npos) << help.out;
    const auto from = at + flag.size();
    const std::string given = help.out.substr(from, help.out.find_first_of(" \n", from) - from);
    const auto colon = given.find(':');
    const auto second = given.find(':', colon + 1);
    ASSERT_NE(second, std::string::npos) << given;
    // The README starts the emulator the same way.
    const std::string readme = quorvel::test::readFile(
        (fs::path(QUORVEL_TRACKS_DIR).parent_path().parent_path() / "README.md").string());
    EXPECT_NE(readme.find("    build/" + flag + given + "\n"), std::string::npos);

    // A backend that knows what the emulator started so knows: the device enrols there.
    quorvel::emulator::BackendEmulator emulator;
    quorvel::emulator::BackendContract backend(emulator);
    backend.addClientApp(given.substr(0, colon), given.substr(colon + 1, second - colon - 1),
                         given.substr(second + 1));
    std::string error;
    ASSERT_TRUE(emulator.start(0, &error)) << error;
    Outcome run =
        replay({city_, "--to", "0:30:00", "--backend", emulator.baseUrl(), "--out", "external"},
               {"SSL_CERT_FILE=" + emulator.caFile()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const json r = report("external");
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r["facadeAtEnd"]["deviceRegistered"].get<bool>()) << r["problems"];
    EXPECT_EQ(r["enrolments"].size(), 1u);
}

TEST_F(ReplayTest, AFolderUsedBeforeHoldsTheConsoleFilesItsReportListsAndTheUsersOwnFiles) {
    // Three launches: the app killed at an hour and at two, opened again half an hour later.
    const fs::path threeLaunches = scenario("three.json", R"({"events": [
        {"at": "0:05:00", "appState": "background"},
        {"at": "1:00:00", "kill": true},
        {"at": "1:30:00", "launch": true},
        {"at": "1:35:00", "appState": "background"},
        {"at": "2:00:00", "kill": true},
        {"at": "2:30:00", "launch": true},
        {"at": "2:35:00", "appState": "background"}]})");
    Outcome first =
        replay({city_, "--to", "3:00:00", "--scenario", threeLaunches.string(), "--out", "again"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(report("again")["frameworkConsole"]["files"],
              json({"console-launch-1.log", "console-launch-2.log", "console-launch-3.log"}));
    // The user's own files, one of them named as the replay names its own.
    writeFile(work("again") / "notes.txt", "mine");
    writeFile(work("again") / "console-launch-7.log", "mine too");

    // The same folder for a run of one launch.
    Outcome second = replay({city_, "--to", "0:30:00", "--out", "again"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const json listed = report("again")["frameworkConsole"]["files"];
    EXPECT_EQ(listed, json({"console-launch-1.log"}));
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(work("again"))) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"console-launch-1.log", "console-launch-7.log",
                                            "map.svg", "measures.json", "notes.txt",
                                            "positions.geojson", "report.json"}));
    EXPECT_EQ(readFile(work("again") / "notes.txt"), "mine");
    EXPECT_EQ(readFile(work("again") / "console-launch-7.log"), "mine too");
}

TEST_F(ReplayTest, NoOutputIsLeftCutShortWhenTheDiskFills) {
    // A small file system of its own (a tmpfs in a mount namespace of this process), else a
    // folder nobody may write to.
    const fs::path full = fs::path(dir_) / "full";
    fs::create_directories(full);
    bool tmpfs = ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") == 0;
    if (!tmpfs) {
        fs::permissions(full, fs::perms::owner_read | fs::perms::owner_exec);
        if (::access(full.c_str(), W_OK) == 0) {
            GTEST_SKIP() << "neither a small file system nor a read-only folder can be made here";
        }
    }
    Outcome run = replay({city_, "--to", "0:30:00", "--out", (full / "run").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(tmpfs ? "No space left on device" : "ermission denied"),
              std::string::npos)
        << run.err;
    // Nothing under a final name, and no folder left behind.
    EXPECT_TRUE(fs::is_empty(full));
    if (tmpfs) {
        ::umount2(full.c_str(), MNT_DETACH);
    } else {
        fs::permissions(full, fs::perms::owner_all);
    }
}

TEST_F(ReplayTest, TwoTracksFarApartAreNotWalkedAcross) {
    // An hour's walk, then 22 h later and about 45 km north another.
    std::string gpx = R"(<?xml version="1.0"?><gpx version="1.1">)";
    const auto start = *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z");
    auto walk = [&](double lat, double fromSeconds) {
        gpx += "<trk><trkseg>";
        for (int i = 0; i <= 120; ++i) {
            double lon = 8.0 + 0.00055 * i;
            gpx += "<trkpt lat=\"" + std::to_string(lat) + "\" lon=\"" + std::to_string(lon) +
                   "\"><time>" +
                   quorvel::platform::formatIsoMillis(
                       start + quorvel::platform::seconds(fromSeconds + 30 * i)) +
                   "</time></trkpt>";
        }
        gpx += "</trkseg></trk>";
    };
    walk(47.0, 0);
    walk(47.4, 3600 + 22 * 3600);
    gpx += "</gpx>";
    writeFile(fs::path(dir_) / "two.gpx", gpx);

    Outcome run = replay({dir_ + "/two.gpx", "--out", "two"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Track gaps (the device rests, it is not moved across): 05-01T09:00 to "
                           "05-02T07:00 (22.0 h, 44.8 km, between segments)"),
              std::string::npos)
        << run.out;
    json r = report("two");
    ASSERT_EQ(r["gaps"]["gaps"].size(), 1u);
    EXPECT_EQ(r["gaps"]["gaps"][0]["kind"], "between segments");
    EXPECT_EQ(r["gaps"]["restLongerThanSeconds"], 600.0);
    ASSERT_GT(r["delivered"]["total"].get<int>(), 0);
    // No position between the two: each lies at one walk or the other.
    json geo = json::parse(readFile(work("two") / "positions.geojson"));
    for (const auto& f : geo["features"]) {
        if (f["properties"]["kind"] == "position" && f["properties"]["delivered"] != 0) {
            double lat = f["geometry"]["coordinates"][1].get<double>();
            EXPECT_TRUE(lat < 47.03 || lat > 47.37) << f.dump();
        }
    }
}

TEST_F(ReplayTest, TheDemoDayReadsAsADayAndItsMapShowsWhatItHolds) {
    Outcome run = replay({city_, "--out", "demo"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line :
         {"Timeline, positions per hour (UTC): 11h ", "Longest time without a delivered position",
          "Stays of 10 min or more in the track: ", "Error of the delivered positions",
          "Energy, seconds (framework of continuous): standard updates ", "Energy, counts: fixes ",
          "significant changes", "region events",
          "(standard updates: seconds the location engine ran",
          "Background fetches answered by the host per hour (UTC): 11h ", "wakes (backgroundFetch ",
          "Enrolment: 2012-12-18T11:53:30Z (launch 1, in the foreground)"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    json r = report("demo");
    // Each device event counted once: never more region events than the device delivered.
    const json& app = r["simulator"]["app"];
    EXPECT_EQ(r["energy"]["framework"]["regionEvents"], app["regionEvents"]);
    EXPECT_EQ(r["energy"]["framework"]["significantChanges"], app["significantChanges"]);
    // The OS's background-fetch wakes of the suspended app: in the energy counts, and each fetch
    // the host answered in the timeline.
    const auto fetchWakes = app["wakes"].value("backgroundFetch", 0);
    EXPECT_GT(fetchWakes, 0);
    EXPECT_EQ(r["energy"]["framework"]["wakesByCause"]["backgroundFetch"], fetchWakes);
    std::uint64_t perHour = 0;
    for (const auto& hour : r["timeline"]["positionsPerHour"]) {
        perHour += hour["backgroundFetches"].get<std::uint64_t>();
    }
    EXPECT_EQ(perHour, r["backgroundFetches"].size());
    EXPECT_GE(perHour, static_cast<std::uint64_t>(fetchWakes));

    // The legend names what the map shows, and the drawing converts to a picture.
    std::string svg = readFile(work("demo") / "map.svg");
    for (const auto& [origin, n] : r["trackedFixes"]["byOrigin"].items()) {
        EXPECT_NE(svg.find("tracked fix, " + origin + " (" + std::to_string(n.get<int>()) + ")"),
                  std::string::npos)
            << origin;
    }
    EXPECT_NE(svg.find("stay of 10 min or more (" + std::to_string(r["stays"]["ofTrack"].size()) +
                       "; 100 m radius)"),
              std::string::npos);
    EXPECT_NE(svg.find("delivered to the host ("), std::string::npos);
    const fs::path png = work("demo") / "map.png";
    const std::string convert =
        "rsvg-convert -o '" + png.string() + "' '" + (work("demo") / "map.svg").string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0) << "rsvg-convert (scripts/deps.sh installs it)";
    std::string picture = readFile(png);
    ASSERT_GT(picture.size(), 1000u);
    EXPECT_EQ(picture.substr(1, 3), "PNG");
}

TEST_F(ReplayTest, ConsentGivenOnlyThroughTheScreenUploadsAndADeclineUploadsNothing) {
    // The app killed 40 minutes in and opened again half an hour later, its store damaged in
    // between: the fresh store holds no consent, and the host gives the user's answer again.
    const fs::path damaged = scenario("damaged.json", R"({"events": [
             {"at": "0:05:00", "appState": "background"},
             {"at": "0:40:00", "kill": true},
             {"at": "1:10:00", "launch": true}],
           "storeDamage": [{"launch": 2, "damage": "garble"}]})");
    struct Case {
        std::string answer;
        bool uploads;
        json completion;
        std::vector<int> actions;  // of every view, in order
        std::vector<std::string> more;
    };
    const std::vector<Case> cases = {
        {"accept", true, {{"customization", true}, {"analysis", true}}, {3}, {}},
        {"save:analysis", true, {{"customization", false}, {"analysis", true}}, {1, 7, 4}, {}},
        {"save", false, {{"customization", false}, {"analysis", false}}, {1, 4}, {}},
        {"save:analysis",
         true,
         {{"customization", false}, {"analysis", true}},
         {1, 7, 4},
         {"--to", "2:00:00", "--scenario", damaged.string()}},
        {"save",
         false,
         {{"customization", false}, {"analysis", false}},
         {1, 4},
         {"--to", "2:00:00", "--scenario", damaged.string()}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + (c.more.empty() ? "" : ", the store damaged before a relaunch"));
        const std::string out = "consent-" + std::to_string(++i);
        std::vector<std::string> args = {city_, "--consent-screen", c.answer, "--out", out};
        if (c.more.empty()) {
            args.insert(args.end(), {"--to", "1:00:00"});
        }
        args.insert(args.end(), c.more.begin(), c.more.end());
        Outcome run = replay(args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Consent screen: answered \"" + c.answer + "\""), std::string::npos)
            << run.out;
        json r = report(out);
        const json& screen = r["consentScreen"];
        ASSERT_TRUE(screen.is_object()) << r.dump(2);
        EXPECT_EQ(screen["shown"], true);
        // Every tap of the answer reached a view the user could touch.
        for (const auto& tap : screen["taps"]) {
            EXPECT_EQ(tap["done"], true) << tap.dump();
        }
        EXPECT_EQ(screen["completion"], c.completion);
        const json& analytics = screen["atBackend"]["analytics"];
        ASSERT_EQ(analytics.size(), 1u);
        EXPECT_EQ(analytics[0]["entryPointId"], 0);
        EXPECT_EQ(analytics[0]["closed"], true);
        std::vector<int> actions;
        for (const auto& view : analytics[0]["views"]) {
            for (const auto& a : view["actions"]) {
                actions.push_back(a.get<int>());
            }
        }
        EXPECT_EQ(actions, c.actions);
        const auto positions = r["backendReceived"]["positions"].get<std::size_t>();
        if (!c.more.empty()) {
            ASSERT_EQ(r["launches"].size(), 2u);
            // The fresh store holds no device: the relaunch enrols a second one.
            EXPECT_EQ(r["enrolments"].size(), 2u);
            EXPECT_GT(r["delivered"]["afterARelaunch"].get<std::size_t>(), 0u);
        }
        if (c.uploads) {
            EXPECT_GT(positions, 0u);
            // Every position carries the consents the user gave, and no other.
            for (const auto& carried : screen["atBackend"]["positionConsents"]) {
                EXPECT_EQ(carried["consentsMap"]["analysis"], c.completion["analysis"]);
                EXPECT_EQ(carried["consentsMap"]["customizationAndAdTargeting"],
                          c.completion["customization"])
                    << carried.dump();
            }
        } else {
            EXPECT_EQ(positions, 0u);
            EXPECT_GT(r["delivered"]["total"].get<std::size_t>(), 0u)
                << "the host still hears its positions";
        }
    }
}

TEST_F(ReplayTest, TheResultAndAuditLinesSayWhatBecameOfThePositions) {
    // A track of one second, which moves 8 m: nothing for the framework to track.
    writeFile(fs::path(dir_) / "one-second.csv",
              "time,lat,lon\n2024-05-01T08:00:00Z,47.37,8.55\n"
              "2024-05-01T08:00:01Z,47.37,8.5501\n");
    // The backend refuses positions from 20 minutes in, so that the uploader holds some when the
    // app is killed an hour in; half an hour later the user opens it again, and that launch cannot
    // open the store (`store` says why) and goes on without it.
    auto storeless = [&](const std::string& name, const std::string& store) {
        return scenario(name, R"({"events": [
             {"at": "0:05:00", "appState": "background"},
             {"at": "1:00:00", "kill": true},
             {"at": "1:30:00", "launch": true},
             {"at": "1:35:00", "appState": "background"}],
           "backend": {"events": [{"at": "0:20:00", "until": "3:00:00", "route": "positions",
                                   "fault": "status", "status": 503}]},
           )" + store + "}");
    };
    const fs::path locked = storeless("locked.json", R"("storeLock": [{"launch": 2}])");
    const fs::path noAccess =
        storeless("no-access.json", R"("storeFault": [{"launch": 2, "fault": "noAccess"}])");
    // The user leaves the app, which is killed 40 minutes in and opened again half an hour later.
    const fs::path relaunch = scenario("relaunch.json", R"({"events": [
             {"at": "0:05:00", "appState": "background"},
             {"at": "0:40:00", "kill": true},
             {"at": "1:10:00", "launch": true}]})");
    // The first launch killed outright (the user leaves the app five minutes in): at once, before
    // it ran (the next launch shows the consent screen), or right after a hand-off: its first
    // request (as it starts, before the screen), the consent screen's completion, or its host
    // hearing a position.
    auto killedOutright = [&](const std::string& name, const std::string& kill) {
        return scenario(name, R"({"events": [{"at": "0:05:00", "appState": "background"}], )" +
                                  kill + "}")
            .string();
    };
    const std::string atOnce =
        killedOutright("at-once.json", R"("hardKills": [{"launch": 1, "afterMs": 0}])");
    auto atHandOff = [&](const std::string& handOff, int count = 1) {
        return killedOutright(handOff + "-" + std::to_string(count) + ".json",
                              R"("killWindows": [{"launch": 1, "handOff": ")" + handOff +
                                  R"(", "count": )" + std::to_string(count) + "}]");
    };
    // A drive of 3 minutes over 0.8 km, 50 points; and 5 points over 2 s, each 378 km from the
    // one before.
    {
        std::ofstream drive(fs::path(dir_) / "drive.csv");
        drive << "time,lat,lon\n";
        const auto start = *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z");
        for (int i = 0; i < 50; ++i) {
            char at[64];
            std::snprintf(at, sizeof at, ",47.37,%.7f\n", 8.55 + 0.0106 * i / 49);
            drive << quorvel::platform::formatIsoMillis(start +
                                                        std::chrono::milliseconds(180000 * i / 49))
                  << at;
        }
    }
    writeFile(fs::path(dir_) / "jumps.csv",
              "time,lat,lon\n2024-05-01T08:00:00.000Z,47.0,8.5\n"
              "2024-05-01T08:00:00.500Z,50.4,8.5\n2024-05-01T08:00:01.000Z,47.0,8.5\n"
              "2024-05-01T08:00:01.500Z,50.4,8.5\n2024-05-01T08:00:02.000Z,47.0,8.5\n");
    const std::string drive45 = straightTrack(dir_, "drive-45s.csv", 45, 25);
    const std::string drive59 = straightTrack(dir_, "drive-59s.csv", 59, 25);
    const std::string drive4min = straightTrack(dir_, "drive-4min.csv", 240, 25);
    const std::string drive550 = straightTrack(dir_, "drive-5min50.csv", 350, 25);
    // At 50 m/s a track moves more than 500 m in 11 s; with GPS the only fine source, the first
    // fix the framework takes comes 11 s in.
    const std::string fast11 = straightTrack(dir_, "fast-11s.csv", 11, 50);
    const std::string fast12 = straightTrack(dir_, "fast-12s.csv", 12, 50);
    const std::string gpsOnly =
        scenario("gps-only.json", R"({"environment": "gps,cell"})").string();
    // 561 m in 12 s: the run's own settings decide whether the device could hand the app a fix in
    // it. Each prompt answered after 5 s: the location permission 10 s in, a Wi-Fi fix 3 s later;
    // GPS the only fine source and 8 s to its fix: 4 + 1 + 8 s.
    const std::string fast12at47 = straightTrack(dir_, "fast-12s-47.csv", 12, 46.7);
    const std::string fast14at47 = straightTrack(dir_, "fast-14s-47.csv", 14, 46.7);
    const std::string slowPrompts =
        scenario("slow-prompts.json",
                 R"({"prompts": {"location": "authorizedAlways", "motion": "authorized",
                                 "delay": 5}})")
            .string();
    // The user answers the prompts only after 10 minutes: a 2-minute drive ends with them up.
    const std::string drive2min = straightTrack(dir_, "drive-2min.csv", 120, 25);
    const std::string unansweredPrompts =
        scenario("unanswered-prompts.json",
                 R"({"prompts": {"location": "authorizedAlways", "motion": "authorized",
                                 "delay": 600}})")
            .string();
    const std::string slowGps =
        scenario("slow-gps.json", R"({"environment": "gps,cell", "settings": {"gpsTimeToFix": 8}})")
            .string();
    const std::string servicesOff =
        scenario("services-off.json", R"({"locationServicesEnabled": false})").string();
    const std::string servicesOnAt20 = scenario("services-on-at-20.json", R"({
           "locationServicesEnabled": false,
           "events": [{"at": 20, "locationServicesEnabled": true}]})")
                                           .string();
    const std::string grantedAt20 = scenario("granted-at-20.json", R"({
           "prompts": {"location": "denied"},
           "events": [{"at": 20, "authorization": "authorizedAlways"}]})")
                                        .string();
    const std::string whenInUse =
        scenario("when-in-use.json", R"({"prompts": {"location": "authorizedWhenInUse"}})")
            .string();
    const std::string cellOnly = scenario("cell-only.json", R"({"environment": "cell"})").string();
    // The backend refuses every enrolment for 4:30, so that the first launch hears nothing; it is
    // killed outright at its 16th request, between 3:30 and 4:00 in, minutes after its only save
    // (at its start); the next launch resumes at 4:30, the next backend event.
    auto heardNothing = [&](const std::string& name, const std::string& more) {
        return scenario(name, R"({)" + more + R"(
           "backend": {"events": [{"at": 0, "until": "0:04:30", "route": "registration",
                                   "fault": "status", "status": 503}]},
           "killWindows": [{"launch": 1, "handOff": "request", "count": 16}]})")
            .string();
    };
    const std::string killedHearingNothing = heardNothing("killed-hearing-nothing.json", "");
    const std::string killedHearingNothingServicesOff = heardNothing(
        "killed-hearing-nothing-services-off.json", R"("locationServicesEnabled": false,)");
    // The launch killed outright replayed the track up to a minute before it was killed: the
    // first part counts from there.
    auto replayedToTheKill = [](const json& r) {
        ASSERT_EQ(r["launches"].size(), 2u);
        EXPECT_EQ(r["launches"][0]["ended"], "crashed");
        EXPECT_EQ(r["launches"][1]["launchedAt"], "2024-05-01T08:04:30Z");
        EXPECT_EQ(r["enrolments"][0]["launch"], 2);
        const json& parts = r["track"]["replayedParts"];
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0]["from"], "2024-05-01T08:00:00Z");
        EXPECT_GE(parts[0]["to"].get<std::string>(), "2024-05-01T08:03:00Z");
        EXPECT_LT(parts[0]["to"].get<std::string>(), "2024-05-01T08:04:30Z");
        EXPECT_NEAR(parts[0]["reachMetres"].get<double>(), 25.0 * parts[0]["seconds"].get<double>(),
                    25.0);
        EXPECT_EQ(parts[1]["from"], "2024-05-01T08:04:30Z");
    };
    const std::string noTexts = (fs::path(dir_) / "no-texts.plist").string();
    writeFile(noTexts,
              infoPlist({"NSLocationAlwaysUsageDescription", "NSLocationWhenInUseUsageDescription",
                         "NSLocationAlwaysAndWhenInUseUsageDescription"}));
    const std::string denied =
        scenario("denied.json", R"({"prompts": {"location": "denied"}})").string();
    const std::string grantedBefore =
        scenario("granted.json", R"({"authorization": "authorizedAlways"})").string();
    // No location source all along, and the backend fails the first four enrolments: the first
    // launch enrols 1:45 in, long after its only save (at its start), and is killed outright as
    // its host hears the device id, the permission's prompt still up; the next launch resumes at
    // the track's end. The same run without the kill ends NOT TRACKED: its device hands no fix.
    const std::string killedAsItEnrols = scenario("killed-as-it-enrols.json", R"({
           "environment": "none",
           "backend": {"events": [{"at": 0, "times": 4, "route": "registration",
                                   "fault": "status", "status": 503}]},
           "killWindows": [{"launch": 1, "handOff": "block", "count": 1}]})")
                                             .string();
    // The scenario kills the app 3 s in, while the permission prompt is still up: a part that ends
    // with the app's process not running requires a position only when the device could hand the
    // app a fix while it ran. A kill 12 s in, after the first fix (7 s in), leaves one that does.
    const std::string drive4 = straightTrack(dir_, "drive-4s.csv", 4, 150);
    const std::string killedAt3 =
        scenario("killed-at-3.json", R"({"events": [{"at": 3, "kill": true}]})").string();
    const std::string killedAt3OpenedAt5 =
        scenario("killed-at-3-opened-at-5.json",
                 R"({"events": [{"at": 3, "kill": true}, {"at": 5, "launch": true}]})")
            .string();
    const std::string killedAt12 =
        scenario("killed-at-12.json", R"({"events": [{"at": 12, "kill": true}]})").string();
    auto killedBeforeAFix = [](const std::string& moved) {
        return [=](const json&) {
            return "Result: the framework enrolled; it tracked and delivered nothing: the track "
                   "moved " +
                   moved +
                   ", but the app's process was killed 3 s in before the device could hand the "
                   "app a fix and did not run again before the track ended, and only a track "
                   "that moves more than 500 m while the app runs past the device's first fix "
                   "requires a position";
        };
    };
    auto partEndedNotRunning = [](const json& r, const std::string&) {
        const json& part = r["track"]["replayedParts"][0];
        EXPECT_EQ(part["deviceAtEnd"], "notRunning");
        EXPECT_EQ(part["counts"], false);
        EXPECT_TRUE(part["firstFixPossibleAt"].is_null());
        EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
        EXPECT_EQ(r["launches"][0]["ended"], "killed");
        EXPECT_EQ(r["launches"][0]["endedAt"], "2024-05-01T08:00:03Z");
    };
    // On the hike, the launch the scenario kills at 1:08:11 was at a stay the device had left 9 s
    // before (10:44:32), too soon for it to release the stay; the region the device left relaunches
    // the app, and that launch kills itself outright right after its first or second request: its
    // first post, carrying a position its host had not heard yet, or the confirmation of the stay,
    // queued for upload before its host heard the release. Each is at the backend, and the host
    // never heard it: no fault, whatever the times it carries (the leave time lies before the
    // killed launch began).
    auto killedAsItSends = [&](int request) {
        return scenario("killed-as-it-sends-" + std::to_string(request) + ".json",
                        R"({"events": [{"at": "0:05:00", "appState": "background"},
                                       {"at": "1:08:11", "kill": true}],
                            "killWindows": [{"launch": 2, "handOff": "request", "count": )" +
                            std::to_string(request) + "}]}")
            .string();
    };
    auto sentWhatItsHostNeverHeard = [](const json& r, const std::string&) {
        ASSERT_EQ(r["launches"].size(), 3u);
        EXPECT_EQ(r["launches"][0]["endedAt"], "2010-10-03T10:44:41Z");
        EXPECT_EQ(r["launches"][1]["ended"], "crashed");
        EXPECT_EQ(r["launches"][2]["launchedAt"], r["launches"][1]["endedAt"]);
        const json& audit = r["audit"];
        EXPECT_EQ(audit["notHeardAfterOutrightKill"], 1) << audit.dump();
        EXPECT_EQ(audit["staleConfirmations"], 0) << audit.dump();
        EXPECT_EQ(audit["atBackendNotHeard"], 0) << audit.dump();
    };
    // The backend refuses positions for the first hour; the first launch is killed outright right
    // after its host heard its 8th position, and the store is damaged before the next launch: what
    // waited in it for upload goes with it.
    const std::string damagedAfterAnOutrightKill = scenario("damaged-after-kill.json", R"({
           "events": [{"at": "0:05:00", "appState": "background"}],
           "backend": {"events": [{"at": "0:00:00", "until": "1:00:00", "route": "positions",
                                   "fault": "status", "status": 503}]},
           "killWindows": [{"launch": 1, "handOff": "position-listener", "count": 8}],
           "storeDamage": [{"launch": 2, "damage": "garble"}]})")
                                                       .string();
    // The consent screen's section: the screen shown as the user answered it (or not shown, the
    // answer given as the command line says), and every position at the backend carrying the
    // consents given, and no other.
    auto screenAnswered = [](const json& r, bool shown, const json& completion) {
        const json& screen = r["consentScreen"];
        ASSERT_TRUE(screen.is_object()) << r.dump(2);
        EXPECT_EQ(screen["shown"], shown);
        EXPECT_EQ(screen["completion"], completion);
        std::vector<std::string> taps;
        for (const auto& tap : screen["taps"]) {
            EXPECT_EQ(tap["done"], true) << tap.dump();
            taps.push_back(tap["view"].get<std::string>());
        }
        if (shown) {
            ASSERT_FALSE(taps.empty());
            EXPECT_EQ(taps.back(), "saveButton");
        } else {
            EXPECT_TRUE(taps.empty());
        }
        std::uint64_t carrying = 0;
        for (const auto& carried : screen["atBackend"]["positionConsents"]) {
            EXPECT_EQ(carried["consentsMap"],
                      json({{"analysis", completion["analysis"]},
                            {"customizationAndAdTargeting", completion["customization"]}}));
            carrying += carried["positions"].get<std::uint64_t>();
        }
        EXPECT_EQ(carrying, r["backendReceived"]["positions"]);
    };
    const json refusedEvery = {{"customization", false}, {"analysis", false}};
    const json analysisOnly = {{"customization", false}, {"analysis", true}};
    // The last launch went on without its store: its framework held no device id and nothing
    // queued, and the store file held both.
    auto storeHeldWhatTheLaunchCouldNot = [&](const json& r, const std::string& out,
                                              const std::string& cause) {
        EXPECT_NE(readFile(work(out) / "console-launch-2.log").find("cannot be opened: " + cause),
                  std::string::npos);
        EXPECT_EQ(r["facadeAtEnd"]["deviceRegistered"], false);
        EXPECT_EQ(r["storeAtEnd"],
                  json({{"read", true}, {"cause", cause}, {"deviceEnrolled", true}}));
        const json& audit = r["audit"];
        EXPECT_GT(audit["stillQueued"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(
            audit["atBackend"].get<std::uint64_t>() + audit["stillQueued"].get<std::uint64_t>(),
            audit["heard"].get<std::uint64_t>());
        EXPECT_EQ(r["delivered"]["notAtBackend"], 0);
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        /// The result line, whole, and the audit line's counts as the report holds them.
        std::function<std::string(const json&)> result;
        std::function<std::string(const json&)> audit;
        std::function<void(const json&, const std::string& out)> check;
        /// The delivered line's counts, whole.
        std::function<std::string(const json&)> delivered;
        /// The exit status: 3 when the result line is the one failure found.
        int status = 0;
    };
    auto n = [](const json& v) { return std::to_string(v.get<std::uint64_t>()); };
    // Every delivery kept on the device by a user who refused every consent.
    auto keptDeliveries = [&](const json& r) {
        return "0 at the backend, 0 still queued for upload at the end (not sent yet), " +
               n(r["delivered"]["total"]) +
               " kept on the device (every consent refused; from killed launches: " +
               n(r["delivered"]["fromKilledLaunchesNotAtBackend"]) + ")";
    };
    auto refusedResult = [&](const json& r) {
        return "Result: the framework enrolled, tracked and delivered to the host; the user "
               "refused every consent on the consent screen, so none went to the backend "
               "and the " +
               n(r["audit"]["heard"]) + " positions the host heard stay on the device";
    };
    auto refusedAudit = [&](const json& r) {
        return "0 of " + n(r["audit"]["heard"]) + " at the backend, 0 still queued, " +
               n(r["audit"]["heard"]) + " kept on the device (every consent refused), 0 lost; ";
    };
    // The delivered line of a run that lost nothing.
    auto storelessDelivered = [&](const json& r) {
        const json& d = r["delivered"];
        return std::to_string(d["total"].get<std::uint64_t>() -
                              d["stillQueuedForUpload"].get<std::uint64_t>()) +
               " at the backend, " + n(d["stillQueuedForUpload"]) +
               " still queued for upload at the end (not sent yet), 0 neither at the "
               "backend nor queued (from killed launches: 0)";
    };
    auto nothingLostAudit = [&](const json& r) {
        return n(r["audit"]["atBackend"]) + " of " + n(r["audit"]["heard"]) + " at the backend, " +
               n(r["audit"]["stillQueued"]) + " still queued, 0 lost; ";
    };
    auto deliveredResult = [](const json&) {
        return std::string("Result: the framework enrolled, tracked and delivered");
    };
    // Whether the request reached the backend before the kill is the kernel's race: a post that
    // did is sent again by the next launch, as one whose answer was lost.
    auto sentWhatItsHostNeverHeardAudit = [&](const json& r) {
        const json& audit = r["audit"];
        return n(audit["atBackend"]) + " of " + n(audit["heard"]) + " at the backend, " +
               n(audit["stillQueued"]) + " still queued, 0 lost; " + n(audit["duplicates"]) +
               " duplicates (" + n(audit["duplicates"]) +
               " after a lost answer, 0 on a device enrolled anew), 0 stale confirmations; 1 "
               "device(s) enrolled\n";
    };
    // Nothing delivered, nothing lost.
    auto noneAudit = [](const json&) {
        return std::string("0 of 0 at the backend, 0 still queued, 0 lost; ");
    };
    auto noneDelivered = [](const json&) {
        return std::string(
            "0 at the backend, 0 still queued for upload at the end (not sent yet), 0 neither at "
            "the backend nor queued (from killed launches: 0)");
    };
    // Nothing delivered on a track that moved `km`, for the reason given: what lies with the user,
    // the OS, the host's configuration or the world is no fault of the framework.
    auto noPosition = [](const std::string& km, const std::string& why,
                         const std::string& verdict = "NOT TRACKED") {
        return [=](const json&) {
            return "Result: " + verdict +
                   ": the framework delivered no position although the track moved " + km +
                   " km: " + why;
        };
    };
    const std::string lacksTexts =
        "the Info.plist lacks NSLocationAlwaysUsageDescription (without it the framework never "
        "asks for the location permission)";
    auto lacksTheTexts = [](const json& r, const std::string&) {
        EXPECT_EQ(r["infoPlistDeclares"]["lacks"], json({"NSLocationAlwaysUsageDescription"}));
        EXPECT_EQ(r["locationPermission"]["statusAtEnd"], "notDetermined");
    };
    auto gavePositions = [](const json& r, const std::string&) {
        EXPECT_GT(r["delivered"]["total"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(r["locationPermission"]["statusAtEnd"], "authorizedAlways");
    };
    // A track that ended before the device could hand the app a fix (`why`): too short to
    // require a position.
    auto tooShort = [](const std::string& moved, const std::string& why) {
        return [=](const json&) {
            return "Result: the framework enrolled; it tracked and delivered nothing: the track "
                   "moved " +
                   moved +
                   ", too short for a first fix: it ended before the device could hand the app "
                   "one (" +
                   why +
                   "), and only a track that moves more than 500 m and lasts past the device's "
                   "first fix requires a position";
        };
    };
    // The track of 2 s whose points lie 378 km apart: it ended before the user answered the
    // permission prompts, and so requires no position.
    const auto jumpsTooShort = [](const json&) {
        return std::string(
            "Result: the framework enrolled; it tracked and delivered nothing: the track moved "
            "378.1 km from its first point in 2 s, and the user had not answered the permission "
            "prompts by its end, so the device could hand the app no fix, and only a track that "
            "moves more than 500 m and lasts past the device's first fix requires a position");
    };
    const Case cases[] = {
        {"a track that moves 8 m in a second",
         {(fs::path(dir_) / "one-second.csv").string()},
         [](const json&) {
             return "Result: the framework enrolled; it tracked and delivered nothing: the track "
                    "moved 8 m from its first point, and only a track that moves more than 500 m "
                    "requires a position";
         },
         [](const json&) { return "0 of 0 at the backend, 0 still queued, 0 lost; "; },
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["trackedFixes"]["total"], 0);
             EXPECT_EQ(r["delivered"]["total"], 0);
             EXPECT_EQ(r["track"]["reachMetres"], 8);
             EXPECT_EQ(r["facadeAtEnd"]["deviceRegistered"], true);
         },
         [](const json&) {
             return "0 at the backend, 0 still queued for upload at the end (not sent yet), 0 "
                    "neither at the backend nor queued (from killed launches: 0)";
         }},
        {"every consent refused on the consent screen",
         {city_, "--to", "1:00:00", "--consent-screen", "save"},
         refusedResult,
         refusedAudit,
         [](const json& r, const std::string&) {
             const json& audit = r["audit"];
             EXPECT_GT(audit["heard"].get<std::uint64_t>(), 0u);
             EXPECT_EQ(audit["keptOnDevice"], audit["heard"]);
             EXPECT_EQ(audit["lost"], 0);
             EXPECT_EQ(audit["lostTimes"], json::array());
             EXPECT_EQ(r["backendReceived"]["positions"], 0);
         },
         keptDeliveries},
        {"every consent refused on the consent screen, the app killed and opened again",
         {city_, "--to", "2:00:00", "--consent-screen", "save", "--scenario", relaunch.string()},
         refusedResult,
         refusedAudit,
         [](const json& r, const std::string&) {
             // The relaunch keeps the user's refusal: no position goes anywhere, none carries a
             // consent the user never gave.
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][1]["cause"], "user");
             EXPECT_GT(r["launches"][1]["positionsDelivered"].get<std::uint64_t>(), 0u);
             EXPECT_GT(r["delivered"]["fromKilledLaunchesNotAtBackend"].get<std::uint64_t>(), 0u);
             EXPECT_EQ(r["backendReceived"]["positions"], 0);
             EXPECT_EQ(r["consentScreen"]["atBackend"]["positionConsents"], json::array());
             EXPECT_EQ(r["audit"]["keptOnDevice"], r["audit"]["heard"]);
         },
         keptDeliveries},
        {"the store locked by another process when the last launch opened it",
         {city_, "--to", "2:00:00", "--scenario", locked.string()},
         [](const json&) { return "Result: the framework enrolled, tracked and delivered"; },
         [&](const json& r) {
             return n(r["audit"]["atBackend"]) + " of " + n(r["audit"]["heard"]) +
                    " at the backend, " + n(r["audit"]["stillQueued"]) + " still queued, 0 lost; ";
         },
         [&](const json& r, const std::string& out) {
             storeHeldWhatTheLaunchCouldNot(r, out, "it is locked by another process");
         },
         storelessDelivered},
        {"no access to the store when the last launch opened it",
         {city_, "--to", "2:00:00", "--scenario", noAccess.string()},
         [](const json&) { return "Result: the framework enrolled, tracked and delivered"; },
         [&](const json& r) {
             return n(r["audit"]["atBackend"]) + " of " + n(r["audit"]["heard"]) +
                    " at the backend, " + n(r["audit"]["stillQueued"]) + " still queued, 0 lost; ";
         },
         [&](const json& r, const std::string& out) {
             storeHeldWhatTheLaunchCouldNot(r, out, "this application has no access to it");
         },
         storelessDelivered},
        {"every consent refused, the first launch killed outright hours in",
         {city_, "--to", "4:00:00", "--consent-screen", "save", "--scenario",
          atHandOff("position-listener", 20)},
         refusedResult,
         refusedAudit,
         [&](const json& r, const std::string&) {
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             screenAnswered(r, true, refusedEvery);
             EXPECT_EQ(r["audit"]["keptOnDevice"], r["audit"]["heard"]);
         },
         keptDeliveries},
        {"every consent refused, the first launch killed outright as the screen answered",
         {city_, "--to", "2:00:00", "--consent-screen", "save", "--scenario", atHandOff("block")},
         refusedResult,
         refusedAudit,
         [&](const json& r, const std::string&) {
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             screenAnswered(r, true, refusedEvery);
             EXPECT_EQ(r["audit"]["callbacks"]["consentCompletions"]["heard"], 1);
         },
         keptDeliveries},
        {"analysis granted, the first launch killed outright before it ran: the next shows the "
         "screen",
         {city_, "--to", "2:00:00", "--consent-screen", "save:analysis", "--scenario", atOnce},
         deliveredResult,
         nothingLostAudit,
         [&](const json& r, const std::string&) {
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             EXPECT_TRUE(r["launches"][0]["cause"].is_null());
             screenAnswered(r, true, analysisOnly);
             EXPECT_GT(r["backendReceived"]["positions"].get<std::uint64_t>(), 0u);
         },
         storelessDelivered},
        {"analysis granted, the first launch killed outright before the screen showed",
         {city_, "--to", "2:00:00", "--consent-screen", "save:analysis", "--scenario",
          atHandOff("request")},
         deliveredResult,
         nothingLostAudit,
         [&](const json& r, const std::string&) {
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             // The relaunch gives the answer the host keeps, as the command line says it.
             screenAnswered(r, false, analysisOnly);
             EXPECT_GT(r["backendReceived"]["positions"].get<std::uint64_t>(), 0u);
         },
         storelessDelivered},
        {"a drive whose first launch is killed outright at its first request",
         {(fs::path(dir_) / "drive.csv").string(), "--scenario", atHandOff("request")},
         [](const json&) {
             return "Result: the framework enrolled; it tracked and delivered nothing: the track "
                    "moved 0.8 km from its first point, but the replay skipped part of it after a "
                    "launch killed outright, and only a part it replayed that moves more than "
                    "500 m and lasts past the device's first fix in it requires a position (none "
                    "did)";
         },
         noneAudit,
         [](const json& r, const std::string&) {
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             // The next launch resumes where the killed one could have got: the track's end.
             EXPECT_EQ(r["launches"][1]["launchedAt"], "2024-05-01T08:03:00Z");
             EXPECT_EQ(r["track"]["reachMetres"], 801);
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
         },
         noneDelivered},
        {"a track of 2 s whose points lie 378 km apart",
         {(fs::path(dir_) / "jumps.csv").string()},
         jumpsTooShort,
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["track"]["implausibleSteps"]["count"], 4);
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
         },
         noneDelivered},
        {"what a launch killed outright left queued, in a store damaged before the next launch",
         {city_, "--to", "3:00:00", "--scenario", damagedAfterAnOutrightKill},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             EXPECT_GT(r["audit"]["droppedWithDamagedStore"].get<std::uint64_t>(), 0u);
             EXPECT_EQ(r["audit"]["atBackend"].get<std::uint64_t>() +
                           r["audit"]["stillQueued"].get<std::uint64_t>() +
                           r["audit"]["droppedWithDamagedStore"].get<std::uint64_t>(),
                       r["audit"]["heard"].get<std::uint64_t>());
         },
         [&](const json& r) {
             const json& d = r["delivered"];
             return std::to_string(d["total"].get<std::uint64_t>() -
                                   d["stillQueuedForUpload"].get<std::uint64_t>() -
                                   d["notAtBackend"].get<std::uint64_t>()) +
                    " at the backend, " + n(d["stillQueuedForUpload"]) +
                    " still queued for upload at the end (not sent yet), " + n(d["notAtBackend"]) +
                    " neither at the backend nor queued (from killed launches: 0)";
         }},
        // Tracks shorter than a minute: the framework fixes within seconds, so they require a
        // position, and one whose Info.plist keeps the permission from being asked fails.
        {"a drive of 59 s without the location usage texts",
         {drive59, "--plist", noTexts},
         noPosition("1.5", lacksTexts),
         noneAudit,
         lacksTheTexts,
         noneDelivered,
         3},
        {"a drive of 59 s",
         {drive59},
         deliveredResult,
         nothingLostAudit,
         gavePositions,
         storelessDelivered},
        {"a drive of 45 s without the location usage texts",
         {drive45, "--plist", noTexts},
         noPosition("1.1", lacksTexts),
         noneAudit,
         lacksTheTexts,
         noneDelivered,
         3},
        {"a drive of 45 s",
         {drive45},
         deliveredResult,
         nothingLostAudit,
         gavePositions,
         storelessDelivered},
        {"a drive of 59 s whose user denies the location permission",
         {drive59, "--scenario", denied},
         noPosition("1.5",
                    "the location permission was denied (its status at the end), so the OS gave "
                    "the app no location"),
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["locationPermission"]["statusAtEnd"], "denied");
             EXPECT_EQ(r["locationPermission"]["promptsShown"], 1);
         },
         noneDelivered,
         3},
        // What the run shows kept every position off fails it however short the parts it
        // replayed; an Info.plist without the texts on a device whose permission was granted
        // before kept nothing off.
        {"a track of 2 s whose points lie 378 km apart, without the location usage texts",
         {(fs::path(dir_) / "jumps.csv").string(), "--plist", noTexts},
         noPosition("378.1", lacksTexts),
         noneAudit,
         lacksTheTexts,
         noneDelivered,
         3},
        {"a track of 2 s whose points lie 378 km apart, without the location usage texts, the "
         "location permission granted before",
         {(fs::path(dir_) / "jumps.csv").string(), "--plist", noTexts, "--scenario", grantedBefore},
         tooShort("378.1 km from its first point in 2 s",
                  "its location source had no fix yet, due 3 s in"),
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["infoPlistDeclares"]["lacks"], json({"NSLocationAlwaysUsageDescription"}));
             EXPECT_EQ(r["locationPermission"]["statusAtEnd"], "authorizedAlways");
         },
         noneDelivered},
        {"a drive whose first launch is killed outright at its first request, without the "
         "location usage texts",
         {(fs::path(dir_) / "drive.csv").string(), "--plist", noTexts, "--scenario",
          atHandOff("request")},
         noPosition("0.8", lacksTexts),
         noneAudit,
         [&](const json& r, const std::string& out) {
             lacksTheTexts(r, out);
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
         },
         noneDelivered,
         3},
        // The simulated device's time to a first fix, with GPS the only source fine enough: a
        // track no longer than it gives nothing and requires nothing; a second more gives a
        // position.
        {"a track of 11 s over 0.6 km with GPS the only fine source",
         {fast11, "--scenario", gpsOnly},
         [](const json&) {
             return "Result: the framework enrolled and tracked; it delivered nothing: the "
                    "track moved 0.6 km from its first point in 11 s, too short for a first fix: "
                    "it ended before the device could hand the app one (its first fix came as the "
                    "track ended), and only a track that moves more than 500 m and lasts past the "
                    "device's first fix requires a position";
         },
         noneAudit,
         [](const json& r, const std::string&) {
             // Its first fix came at its last point, too late to reach the host.
             EXPECT_EQ(r["trackedFixes"]["total"], 1);
             EXPECT_NEAR(r["track"]["reachMetres"].get<double>(), 550, 2);
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
         },
         noneDelivered},
        {"a track of 12 s over 0.6 km with GPS the only fine source",
         {fast12, "--scenario", gpsOnly},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["delivered"]["total"], 1);
             EXPECT_FALSE(r["track"].contains("replayedReachMetres"));
         },
         storelessDelivered},
        // The run's own first fix: each prompt answered after 5 s, or GPS the only fine source
        // with 8 s to its fix; the device could first hand the app a fix 13 s in.
        {"a drive of 12 s over 0.6 km whose user answers each prompt after 5 s",
         {fast12at47, "--scenario", slowPrompts},
         tooShort("0.6 km from its first point in 12 s",
                  "its location source had no fix yet, due 13 s in"),
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
             EXPECT_EQ(r["track"]["replayedParts"][0]["counts"], false);
             EXPECT_EQ(r["track"]["replayedParts"][0]["deviceAtEnd"], "warmingUp");
             EXPECT_TRUE(r["fixReadiness"]["firstPossibleAt"].is_null());
         },
         noneDelivered},
        {"a drive of 14 s over 0.7 km whose user answers each prompt after 5 s",
         {fast14at47, "--scenario", slowPrompts},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             // Its one position comes at the first fix the device could hand the app.
             EXPECT_EQ(r["delivered"]["total"], 1);
             EXPECT_EQ(r["fixReadiness"]["firstPossibleAt"], "2024-05-01T08:00:13Z");
             EXPECT_EQ(r["track"]["replayedParts"][0]["firstFixPossibleAfterSeconds"], 13);
         },
         storelessDelivered},
        {"a drive of 12 s over 0.6 km with GPS the only fine source, 8 s to its fix",
         {fast12at47, "--scenario", slowGps},
         tooShort("0.6 km from its first point in 12 s",
                  "its location source had no fix yet, due 13 s in"),
         noneAudit,
         [](const json& r, const std::string&) { EXPECT_EQ(r["track"]["replayedReachMetres"], 0); },
         noneDelivered},
        {"a drive of 14 s over 0.7 km with GPS the only fine source, 8 s to its fix",
         {fast14at47, "--scenario", slowGps},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["delivered"]["total"], 1);
             EXPECT_EQ(r["fixReadiness"]["firstPossibleAt"], "2024-05-01T08:00:13Z");
         },
         storelessDelivered},
        {"a drive of 12 s over 0.6 km whose user answers each prompt after 5 s, without the "
         "location usage texts",
         {fast12at47, "--plist", noTexts, "--scenario", slowPrompts},
         noPosition("0.6", lacksTexts),
         noneAudit,
         lacksTheTexts,
         noneDelivered,
         3},
        // What kept every fix from the app, named: location services off, a "when in use"
        // permission, no source fine enough; a permission denied, then granted 20 s in, keeps
        // nothing off: the first fix comes 3 s after it.
        {"a drive of 59 s with location services off",
         {drive59, "--scenario", servicesOff},
         noPosition("1.5",
                    "location services were off on the device (59 s of the replay), so the OS "
                    "gave the app no location"),
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["fixReadiness"]["seconds"], json({{"servicesOff", 59}}));
         },
         noneDelivered,
         3},
        {"a drive of 59 s whose user denies the location permission, then allows it 20 s in",
         {drive59, "--scenario", grantedAt20},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["fixReadiness"]["firstPossibleAt"], "2024-05-01T08:00:23Z");
             EXPECT_EQ(r["locationPermission"]["statusAtEnd"], "authorizedAlways");
         },
         storelessDelivered},
        // Off at the start: the app is told "denied" and asks for the permission once they are
        // on 20 s in; the prompt is answered 2 s later and the first position comes at the first
        // fix the device could hand the app.
        {"a drive of 59 s with location services off, switched on 20 s in",
         {drive59, "--scenario", servicesOnAt20},
         deliveredResult,
         nothingLostAudit,
         [&](const json& r, const std::string& out) {
             EXPECT_EQ(r["fixReadiness"]["firstPossibleAt"], "2024-05-01T08:00:25Z");
             EXPECT_EQ(r["fixReadiness"]["seconds"]["servicesOff"], 20);
             const json geo = json::parse(readFile(work(out) / "positions.geojson"));
             std::string first;
             for (const auto& f : geo["features"]) {
                 const json& heardAt = f["properties"].value("heardAt", json());
                 if (heardAt.is_string() && (first.empty() || heardAt.get<std::string>() < first)) {
                     first = heardAt.get<std::string>();
                 }
             }
             EXPECT_EQ(first, "2024-05-01T08:00:25Z");
         },
         storelessDelivered},
        {"a drive of 59 s whose user allows the location \"when in use\"",
         {drive59, "--scenario", whenInUse},
         noPosition("1.5",
                    "the location permission was \"when in use\" (authorizedWhenInUse, its status "
                    "at the end): the framework tracks only with \"always\", and the OS gives an "
                    "app no location in the background with \"when in use\""),
         noneAudit,
         [](const json& r, const std::string&) {
             // The device could hand the app a fix in the foreground; the framework takes none.
             EXPECT_EQ(r["fixReadiness"]["firstPossibleAt"], "2024-05-01T08:00:07Z");
         },
         noneDelivered,
         3},
        // No fault of the framework: the status is 3 all the same.
        {"a drive of 59 s with only cell towers to locate the device",
         {drive59, "--scenario", cellOnly},
         [](const json&) {
             return std::string(
                 "Result: NOT TRACKED: the framework delivered no position although the track "
                 "moved 1.5 km: no fix of 68 m or better from the device, the first fix the "
                 "framework waits for, while the app could have had a location (53 s of the "
                 "replay): check the scenario's environment and the accuracy of its sources");
         },
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_TRUE(r["fixReadiness"]["firstPossibleAt"].is_null());
             // The updates the framework opened for its first fix ran all that time, and the
             // energy figures count them.
             EXPECT_GE(r["energy"]["framework"]["standardSeconds"].get<double>(),
                       r["fixReadiness"]["seconds"]["noFineSource"].get<double>() - 1.0);
         },
         noneDelivered,
         3},
        // The first launch hears nothing and is killed outright minutes after its last save: what
        // it replayed counts from where its notes of progress last place it.
        {"a drive of 5:50 whose first launch hears nothing and is killed outright minutes after "
         "its last save, without the location usage texts",
         {drive550, "--plist", noTexts, "--scenario", killedHearingNothing},
         noPosition("8.8", lacksTexts),
         noneAudit,
         [&](const json& r, const std::string& out) {
             lacksTheTexts(r, out);
             replayedToTheKill(r);
             EXPECT_EQ(r["track"]["replayedReachMetres"],
                       r["track"]["replayedParts"][0]["reachMetres"]);
             EXPECT_GT(r["track"]["replayedReachMetres"].get<double>(), 4500.0);
         },
         noneDelivered,
         3},
        {"a drive of 5:50 whose first launch hears nothing and is killed outright minutes after "
         "its last save, location services off",
         {drive550, "--scenario", killedHearingNothingServicesOff},
         [](const json& r) {
             return "Result: NOT TRACKED: the framework delivered no position although the track "
                    "moved 8.8 km: location services were off on the device (" +
                    std::to_string(r["fixReadiness"]["seconds"]["servicesOff"].get<int>()) +
                    " s of the replay), so the OS gave the app no location";
         },
         noneAudit,
         [&](const json& r, const std::string&) {
             replayedToTheKill(r);
             // Off all along: in what the killed launch replayed and in the next launch.
             EXPECT_GT(r["fixReadiness"]["seconds"]["servicesOff"].get<int>(), 260);
         },
         noneDelivered,
         3},
        // The first launch killed outright right after its first save (at its first request):
        // the next resumes 5:00 in, at the first launch's next save, and replays 50 s.
        {"a drive of 5:50 whose first launch is killed outright at its first request, without "
         "the location usage texts",
         {drive550, "--plist", noTexts, "--scenario", atHandOff("request")},
         noPosition("8.8", lacksTexts),
         noneAudit,
         [&](const json& r, const std::string& out) {
             lacksTheTexts(r, out);
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             EXPECT_EQ(r["launches"][1]["launchedAt"], "2024-05-01T08:05:00Z");
         },
         noneDelivered,
         3},
        {"a drive of 5:50 whose first launch is killed outright at its first request",
         {drive550, "--scenario", atHandOff("request")},
         deliveredResult,
         nothingLostAudit,
         [&](const json& r, const std::string& out) {
             gavePositions(r, out);
             EXPECT_EQ(r["launches"][1]["launchedAt"], "2024-05-01T08:05:00Z");
             // The 50 s the next launch replayed, 1.25 km.
             EXPECT_NEAR(r["track"]["replayedReachMetres"].get<double>(), 1250, 3);
         },
         storelessDelivered},
        // The skipped part starts where the killed launch's journals last place it (its
        // enrolment, 1:45 in), not at its last save (its start): the 2.6 km before it require a
        // position, as they do in the same run without the kill.
        {"a drive killed outright as it enrols, long after its last save, with no location source",
         {drive4min, "--scenario", killedAsItEnrols},
         noPosition("6.0",
                    "check the scenario's permissions, environment and events, and the "
                    "framework's console lines",
                    "FAILED"),
         noneAudit,
         [](const json& r, const std::string&) {
             ASSERT_EQ(r["launches"].size(), 2u);
             EXPECT_EQ(r["launches"][0]["ended"], "crashed");
             EXPECT_EQ(r["launches"][1]["launchedAt"], "2024-05-01T08:04:00Z");
             ASSERT_EQ(r["enrolments"].size(), 1u);
             const std::string enrolled = r["enrolments"][0]["at"].get<std::string>();
             EXPECT_GT(enrolled, "2024-05-01T08:01:00Z");
             // 25 m a second up to the enrolment, and the point after it within its second.
             const auto seconds = (*quorvel::platform::parseIsoTime(enrolled) -
                                   *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z")) /
                                  std::chrono::seconds(1);
             EXPECT_NEAR(r["track"]["replayedReachMetres"].get<double>(), 25.0 * seconds, 25.0);
         },
         noneDelivered,
         3},
        {"a drive of 2 minutes whose user has not answered the prompts by its end",
         {drive2min, "--scenario", unansweredPrompts},
         [](const json&) {
             return std::string(
                 "Result: the framework enrolled; it tracked and delivered nothing: the track "
                 "moved 3.0 km from its first point in 120 s, and the user had not answered the "
                 "permission prompts by its end, so the device could hand the app no fix, and "
                 "only a track that moves more than 500 m and lasts past the device's first fix "
                 "requires a position");
         },
         noneAudit,
         [](const json& r, const std::string&) {
             EXPECT_EQ(r["track"]["replayedParts"][0]["deviceAtEnd"], "permissionPrompt");
             EXPECT_EQ(r["track"]["replayedReachMetres"], 0);
         },
         noneDelivered},
        {"a drive of 4 s whose app is killed 3 s in and opened again after it ended",
         {drive4, "--scenario", killedAt3OpenedAt5},
         killedBeforeAFix("0.6 km from its first point in 4 s"),
         noneAudit,
         partEndedNotRunning,
         noneDelivered},
        {"a drive of 59 s whose app is killed 3 s in and never opened again",
         {drive59, "--scenario", killedAt3},
         killedBeforeAFix("1.5 km from its first point in 59 s"),
         noneAudit,
         partEndedNotRunning,
         noneDelivered},
        {"a drive of 59 s whose app is killed 3 s in, without the location usage texts",
         {drive59, "--plist", noTexts, "--scenario", killedAt3},
         noPosition("1.5", lacksTexts),
         noneAudit,
         lacksTheTexts,
         noneDelivered,
         3},
        {"a drive of 59 s whose app is killed 12 s in, after its first fix",
         {drive59, "--scenario", killedAt12},
         deliveredResult,
         nothingLostAudit,
         [](const json& r, const std::string&) {
             EXPECT_GT(r["delivered"]["total"].get<std::uint64_t>(), 0u);
             const json& part = r["track"]["replayedParts"][0];
             EXPECT_EQ(part["firstFixPossibleAt"], "2024-05-01T08:00:07Z");
             EXPECT_EQ(part["delivered"], true);
             EXPECT_EQ(part["counts"], true);
         },
         storelessDelivered},
        {"a launch killed outright as it posts a position its host has not heard yet",
         {trackPath("hike-mixed-timestamps-4h.gpx"), "--to", "1:20:00", "--scenario",
          killedAsItSends(1)},
         deliveredResult,
         sentWhatItsHostNeverHeardAudit,
         sentWhatItsHostNeverHeard,
         storelessDelivered},
        {"a launch killed outright as it sends the confirmation of a stay left before it began",
         {trackPath("hike-mixed-timestamps-4h.gpx"), "--to", "1:20:00", "--scenario",
          killedAsItSends(2)},
         deliveredResult,
         sentWhatItsHostNeverHeardAudit,
         sentWhatItsHostNeverHeard,
         storelessDelivered},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "lines-" + std::to_string(++i);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out});
        Outcome run = replay(args);
        // Not a failure of the framework: the run ends with status 0 and no problem; or with
        // status 3 and the one problem its result line says.
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        json r = report(out);
        ASSERT_TRUE(r.is_object()) << run.out << run.err;
        const std::string failed = "Result: FAILED: ";
        const std::string notTracked = "Result: NOT TRACKED: ";
        if (c.status == 0) {
            EXPECT_TRUE(r["ok"].get<bool>()) << r["problems"].dump();
            EXPECT_EQ(r["problems"], json::array());
        } else {
            // A problem that is no fault of the framework is said so, with the same status.
            const bool noFault = c.result(r).rfind(notTracked, 0) == 0;
            const std::string problem = c.result(r).substr((noFault ? notTracked : failed).size());
            EXPECT_FALSE(r["ok"].get<bool>());
            EXPECT_EQ(r["problems"], json::array({problem}));
            EXPECT_NE(run.err.find(std::string("quorvel-replay: ") +
                                   (noFault ? "nothing was tracked, through no fault of the "
                                              "framework: "
                                            : "the framework did not work: ") +
                                   problem + "\n"),
                      std::string::npos)
                << run.err;
        }
        // One result line, the whole of it.
        const auto result = run.out.find("\nResult: ");
        ASSERT_NE(result, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(result + 1, run.out.find('\n', result + 1) - result - 1),
                  c.result(r))
            << run.out;
        EXPECT_EQ(run.out.find("\nResult: ", result + 1), std::string::npos) << run.out;
        const std::string audit = "\nAudit of the heard positions: " + c.audit(r);
        EXPECT_NE(run.out.find(audit), std::string::npos) << audit << " in\n" << run.out;
        const std::string delivered =
            "\nDelivered positions (each delivery): " + c.delivered(r) + "\n";
        EXPECT_NE(run.out.find(delivered), std::string::npos) << delivered << " in\n" << run.out;
        c.check(r, out);
    }
}

// The verdict, track by scenario: the exit status and the result line's first word. A run that
// tracks nothing ends with status 3 all the same; its line says NOT TRACKED, the cause named, for
// every cause that lies with the user, the OS, the host's configuration or the world, and FAILED
// only where the framework is at fault, in those worlds too. A position the host's endpoint
// refused and the forwarder gave up on, as documented, is no loss; one it never refused last and
// that never reached it is.
TEST_F(ReplayTest, TheVerdictSaysFailedOnlyWhereTheFrameworkIsAtFault) {
    // 2.7 km in 3 minutes; 0.6 km in 10 s, which ends before GPS has its first fix.
    const std::string drive = straightTrack(dir_, "drive-3min.csv", 180, 15);
    const std::string dash = straightTrack(dir_, "dash-10s.csv", 10, 60);
    const fs::path noTexts = fs::path(dir_) / "no-texts.plist";
    writeFile(noTexts,
              infoPlist({"NSLocationAlwaysUsageDescription", "NSLocationWhenInUseUsageDescription",
                         "NSLocationAlwaysAndWhenInUseUsageDescription"}));
    // GPS the only source, its fixes 60 to 80 m (75 m on average) or 69 to 80 m: either way the
    // device hands nothing of 68 m or better on the drive.
    const std::string gps60to80 =
        R"("environment": "gps", "settings": {"gpsAccuracyMean": 75, "gpsAccuracyMin": 60,
                                              "gpsAccuracyMax": 80})";
    const std::string gps69to80 =
        R"("environment": "gps", "settings": {"gpsAccuracyMean": 75, "gpsAccuracyMin": 69,
                                              "gpsAccuracyMax": 80})";
    // The backend answers 503 on every route all along.
    const std::string backendDown =
        R"("backend": {"events": [{"at": 0, "until": "2:00:00", "route": "any",
                                   "fault": "status", "status": 503}]})";
    auto n = [](const json& v) { return v.get<std::uint64_t>(); };
    // What the host endpoint holds: its audit's refused and lost positions.
    auto forwards = [&](std::uint64_t refused, bool lost) {
        return [=](const json& r) {
            const json& f = r["audit"]["forwarded"];
            if (refused > 0) {
                EXPECT_GT(n(f["refusedByEndpoint"]), 0u) << f.dump();
            } else {
                EXPECT_EQ(f["refusedByEndpoint"], 0) << f.dump();
            }
            if (lost) {
                EXPECT_GT(n(f["lost"]), 0u) << f.dump();
            } else {
                EXPECT_EQ(f["lost"], 0) << f.dump();
            }
        };
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        /// The scenario's keys, when it has one.
        std::string scenario;
        int status;
        /// The result line's verdict, "FAILED" or "NOT TRACKED"; empty for a run without a
        /// problem, whose line says what the framework did.
        std::string verdict;
        /// What the first result line says.
        std::string says;
        std::function<void(const json&)> check = nullptr;
    };
    const Row rows[] = {
        {"a drive", {drive}, "", 0, "", "the framework enrolled, tracked and delivered"},
        {"a drive whose GPS fixes are 60 to 80 m",
         {drive},
         gps60to80,
         3,
         "NOT TRACKED",
         "no fix of 68 m or better from the device"},
        {"a drive whose GPS fixes are 69 to 80 m",
         {drive},
         gps69to80,
         3,
         "NOT TRACKED",
         "no fix of 68 m or better from the device"},
        // Too short for GPS to have a fix, whatever its bounds.
        {"a dash of 10 s whose GPS fixes are 60 to 80 m",
         {dash},
         gps60to80,
         0,
         "",
         "too short for a first fix"},
        {"a dash of 10 s whose GPS fixes are 69 to 80 m",
         {dash},
         gps69to80,
         0,
         "",
         "too short for a first fix"},
        {"a drive with location services off",
         {drive},
         R"("locationServicesEnabled": false)",
         3,
         "NOT TRACKED",
         "location services were off on the device"},
        {"a drive whose user denies the location permission",
         {drive},
         R"("prompts": {"location": "denied"})",
         3,
         "NOT TRACKED",
         "the location permission was denied"},
        {"a drive whose user allows the location \"when in use\"",
         {drive},
         R"("prompts": {"location": "authorizedWhenInUse"})",
         3,
         "NOT TRACKED",
         "the location permission was \"when in use\""},
        // A fresh install: location services come on only once the app is in the background,
        // where no prompt can show; or while it is in the foreground, where the framework asks.
        {"a fresh install whose location services come on only in the background",
         {drive},
         R"("locationServicesEnabled": false,
            "events": [{"at": 60, "appState": "background"},
                       {"at": 120, "locationServicesEnabled": true}])",
         3,
         "NOT TRACKED",
         "the location permission was never asked: location services were off whenever the app "
         "was in the foreground"},
        {"a fresh install whose location services come on in the foreground",
         {drive},
         R"("locationServicesEnabled": false,
            "events": [{"at": 30, "locationServicesEnabled": true},
                       {"at": 60, "appState": "background"}])",
         0,
         "",
         "the framework enrolled, tracked and delivered"},
        // Launched in the background with "always": a suspended app has standard updates only
        // with the location background mode.
        {"a drive in the background without the location background mode",
         {drive},
         R"("appState": "background", "authorization": "authorizedAlways",
            "backgroundLocationMode": false)",
         3,
         "NOT TRACKED",
         "without the location background mode"},
        {"a drive in the background with the location background mode",
         {drive},
         R"("appState": "background", "authorization": "authorizedAlways",
            "backgroundLocationMode": true)",
         0,
         "",
         "the framework enrolled, tracked and delivered"},
        {"a drive whose Info.plist lacks the location usage texts",
         {drive, "--plist", noTexts.string()},
         "",
         3,
         "NOT TRACKED",
         "the Info.plist lacks NSLocationAlwaysUsageDescription"},
        // The framework at fault: every permission granted and fine fixes, or in a world that
        // would keep it from tracking anyway.
        {"a drive whose backend answers 503 on every route",
         {drive},
         backendDown,
         3,
         "FAILED",
         "the framework did not enrol the device"},
        {"a drive with location services off, whose backend answers 503 on every route",
         {drive},
         R"("locationServicesEnabled": false, )" + backendDown,
         3,
         "FAILED",
         "the framework did not enrol the device"},
        {"a drive whose GPS fixes are 60 to 80 m, whose backend answers 503 on every route",
         {drive},
         gps60to80 + ", " + backendDown,
         3,
         "FAILED",
         "the framework did not enrol the device"},
        // The host's endpoint refuses with 401 past an hour: the forwarder keeps a batch for an
        // hour of refusals, then gives up what the endpoint refuses. For 20 minutes only, the
        // batch is kept and taken after it. Refused for 20 minutes, then answered 200 with a body
        // cut short and nothing kept: what the endpoint refused before and took last is lost.
        {"the city's first 1:30, the host endpoint answering 401 from 0:10 to its end",
         {city_, "--to", "1:30:00"},
         R"("hostEndpoint": true,
            "backend": {"events": [{"at": "0:10:00", "until": "1:30:00", "route": "hostEndpoint",
                                    "fault": "status", "status": 401}]})",
         0,
         "",
         "the framework enrolled, tracked and delivered",
         forwards(1, false)},
        {"the city's first hour, the host endpoint answering 401 from 0:10 to 0:30",
         {city_, "--to", "1:00:00"},
         R"("hostEndpoint": true,
            "backend": {"events": [{"at": "0:10:00", "until": "0:30:00", "route": "hostEndpoint",
                                    "fault": "status", "status": 401}]})",
         0,
         "",
         "the framework enrolled, tracked and delivered",
         forwards(0, false)},
        {"the city's first hour, the host endpoint answering 401, then 200 keeping nothing",
         {city_, "--to", "1:00:00"},
         R"("hostEndpoint": true,
            "backend": {"events": [{"at": "0:10:00", "until": "0:30:00", "route": "hostEndpoint",
                                    "fault": "status", "status": 401},
                                   {"at": "0:30:00", "until": "0:50:00", "route": "hostEndpoint",
                                    "fault": "malformedJson"}]})",
         3,
         "FAILED",
         "positions the host heard never reached its endpoint",
         forwards(0, true)},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = "verdict-" + std::to_string(++i);
        std::vector<std::string> args = row.args;
        if (!row.scenario.empty()) {
            args.insert(args.end(),
                        {"--scenario", scenario("verdict-" + std::to_string(i) + ".json",
                                                "{" + row.scenario + "}")
                                           .string()});
        }
        args.insert(args.end(), {"--out", out});
        const Outcome run = replay(args);
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        const auto at = run.out.find("\nResult: ");
        ASSERT_NE(at, std::string::npos) << run.out << run.err;
        const std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
        EXPECT_EQ(
            line.rfind("Result: " + (row.verdict.empty() ? std::string("the framework enrolled")
                                                         : row.verdict + ": "),
                       0),
            0u)
            << line;
        EXPECT_NE(line.find(row.says), std::string::npos) << line;
        // Every result line gives the same verdict, and the line on stderr says it too.
        if (row.verdict.empty()) {
            EXPECT_EQ(run.err.find("quorvel-replay: "), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.out.find(row.verdict == "FAILED" ? "Result: NOT TRACKED: "
                                                           : "Result: FAILED: "),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.err.find(row.verdict == "FAILED"
                                       ? "quorvel-replay: the framework did not work: "
                                       : "quorvel-replay: nothing was tracked, through no fault "
                                         "of the framework: "),
                      std::string::npos)
                << run.err;
        }
        if (row.check) {
            const json r = report(out);
            ASSERT_TRUE(r.is_object());
            row.check(r);
        }
    }
}

TEST_F(ReplayTest, TheEnrolmentLineNamesEveryDeviceTheHostHeard) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t heard;
        const char* firstLaunchEnded;
    };
    const Case cases[] = {
        // The backend refuses the device's client credentials ten minutes in, while the app is
        // in the foreground: the device enrols again in the same launch once it needs a new
        // token.
        {"credentials revoked",
         R"({"backend": {"events": [{"at": "0:10:00", "revoke": "clients"}]}})", 2, "completed"},
        // The launch's process is killed outright right after its listener heard the first
        // position (a point that does not depend on how fast the machine runs): its enrolment
        // is heard all the same.
        {"a launch killed outright",
         R"({"events": [{"at": "0:05:00", "appState": "background"},
                        {"at": "1:00:00", "launch": true}],
             "killWindows": [{"launch": 1, "handOff": "position-listener", "count": 1}]})",
         1, "crashed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "enrolments-" + std::to_string(++n);
        Outcome run = replay({city_, "--to", "2:00:00", "--scenario",
                              scenario(out + ".json", c.script).string(), "--out", out});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        json r = report(out);
        const json& enrolments = r["enrolments"];
        EXPECT_EQ(enrolments.size(), c.heard) << enrolments.dump();
        EXPECT_EQ(r["audit"]["devicesEnrolled"], c.heard);
        ASSERT_FALSE(enrolments.empty());
        EXPECT_EQ(enrolments[0]["launch"], 1);
        EXPECT_EQ(r["launches"][0]["ended"], c.firstLaunchEnded);
        std::string line = "Enrolment: ";
        for (std::size_t i = 0; i < enrolments.size(); ++i) {
            line += (i == 0 ? (c.heard > 1 ? std::to_string(c.heard) + " devices, " : "") : "; ") +
                    (c.heard > 1 ? "device " + std::to_string(i + 1) + " at " : std::string()) +
                    enrolments[i]["at"].get<std::string>() + " (launch 1, in the foreground)";
        }
        EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << " in\n" << run.out;
    }
}

TEST_F(ReplayTest, ASignalStopsTheReplayWithAFailureAndLeavesNoTemporaryFolder) {
    // The backend holds its first answer for a minute, which the app's client waits for: the
    // replay is still running when it is told to stop.
    const std::string held = scenario("held.json", R"({"backend": {"clientTimeout": 120, "events": [
            {"at": 0, "route": "any", "fault": "delay", "ms": 60000}]}})")
                                 .string();
    // 200,000 points a millisecond apart, strolling: after its launches the replay reads the track
    // again, looks for its stays and draws it, each a long piece of work for such a track.
    const fs::path dense = fs::path(dir_) / "dense.csv";
    {
        std::ofstream csv(dense);
        csv << "time,lat,lon\n";
        const auto start = *quorvel::platform::parseIsoTime("2024-05-01T08:00:00Z");
        for (int i = 0; i < 200000; ++i) {
            char at[64];
            std::snprintf(at, sizeof at, ",47.0,%.9f\n", 8.0 + 0.25e-3 * i / 75900.0);
            csv << quorvel::platform::formatIsoMillis(start + std::chrono::milliseconds(i)) << at;
        }
    }
    // An Info.plist without a mobile key: the device never enrols, and the run fails (status 3).
    const fs::path noKey = fs::path(dir_) / "no-key.plist";
    writeFile(noKey, infoPlist({"QVMobileKey"}));
    enum class When {
        LaunchRunning,
        // Launch 1 and the continuous baseline held at their start, before either has its own
        // handling of the signals in place (the replay's test hook QUORVEL_TEST_HOLD).
        LaunchesStarting,
        LaunchesEnded,
        // The replay held once its outputs are complete, before it says so.
        OutputsWritten
    };
    // Whom the signal is sent to: the replay, its process group (as Ctrl-C at a terminal sends it
    // to every process of the job), or its held launch 1 alone, which is then let go.
    enum class To { Replay, Group, Launch };
    struct Case {
        const char* name;
        int signal;
        const char* signalName;
        To to;
        When when;
        // Once the outputs are complete: the run's own status, and whether the framework worked.
        int status = 0;
    };
    const Case cases[] = {
        {"SIGTERM to the replay", SIGTERM, "SIGTERM", To::Replay, When::LaunchRunning},
        {"SIGINT to its process group", SIGINT, "SIGINT", To::Group, When::LaunchRunning},
        {"SIGINT to its process group once its launches ended, on a dense track", SIGINT, "SIGINT",
         To::Group, When::LaunchesEnded},
        // Ctrl-\ at a terminal: no process of the replay dumps core either, where the limits
        // would let it (a core file lands in the folder the process runs in), however early in a
        // launch's or the baseline's life it comes.
        {"SIGQUIT to its process group", SIGQUIT, "SIGQUIT", To::Group, When::LaunchRunning},
        {"SIGQUIT to its process group as its launch and baseline start", SIGQUIT, "SIGQUIT",
         To::Group, When::LaunchesStarting},
        // A signal that reaches a launch alone at its start is not lost: it ends the launch once
        // the launch runs (SIGQUIT with no core dump), and the replay fails for it.
        {"SIGQUIT to its launch as it starts", SIGQUIT, "SIGQUIT", To::Launch,
         When::LaunchesStarting},
        {"SIGTERM to its launch as it starts", SIGTERM, "SIGTERM", To::Launch,
         When::LaunchesStarting},
        // Once the outputs are complete, a stop no longer undoes them: the replay says what it
        // found and ends with the status of the run, a success or a failure of the framework.
        {"SIGINT to its process group once its outputs are complete", SIGINT, "SIGINT", To::Group,
         When::OutputsWritten, 0},
        {"SIGTERM to the replay once the outputs of a failed run are complete", SIGTERM, "SIGTERM",
         To::Replay, When::OutputsWritten, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A temporary folder of the replay's own, to see what it leaves there.
        const fs::path temporary = fs::path(dir_) / "tmp";
        fs::remove_all(temporary);
        fs::create_directories(temporary);
        // The points the replay's processes are held at, each asked by a file of its name; where
        // a held process says it is held: a file each, removed to let it go.
        const fs::path holds = fs::path(dir_) / "holds";
        fs::remove_all(holds);
        fs::create_directories(holds);
        if (c.when == When::LaunchesStarting) {
            writeFile(holds / "launch", "");
            writeFile(holds / "baseline", "");
        } else if (c.when == When::OutputsWritten) {
            writeFile(holds / "written", "");
        }
        const fs::path out = fs::path(dir_) / ".stdout";
        const fs::path err = fs::path(dir_) / ".stderr";
        std::vector<std::string> args;
        switch (c.when) {
            case When::LaunchRunning:
            case When::LaunchesStarting:
                args = {QUORVEL_REPLAY_EXECUTABLE, city_, "--scenario", held, "--out", "stopped"};
                break;
            case When::LaunchesEnded:
                args = {QUORVEL_REPLAY_EXECUTABLE, dense.string(), "--out", "stopped"};
                break;
            case When::OutputsWritten:
                args = {QUORVEL_REPLAY_EXECUTABLE, city_, "--to", "0:10:00", "--out", "stopped"};
                if (c.status == 3) {
                    args.insert(args.end(), {"--plist", noKey.string()});
                }
                break;
        }
        std::vector<std::string> variables = {"TMPDIR=" + temporary.string(),
                                              "QUORVEL_TEST_HOLD=" + holds.string()};
        for (char** v = environ; *v != nullptr; ++v) {
            if (std::string(*v).rfind("TMPDIR=", 0) != 0 &&
                std::string(*v).rfind("QUORVEL_TEST_HOLD=", 0) != 0) {
                variables.emplace_back(*v);
            }
        }
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto* list : {&args, &variables}) {
            auto& into = list == &args ? argv : envp;
            for (auto& text : *list) {
                into.push_back(text.data());
            }
            into.push_back(nullptr);
        }
        const std::string workDir = work("").string();
        // A row sees only the core files its own run leaves.
        for (const auto& entry : fs::directory_iterator(workDir)) {
            if (entry.path().filename().string().rfind("core", 0) == 0) {
                fs::remove(entry.path());
            }
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A process group of its own, as a job of a shell has, and core files as large as
            // they may be.
            ::setpgid(0, 0);
            rlimit core{};
            if (::getrlimit(RLIMIT_CORE, &core) == 0) {
                core.rlim_cur = core.rlim_max;
                ::setrlimit(RLIMIT_CORE, &core);
            }
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (errFd < 0 || outFd < 0 || ::chdir(workDir.c_str()) != 0) {
                ::_exit(126);
            }
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        // Whatever the test finds, no process of the replay outlives it.
        bool reaped = false;
        struct Reaper {
            pid_t pid;
            bool& reaped;
            ~Reaper() {
                if (!reaped) {
                    ::kill(-pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid, reaped};
        // Stopped once its first launch runs and the backend holds that launch's first call, once
        // its launch 1 and baseline are held at their start, once its launch and the continuous
        // baseline have left their results, or once it is held with its outputs complete.
        const auto started = std::chrono::steady_clock::now();
        auto inWorkFolder = [&](std::initializer_list<const char*> names) {
            for (const auto& entry : fs::directory_iterator(temporary)) {
                if (std::all_of(names.begin(), names.end(), [&entry](const char* name) {
                        return fs::exists(entry.path() / name);
                    })) {
                    return true;
                }
            }
            return false;
        };
        // The held processes by point ("launch", "baseline", "written"): the file that holds
        // each (POINT-PID, beside the file POINT that asks for the point).
        auto heldOnes = [&] {
            std::map<std::string, fs::path> found;
            for (const auto& entry : fs::directory_iterator(holds)) {
                const std::string name = entry.path().filename().string();
                if (name.find('-') != std::string::npos) {
                    found[name.substr(0, name.find('-'))] = entry.path();
                }
            }
            return found;
        };
        auto due = [&] {
            switch (c.when) {
                case When::LaunchRunning:
                    return inWorkFolder({"launch-1.json"});
                case When::LaunchesStarting:
                    return heldOnes().size() == 2;
                case When::LaunchesEnded:
                    return inWorkFolder({"result-1.json", "baseline-result.json"});
                case When::OutputsWritten:
                    return heldOnes().count("written") != 0;
            }
            return false;
        };
        while (!due() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(due());
        if (c.when == When::LaunchRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const auto signalled = std::chrono::steady_clock::now();
        if (c.to == To::Launch) {
            // The launch's process, held: the signal waits for it, then it is let go (and the
            // baseline with it).
            const std::string file = heldOnes()["launch"].filename().string();
            const pid_t launch = std::stoi(file.substr(file.find('-') + 1));
            ASSERT_EQ(::kill(launch, c.signal), 0);
            for (const auto& [role, hold] : heldOnes()) {
                fs::remove(hold);
            }
        } else {
            ASSERT_EQ(::kill(c.to == To::Group ? -pid : pid, c.signal), 0);
            if (c.when == When::OutputsWritten) {
                // A moment for the replay to record the stop before it is let go (whenever it
                // does, the outputs stay).
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                fs::remove(heldOnes()["written"]);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        reaped = true;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        const std::string said = readFile(err);
        if (c.when == When::OutputsWritten) {
            // The outputs stay, the replay says what it found, and ends as the run did.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
            EXPECT_EQ(said.find("stopped by"), std::string::npos) << said;
            const std::string printed = readFile(out);
            EXPECT_NE(printed.find("Written: " + (work("stopped") / "report.json").string()),
                      std::string::npos)
                << printed;
            if (c.status == 3) {
                EXPECT_NE(said.find("quorvel-replay: the framework did not work: "),
                          std::string::npos)
                    << said;
            }
            for (const char* name :
                 {"report.json", "measures.json", "positions.geojson", "map.svg"}) {
                EXPECT_TRUE(fs::is_regular_file(work("stopped") / name)) << name;
            }
            EXPECT_EQ(report("stopped")["ok"], c.status == 0);
        } else if (c.to == To::Launch) {
            // The launch ended by the signal once it ran; the replay fails for it.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(said.find("quorvel-replay: launch 1 failed (exit status " +
                                std::to_string(128 + c.signal) + ")"),
                      std::string::npos)
                << said;
        } else {
            // Ended by the signal (a failure to the shell), without waiting for the held answer.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << status;
            EXPECT_LT(seconds, 30.0);
            EXPECT_NE(said.find(std::string("quorvel-replay: stopped by ") + c.signalName +
                                ": the replay's temporary folders are removed and no output is "
                                "written"),
                      std::string::npos)
                << said;
        }
        // Nothing left: no work folder, no emulator keys, no output.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(temporary)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        if (c.when != When::OutputsWritten) {
            EXPECT_FALSE(fs::exists(work("stopped")));
        }
        fs::remove_all(work("stopped"));
        // No process of the replay is left behind either: it waited for its launch and baseline.
        // One that the kernel is still tearing down (a large address space, as under the
        // sanitizers) is given a moment to go.
        const auto ended = std::chrono::steady_clock::now();
        while (::kill(-pid, 0) == 0 &&
               std::chrono::steady_clock::now() - ended < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(::kill(-pid, 0), 0) << "a process of the replay still runs";
        // Nor a core file, once they have all gone (one dumping core is still there).
        std::vector<std::string> cores;
        for (const auto& entry : fs::directory_iterator(workDir)) {
            if (entry.path().filename().string().rfind("core", 0) == 0) {
                cores.push_back(entry.path().filename().string());
            }
        }
        EXPECT_TRUE(cores.empty()) << ::testing::PrintToString(cores);
    }
}

TEST_F(ReplayTest, TwoReplaysOfOneTrackInOneFolderEachWriteAFolderOfTheirOwn) {
    // The first replay is held as its launch starts (the replay's test hook QUORVEL_TEST_HOLD),
    // having named its output folder; the second runs whole meanwhile, in the same folder,
    // without --out, and then the first goes on: each writes the folder it names. A third,
    // stopped, removes the folder it took.
    const fs::path holds = fs::path(dir_) / "holds";
    fs::create_directories(holds);
    writeFile(holds / "launch", "");
    const std::vector<std::string> args = {QUORVEL_REPLAY_EXECUTABLE, city_, "--to", "0:10:00"};
    const fs::path firstOut = fs::path(dir_) / ".first-stdout";
    const fs::path firstErr = fs::path(dir_) / ".first-stderr";
    const pid_t first =
        quorvel::test::startProgram(args, firstOut.string(), firstErr.string(), work("").string(),
                                    {"QUORVEL_TEST_HOLD=" + holds.string()});
    ASSERT_GT(first, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                quorvel::test::waitForProgram(pid);
            }
        }
    } reaper{first};
    // The launch's process says it is held by the file LAUNCH-PID.
    auto held = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(holds)) {
            if (entry.path().filename().string().rfind("launch-", 0) == 0) {
                return entry.path();
            }
        }
        return std::nullopt;
    };
    const auto started = std::chrono::steady_clock::now();
    while (!held() && !quorvel::test::programEnded(first) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto hold = held();
    ASSERT_TRUE(hold.has_value()) << readFile(firstErr);
    Outcome second = replay({city_, "--to", "0:10:00"});
    EXPECT_EQ(second.status, 0) << second.err;
    // Let the first one go (its next launches would hold too).
    fs::remove(holds / "launch");
    fs::remove(*hold);
    const int firstStatus = quorvel::test::waitForProgram(first).status;
    reaper.pid = 0;
    EXPECT_EQ(firstStatus, 0) << readFile(firstErr);
    const std::string name = "replay-out-city-phone-fixes-9h";
    for (const auto& [printed, folder] :
         {std::pair{readFile(firstOut), name}, std::pair{second.out, name + "-2"}}) {
        SCOPED_TRACE(folder);
        EXPECT_NE(printed.find("Written: " + (work(folder) / "report.json").string() + ", "),
                  std::string::npos)
            << printed;
        json r = report(folder);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["frameworkConsole"]["files"], json({"console-launch-1.log"}));
        for (const char* file :
             {"measures.json", "positions.geojson", "map.svg", "console-launch-1.log"}) {
            EXPECT_TRUE(fs::is_regular_file(work(folder) / file)) << file;
        }
    }
    // The same inputs and seed: the same report.
    EXPECT_EQ(readFile(work(name) / "report.json"), readFile(work(name + "-2") / "report.json"));
    // A third one, stopped while its launch is held, takes the next name and leaves nothing.
    writeFile(holds / "launch", "");
    const pid_t third = quorvel::test::startProgram(args, "", "", work("").string(),
                                                    {"QUORVEL_TEST_HOLD=" + holds.string()});
    ASSERT_GT(third, 0);
    reaper.pid = third;
    const auto thirdStarted = std::chrono::steady_clock::now();
    while (!held() && !quorvel::test::programEnded(third) &&
           std::chrono::steady_clock::now() - thirdStarted < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto thirdHold = held();
    ASSERT_TRUE(thirdHold.has_value());
    EXPECT_TRUE(fs::is_directory(work(name + "-3")));
    ASSERT_EQ(::kill(third, SIGTERM), 0);
    fs::remove(holds / "launch");
    fs::remove(*thirdHold);
    EXPECT_EQ(quorvel::test::waitForProgram(third).status, 128 + SIGTERM);
    reaper.pid = 0;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(work(""))) {
        folders.insert(entry.path().filename().string());
    }
    EXPECT_EQ(folders, (std::set<std::string>{name, name + "-2"}));
}

TEST_F(ReplayTest, TheTestHoldHoldsNothingWhereNoPointIsAskedForByAFile) {
    // The variable of the replay's test hook set by chance, naming a folder of other files and of
    // a folder named as a point: the replay runs as without it and leaves the folder as it was.
    const fs::path folder = fs::path(dir_) / "chance";
    fs::create_directories(folder / "launch");
    writeFile(folder / "notes.txt", "mine");
    Outcome run = replay({city_, "--to", "0:10:00", "--out", "chance"},
                         {"QUORVEL_TEST_HOLD=" + folder.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("held at"), std::string::npos) << run.err;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"launch", "notes.txt"}));
    EXPECT_TRUE(fs::is_empty(folder / "launch"));
}

TEST_F(ReplayTest, PathsThatAreNotUtf8Replay) {
    // A folder, a track, an Info.plist, an output folder and the temporary folder whose names
    // hold a Latin-1 byte (as an old archive or a foreign file system gives them): each file is
    // read, each launch gets its exact paths, and the outputs name the files with the byte
    // written out, as UTF-8.
    const fs::path folder = fs::path(dir_) / "caf\xe9";
    fs::create_directories(folder / "tmp");
    const fs::path track = folder / "w\xe9g.csv";
    writeFile(track, minuteTrack(61, [](int i) { return walkEast(i); }));
    writeFile(folder / "walk.csv", minuteTrack(61, [](int i) { return walkEast(i); }));
    const fs::path plist = folder / "h\xf6st.plist";
    writeFile(plist, infoPlist({}));
    // A scenario in that folder naming its track beside it, with a kill and a relaunch.
    const fs::path scenarioFile = folder / "d\xe4y.json";
    writeFile(scenarioFile, R"({"track": "walk.csv", "events": [
        {"at": "0:05:00", "appState": "background"}, {"at": "0:20:00", "kill": true},
        {"at": "0:30:00", "launch": true}]})");
    const std::vector<std::string> temporary = {"TMPDIR=" + (folder / "tmp").string()};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* out;
        std::string file;  // the track's name in report.json
        json scenario;
        std::size_t launches;
    };
    const Case cases[] = {
        // The output folder's name also holds an escape sequence that clears the screen.
        {"the track, the Info.plist and the output folder",
         {track.string(), "--plist", plist.string(), "--out", (folder / "out\x1b[2J").string()},
         "caf\xe9/out\x1b[2J",
         "w\\xe9g.csv",
         nullptr,
         1},
        {"the scenario naming the track",
         {"--scenario", scenarioFile.string()},
         nullptr,
         "walk.csv",
         "d\\xe4y.json",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = replay(c.args, temporary);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
        const fs::path out = c.out != nullptr ? fs::path(dir_) / c.out : work("replay-out-walk");
        const std::string text = readFile(out / "report.json");
        const std::string svg = readFile(out / "map.svg");
        EXPECT_TRUE(quorvel::platform::isValidUtf8(text));
        EXPECT_TRUE(quorvel::platform::isValidUtf8(svg));
        json r = json::parse(text, nullptr, false);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["track"]["file"], c.file);
        EXPECT_EQ(r["track"]["points"], 61);
        EXPECT_EQ(r["scenario"], c.scenario);
        EXPECT_EQ(r["launches"].size(), c.launches);
        EXPECT_GT(r["delivered"]["total"].get<int>(), 0);
        if (c.out != nullptr) {
            EXPECT_EQ(r["infoPlist"], "h\\xf6st.plist");
        }
        EXPECT_NE(svg.find(c.file + ", 2024-05-01T08:00:00Z"), std::string::npos);
        // The summary names every output as a terminal may show it, the bytes written out.
        EXPECT_TRUE(quorvel::platform::isValidUtf8(run.out));
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
        if (c.out != nullptr) {
            const std::string shown = (fs::path(dir_) / "caf\\xe9" / "out\\x1b[2J").string();
            EXPECT_NE(run.out.find("Written: " + shown + "/report.json, " + shown +
                                   "/measures.json, " + shown + "/positions.geojson, " + shown +
                                   "/map.svg and the framework's console lines"),
                      std::string::npos)
                << run.out;
        }
        // The temporary folder is left as it was found.
        EXPECT_TRUE(fs::is_empty(folder / "tmp"));
    }
}
