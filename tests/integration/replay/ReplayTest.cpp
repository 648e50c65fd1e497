// The replay host end to end: the program itself on a slice of a recorded track, with the
// backend emulator it starts (or one given), a kill and relaunch in the middle, and bad input.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "platform/bundle/Bundle.h"
#include "platform/location/Track.h"
#include "support/TestSupport.h"

using nlohmann::json;
namespace fs = std::filesystem;
using quorvel::test::makeTempDirectory;
using quorvel::test::removeTree;
using quorvel::test::trackPath;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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

    /// Runs quorvel-replay with `args` in the test's folder.
    Outcome replay(const std::vector<std::string>& args) {
        const fs::path out = fs::path(dir_) / ".stdout";
        const fs::path err = fs::path(dir_) / ".stderr";
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
                ::chdir((fs::path(dir_) / "work").c_str()) != 0) {
                ::_exit(120);
            }
            std::vector<std::string> all = {QUORVEL_REPLAY_EXECUTABLE};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    EXPECT_NE(run.out.find("replay: 2012-12-18T"), std::string::npos);  // progress
    for (const char* line : {"Tracked fixes:", "Positions delivered to the host listener:",
                             "Backend emulator received:", "Energy against continuous tracking"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }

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
    EXPECT_TRUE(r["trackedFixes"]["visible"].get<bool>());
    // The baseline tracks the whole slice at the best accuracy; the framework never more.
    const json& energy = r["energy"];
    const double seconds = r["track"]["hours"].get<double>() * 3600.0;
    EXPECT_NEAR(energy["continuousBaseline"]["standardSeconds"].get<double>(), seconds, 2.0);
    EXPECT_LE(energy["framework"]["standardSeconds"].get<double>(),
              energy["continuousBaseline"]["standardSeconds"].get<double>());
    EXPECT_EQ(energy["continuousBaseline"]["standardSecondsByAccuracy"].size(), 1u);

    json geo = json::parse(readFile(work(out) / "positions.geojson"), nullptr, false);
    ASSERT_TRUE(geo.is_object());
    EXPECT_EQ(geo["type"], "FeatureCollection");
    EXPECT_EQ(geo["features"][0]["geometry"]["type"], "LineString");
    EXPECT_EQ(geo["features"][0]["geometry"]["coordinates"].size(), points);
    std::set<std::string> kinds;
    std::map<std::string, std::size_t> features;
    for (const auto& f : geo["features"]) {
        kinds.insert(f["properties"]["kind"].get<std::string>());
        features[f["properties"]["kind"].get<std::string>()]++;
    }
    // The data holds what the report counts.
    EXPECT_EQ(r["trackedFixes"]["total"], features["tracked fix"]);
    EXPECT_EQ(r["delivered"]["total"], features["delivered position"]);
    EXPECT_EQ(r["backendReceived"]["positions"], features["position at the backend"]);
    EXPECT_EQ(kinds.count("stay"), 1u);  // the city day has stays in its first hours
    for (const auto& kind : kinds) {
        EXPECT_TRUE(kind == "true track" || kind == "stay" || kind == "tracked fix" ||
                    kind == "delivered position" || kind == "position at the backend")
            << kind;
    }

    std::string svg = readFile(work(out) / "map.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    auto track = svg.find("<polyline id=\"track\"");
    ASSERT_NE(track, std::string::npos);
    std::string line = svg.substr(track, svg.find("/>", track) - track);
    EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')), points);
    EXPECT_NE(svg.find("id=\"scale\""), std::string::npos);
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
    const std::string kill = scenario("kill.json", kKillScenario).string();
    for (const char* out : {"a", "b"}) {
        Outcome run =
            replay({city_, "--to", "2:00:00", "--scenario", kill, "--seed", "7", "--out", out});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    std::string a = readFile(work("a") / "report.json");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, readFile(work("b") / "report.json"));
    EXPECT_EQ(readFile(work("a") / "positions.geojson"), readFile(work("b") / "positions.geojson"));
    EXPECT_EQ(json::parse(a)["seed"], 7);
    // Nothing of the machine or the moment: no temporary path, no port.
    EXPECT_EQ(a.find(dir_), std::string::npos);
    EXPECT_EQ(a.find("127.0.0.1"), std::string::npos);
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
                      {"UIBackgroundModes", quorvel::platform::PlistValue::Array{"location"}}})));

    Outcome run = replay({city_, "--to", "0:30:00", "--backend", emulator.baseUrl(), "--ca-file",
                          emulator.caFile(), "--plist", plist.string(), "--out", "external"});
    ASSERT_EQ(run.status, 0) << run.err;
    json r = report("external");
    EXPECT_EQ(r["backend"], "external");
    EXPECT_FALSE(r["backendReceived"]["observed"].get<bool>());
    EXPECT_FALSE(r["delivered"].contains("notAtBackend"));
    EXPECT_EQ(r["infoPlist"], "Info.plist");
    EXPECT_FALSE(r["trackedFixes"]["visible"].get<bool>());  // no diagnostic lines asked for
    EXPECT_NE(run.out.find("not visible"), std::string::npos);
}

TEST_F(ReplayTest, BadInputEndsWithAClearMessageAndNoReport) {
    writeFile(fs::path(dir_) / "bad.csv",
              "time;lat;lon\n2020-01-01T00:00:00Z;45.0;7.0\n"
              "2020-01-01T00:01:00Z;north;7.0\n");
    writeFile(fs::path(dir_) / "bad-scenario.json", R"({"events": [{"at": 10, "fly": true}]})");
    writeFile(fs::path(dir_) / "bad.plist", "<plist><dict><key>QVMobileKey</key>");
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
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"missing track", {d + "nowhere.gpx"}, 1, "nowhere.gpx"},
        {"malformed track", {d + "bad.csv"}, 1, "bad.csv"},
        {"unknown option", {city_, "--speed", "2"}, 2, "unknown option --speed"},
        {"option without its value", {city_, "--seed"}, 2, "--seed needs a value"},
        {"no track", {}, 2, "no track given"},
        {"unreachable backend", {city_, "--backend", closed}, 1, "cannot reach the backend"},
        {"malformed scenario", {city_, "--scenario", d + "bad-scenario.json"}, 1, "fly"},
        {"malformed Info.plist", {city_, "--plist", d + "bad.plist"}, 1, "property list"},
        {"empty slice", {city_, "--from", "20:00:00"}, 1, "fewer than two points"},
        {"end before start", {city_, "--from", "1:00:00", "--to", "0:30:00"}, 2, "--to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = replay(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find("quorvel-replay: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(work("")));
    }
    EXPECT_NE(replay({"--seed", "x", city_}).err.find("usage: quorvel-replay"), std::string::npos);
}

TEST_F(ReplayTest, AScenarioSetsGeofencesAndTheReportAndTheMapShowTheirCrossings) {
    // Where the city day begins, and the place it reaches half an hour later and stays at; the
    // app is killed in between and relaunched, and the geofences go on from the store.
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
    EXPECT_EQ(circles[0]["name"], "start");
    EXPECT_EQ(events(circles[0]), (std::vector<std::string>{"enter", "exit"}));
    // Not known at first: left at the first position, entered when the device got there, left
    // again when the relaunched app took the device's next position.
    EXPECT_EQ(events(circles[1]), (std::vector<std::string>{"exit", "enter", "exit"}));
    // Expired before the device got there.
    EXPECT_EQ(events(circles[2]), (std::vector<std::string>{"exit"}));
    const json& crossings = r["geofences"]["crossings"];
    ASSERT_EQ(crossings.size(), 6u);
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        EXPECT_TRUE(crossings[i]["lat"].is_number() && crossings[i]["lng"].is_number());
        if (i > 0) {
            EXPECT_LE(crossings[i - 1]["time"].get<std::string>(),
                      crossings[i]["time"].get<std::string>());
        }
    }
    EXPECT_EQ(circles[1]["crossings"][1]["launch"], 1);
    EXPECT_EQ(circles[1]["crossings"][2]["launch"], 2) << "the status went on from the store";

    std::string svg = readFile(work("geo") / "map.svg");
    auto layer = svg.find("<g id=\"geofences\">");
    ASSERT_NE(layer, std::string::npos);
    std::string drawn = svg.substr(layer, svg.find("</g>", layer) - layer);
    EXPECT_EQ(static_cast<std::size_t>(std::count(drawn.begin(), drawn.end(), '\n')),
              1 + 3 * 2 + 6);
    EXPECT_NE(drawn.find(">office</text>"), std::string::npos);
    EXPECT_NE(svg.find("geofence entered (2)"), std::string::npos);

    // A malformed geofence ends the replay before it starts.
    Outcome bad = replay({city_, "--to", "0:10:00", "--scenario",
                          scenario("bad.json", R"({"geofences": [{"latitude": 47}]})").string()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("geofences[0]: a geofence needs latitude, longitude and radius"),
              std::string::npos)
        << bad.err;
}
