/*
 * Tests the Scenario reader. It loads a JSON script and its track from the documents directory,
 * refuses malformed scripts with messages that name the key path, applies settings and device
 * state to a DeviceSimulator, and schedules timed events, including resuming them in a later
 * process. It also cross-checks Scenario::keys() against the range text each key advertises and
 * against the key table in docs/formats.md. The order of use is parse or load, then apply, or else
 * applySettings, addEnvironmentRanges and scheduleEvents separately, then sim.start and running
 * simulated time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "SimulatorTestSupport.h"

#include "platform/files/Files.h"
#include "platform/simulator/Scenario.h"

using namespace quorvel::platform;
using quorvel::platform::ScenarioKey;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class ScenarioTest : public SimulatorTest {};
}  // namespace

TEST_F(ScenarioTest, AScriptSetsUpTheDeviceAndPlaysItsEventsOnTime) {
    // The script names its track by the bare file name, which is written beside it.
    std::string dir = documents();
    {
        std::ofstream track(dir + "/walk.csv");
        // Semicolon-separated rows of latitude, longitude and UTC time: still for ten minutes,
        // then 0.009 degrees north over the next ten.
        track << "lat;lon;time\n45.0;7.0;2019-05-01T10:00:00Z\n45.0;7.0;2019-05-01T10:10:00Z\n45."
                 "009;7.0;2019-05-01T10:20:00Z\n";
        std::ofstream script(dir + "/day.json");
        script << R"({
          "seed": 42,
          "track": "walk.csv",
          "authorization": "authorizedAlways",
          "backgroundLocationMode": true,
          "appState": "active",
          "battery": {"level": 0.5, "state": "charging"},
          "environment": "wifi,cell",
          "prompts": {"location": "denied", "delay": 1},
          "motion": {"available": false},
          "settings": {"regionHysteresis": 50, "regionLatencyMax": 0, "motion": {"walkingBelow": 3}},
          "backgroundFetch": {"at": ["0:20:00", 600]},
          "events": [
            {"at": 60, "appState": "background"},
            {"at": "0:02:00", "until": "0:03:00", "environment": "cell"},
            {"at": 240, "kill": true},
            {"at": 300, "launch": true},
            {"at": 400, "authorization": "denied"},
            {"at": 410, "battery": {"level": 0.25}}
          ]
        })";
    }
    std::string error;
    // The braces above closed both streams, so the files are complete before load reads them.
    auto scenario = Scenario::load(dir + "/day.json", &error);
    ASSERT_TRUE(scenario) << error;
    // Six timed events, one of which kills the process.
    EXPECT_EQ(scenario->eventCount(), 6u);
    EXPECT_EQ(scenario->killEvents(), 1u);
    ASSERT_TRUE(scenario->apply(sim, &error)) << error;
    EXPECT_EQ(sim.settings().seed, 42u);
    EXPECT_EQ(sim.settings().regionHysteresis, 50.0);
    EXPECT_EQ(sim.settings().motion.walkingBelow, 3.0);
    // "0:20:00" becomes 1200 s and 600 stays 600, in the order given. With times set, the fetch
    // interval is 0.
    EXPECT_EQ(sim.settings().backgroundFetchTimes, (std::vector<double>{1200, 600}));
    EXPECT_EQ(sim.settings().backgroundFetchInterval, 0.0);
    // prompts.location sets the answer a later prompt gives; the current status stays
    // authorizedAlways.
    EXPECT_EQ(sim.settings().locationPromptAnswer, AuthorizationStatus::Denied);
    // apply anchors the track to the current simulated time, not to the timestamps written in the
    // file.
    EXPECT_EQ(sim.track().startTime(), Clock::now());
    EXPECT_EQ(Application::shared().device().batteryState, BatteryState::Charging);

    std::vector<LaunchOptions> launches;
    sim.setLaunchHandler([&](const LaunchOptions& o) { launches.push_back(o); });
    LocationManager manager;
    manager.setDistanceFilter(kDistanceFilterNone);
    manager.setAllowsBackgroundLocationUpdates(true);  // keeps delivering in the background
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    sim.start();
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::AuthorizedAlways);
    EXPECT_FALSE(sim.motionAvailable());
    manager.startUpdatingLocation();
    runUntil(59);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
    EXPECT_EQ(delegate.fixes().back().horizontalAccuracy(), 65.0);  // no GPS in this environment
    runUntil(61);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Background);
    runUntil(150);
    EXPECT_GE(sim.lastLocation()->horizontalAccuracy(), 300.0);  // cell only from 2 to 3 minutes
    runUntil(250);
    // The kill at 240 s ends the process. The launch at 300 s starts it again with the user as the
    // reason and the app active.
    EXPECT_FALSE(sim.processRunning());
    runUntil(301);
    EXPECT_TRUE(sim.processRunning());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].reason, LaunchOptions::Reason::User);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
    runUntil(420);
    // At 400 s authorization becomes denied. At 410 s only the battery level changes, and the
    // charging state set at the start stays.
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::Denied);
    EXPECT_EQ(Application::shared().device().batteryLevel, 0.25f);
    EXPECT_EQ(Application::shared().device().batteryState, BatteryState::Charging);
    std::string log = sim.eventLogText();
    EXPECT_NE(log.find("scenario: kill true"), std::string::npos);
    EXPECT_NE(log.find("app launched by the user"), std::string::npos);
}

TEST_F(ScenarioTest, MalformedScriptsAreRefusedWithTheKeyNamed) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Each expected text need only appear somewhere in the error, so a case may pin just the key
    // path or the start of the message. Paths use dots and indexes, as in events[0].at.
    for (
        const Case& c : {
            // Text that is not JSON, and a top-level value that is not an object, are refused
            // before any key is read.
            Case{"{", "scenario: not JSON"},
            Case{"[]", "expected a JSON object"},
            Case{R"({"seed": -1})", "\"seed\": expected a whole number"},
            Case{R"({"authorization": "sometimes"})",
                 "\"authorization\": expected notDetermined, restricted"},
            Case{R"({"settings": {"regionHysterisis": 1}})",
                 "\"settings.regionHysterisis\": unknown setting"},
            Case{R"({"settings": {"regionDwell": "long"}})",
                 "\"settings.regionDwell\": expected a number"},
            Case{R"({"events": [{"appState": "background"}]})",
                 "\"events[0]\": expected an object with \"at\""},
            Case{R"({"events": [{"at": -5, "kill": true}]})", "\"events[0].at\": expected seconds"},
            Case{R"({"events": [{"at": "1:xx", "kill": true}]})",
                 "\"events[0].at\": expected seconds"},
            Case{R"({"events": [{"at": 1, "kill": true, "launch": true}]})", "exactly one action"},
            Case{R"({"events": [{"at": 1, "teleport": true}]})",
                 "\"events[0].teleport\": unknown event"},
            Case{R"({"events": [{"at": 10, "environment": "cell"}]})",
                 "needs an \"until\" after \"at\""},
            Case{R"({"events": [{"at": 10, "until": 20, "kill": true}]})",
                 "only an environment range"},
            Case{R"({"events": [{"at": 1, "fix": {"latitude": 45}}]})",
                 "a fix needs latitude and longitude"},
            Case{R"({"environment": "underwater"})", "unknown environment"},
            Case{R"({"battery": {"level": 2}})", "\"battery.level\""},
            Case{R"({"colour": "blue"})", "\"colour\": unknown key"},
            Case{R"({"backgroundFetch": {"interval": 0}})",
                 "\"backgroundFetch.interval\": expected seconds, more than 0"},
            Case{R"({"backgroundFetch": {"interval": 60, "at": [1]}})",
                 "\"backgroundFetch\": expected {\"interval\": seconds} or {\"at\": [times]}"},
            Case{R"({"backgroundFetch": true})", "\"backgroundFetch\": expected"},
            Case{R"({"backgroundFetch": {"at": 5}})",
                 "\"backgroundFetch.at\": expected a list of times"},
            Case{R"({"backgroundFetch": {"at": [5, "5 min"]}})",
                 "\"backgroundFetch.at[1]\": expected seconds"},
            // A name outside its set, a number outside its range, a value of another type.
            Case{R"({"authorization": "77"})",
                 "\"authorization\": expected notDetermined, restricted, denied, authorizedAlways, "
                 "authorizedWhenInUse (also always, whenInUse), or their number from 0 to 4"},
            Case{R"({"authorization": 5})", "\"authorization\": expected notDetermined"},
            Case{R"({"authorization": "3"})", "\"authorization\": expected notDetermined"},
            Case{R"({"events": [{"at": 1, "authorization": -1}]})",
                 "\"events[0].authorization\": expected notDetermined"},
            Case{R"({"events": [{"at": 1, "locationPromptAnswer": "maybe"}]})",
                 "\"events[0].locationPromptAnswer\": expected notDetermined"},
            Case{R"({"prompts": {"motion": "authorizedAlways"}})",
                 "\"prompts.motion\": expected notDetermined, restricted, denied or authorized"},
            Case{R"({"motion": {"authorization": 3}})",
                 "\"motion.authorization\": expected notDetermined, restricted, denied or "
                 "authorized"},
            Case{R"({"appState": "suspended"})",
                 "\"appState\": expected active, inactive or background"},
            Case{R"({"battery": {"state": "empty"}})",
                 "\"battery.state\": expected unknown, unplugged, charging or full"},
            Case{R"({"battery": {"level": -0.5}})",
                 "\"battery.level\": expected -1 (unknown), or 0 to 1"},
            Case{R"({"events": [{"at": 1, "battery": {"level": 1.01}}]})",
                 "\"events[0].battery.level\": expected -1 (unknown), or 0 to 1"},
            Case{R"({"events": [{"at": 1, "failure": 8}]})",
                 "\"events[0].failure\": expected locationUnknown, denied, network, or a code from "
                 "0 "
                 "to 7"},
            Case{
                R"({"events": [{"at": 1, "fix": {"latitude": 45, "longitude": 7, "elevation": 3}}]})",
                "\"events[0].fix.elevation\": unknown key"},
            Case{R"({"prompts": {"delay": 1000000001}})",
                 "\"prompts.delay\": expected seconds from 0 to 1000000000"},
            Case{R"({"prompts": {"wait": 1}})", "\"prompts.wait\": unknown key"},
            Case{R"({"seed": 1.5})", "\"seed\": expected a whole number"},
            Case{R"({"settings": {"gpsTimeToFix": -1}})",
                 "\"settings.gpsTimeToFix\": expected a number from 0 to 1000000000"},
            Case{R"({"settings": {"markedImprovementRatio": 1.5}})",
                 "\"settings.markedImprovementRatio\": expected a number from 0 to 1"},
            Case{R"({"settings": {"slcSpuriousPerHour": 3601}})",
                 "\"settings.slcSpuriousPerHour\": expected a number from 0 to 3600"},
            Case{R"({"settings": {"suspensionModel": 1}})",
                 "\"settings.suspensionModel\": expected true or false"},
            Case{R"({"settings": {"regionLimit": 100001}})",
                 "\"settings.regionLimit\": expected a whole number from 0 to 100000"},
            Case{R"({"settings": {"regionLimit": 2.5}})",
                 "\"settings.regionLimit\": expected a whole number from 0 to 100000"},
            Case{R"({"settings": {"motion": 3}})", "\"settings.motion\": expected an object"},
            Case{R"({"settings": {"motion.walkingBelow": 3}})",
                 "\"settings.motion.walkingBelow\": unknown setting"},
            Case{R"({"settings": {"motion": {"flyingBelow": 3}}})",
                 "\"settings.motion.flyingBelow\": unknown setting"},
            Case{R"({"settings": {"motion": {"cyclingBelow": 1e9}}})",
                 "\"settings.motion.cyclingBelow\": expected a number from 0 to 10000, at least "
                 "settings.motion.runningBelow"},
            // Ends of a range and bounds that go in order, against the defaults or each other.
            Case{R"({"settings": {"gpsAccuracyMin": 30}})",
                 "\"settings.gpsAccuracyMin\": 30 is above settings.gpsAccuracyMax (20)"},
            Case{R"({"settings": {"gpsAccuracyMax": 3}})",
                 "\"settings.gpsAccuracyMax\": 3 is below settings.gpsAccuracyMin (4)"},
            Case{R"({"settings": {"cellAccuracyMin": 900, "cellAccuracyMax": 800}})",
                 "\"settings.cellAccuracyMin\": 900 is above settings.cellAccuracyMax (800)"},
            Case{
                R"({"prompts": {"delay": 1}, "settings": {"regionLatencyMax": 0, "regionLatencyMin": 1}})",
                "\"settings.regionLatencyMin\": 1 is above settings.regionLatencyMax (0)"},
            Case{R"({"settings": {"motion": {"walkingBelow": 0.4}}})",
                 "\"settings.motion.walkingBelow\": 0.4 is below settings.motion.stationaryBelow "
                 "(0.5)"},
            Case{R"({"settings": {"motion": {"automotiveLatencyMin": 121}}})",
                 "\"settings.motion.automotiveLatencyMin\": 121 is above "
                 "settings.motion.automotiveLatencyMax (120)"},
            // Outside text in a refusal is shown, never handed to the terminal as it is.
            Case{R"({"col\u001b]0;title\u0007our": "blue"})",
                 "\"col\\x1b]0;title\\x07our\": unknown key"},
            Case{R"({"events": [{"at": "1:\u001b[2J", "kill": true}]})", "not \"1:\\x1b[2J\""},
            Case{R"({"events": [{"at": "0:99\u0000", "kill": true}]})", "not \"0:99\\x00\""},
            Case{R"({"events": [{"at": ")"
                 "123456789012345678901234567890123456789\u00e99"
                 R"(", "kill": true}]})",
                 "not \"123456789012345678901234567890123456789...\""},
        }) {
        SCOPED_TRACE(c.text);
        std::string error;
        // parse takes the script text itself rather than a file. On refusal it returns an empty
        // result and sets error.
        EXPECT_FALSE(Scenario::parse(c.text, &error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // An interval replaces the times a setting held.
    std::string why;
    // "0:30:00" is read as hours, minutes and seconds, which gives 1800 s.
    auto fetching = Scenario::parse(R"({"backgroundFetch": {"interval": "0:30:00"}})", &why);
    ASSERT_TRUE(fetching) << why;
    sim.settings().backgroundFetchTimes = {60};
    // applySettings clears backgroundFetchTimes when an interval is given, so the earlier 60 is
    // dropped.
    fetching->applySettings(sim);
    EXPECT_EQ(sim.settings().backgroundFetchInterval, 1800.0);
    EXPECT_TRUE(sim.settings().backgroundFetchTimes.empty());
    // A track that cannot be read fails the whole scenario and applies nothing.
    std::string error;
    // parse succeeds even though the track does not exist; the failure comes from apply.
    auto scenario = Scenario::parse(R"({"seed": 9, "track": "/nonexistent.gpx"})", &error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_FALSE(scenario->apply(sim, &error));
    EXPECT_EQ(error, "/nonexistent.gpx: cannot be opened");
    // The seed stays 1, not the script's 9, because a failed apply leaves the settings as they
    // were.
    EXPECT_EQ(sim.settings().seed, 1u);

    // Only a regular file of bounded size is read as a scenario: a device, a pipe nobody writes
    // to and an endless file are refused at once.
    const std::string pipe = Files::documentsDirectory() + "/scenario.pipe";
    // Opening a named pipe for reading blocks until a writer appears, so load must check the file
    // type before it reads.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string huge = Files::documentsDirectory() + "/huge.json";
    ASSERT_TRUE(Files::writeWhole(huge, "{}"));
    // truncate extends the file to one byte past kScenarioFileSizeLimit without writing any data,
    // so only the size check can refuse it.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kScenarioFileSizeLimit) + 1), 0);
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/zero", "/dev/zero: not a regular file (a character device)"},
        {pipe, "scenario.pipe: not a regular file (a named pipe)"},
        {huge, "huge.json: larger than 16 MB, the most a scenario may hold"},
    };
    // Each refusal gives the file name, then the kind of file or the size limit.
    for (const auto& [path, says] : refused) {
        EXPECT_FALSE(Scenario::load(path, &error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
}

TEST_F(ScenarioTest, ScriptedFixesAndFailuresReachRunningManagers) {
    std::string error;
    // The fix gives horizontalAccuracy as the string "NaN", which the reader takes as a NaN
    // number. The failure is named by its word, network.
    auto scenario = Scenario::parse(R"({
        "authorization": "authorizedAlways",
        "events": [
          {"at": 30, "fix": {"latitude": 45.5, "longitude": 7.5, "horizontalAccuracy": "NaN"}},
          {"at": 40, "failure": "network"}
        ]})",
                                    &error);
    ASSERT_TRUE(scenario) << error;
    sim.loadTrack(TrackBuilder(home).stay(120).build());
    ASSERT_TRUE(scenario->apply(sim, &error));
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    // A 1000 m distance filter is set, yet the scripted fix must still appear among the delivered
    // locations.
    manager.setDistanceFilter(1000);
    sim.start();
    manager.startUpdatingLocation();
    runUntil(60);
    auto calls = delegate.of("locations");
    auto injected = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
        return c.locations.back().latitude() == 45.5;
    });
    ASSERT_NE(injected, calls.end());
    EXPECT_TRUE(std::isnan(injected->locations.back().horizontalAccuracy()));
    ASSERT_EQ(delegate.count("error"), 1u);
    EXPECT_EQ(delegate.of("error")[0].error->code, static_cast<int>(LocationErrorCode::Network));
}

TEST_F(ScenarioTest, ALaterProcessPlaysOnlyTheEventsThatHaveNotRun) {
    std::string error;
    auto scenario = Scenario::parse(R"({
          "settings": {"regionHysteresis": 70},
          "battery": {"level": 0.9},
          "events": [
            {"at": 10, "battery": {"level": 0.5}},
            {"at": 20, "locationServicesEnabled": false},
            {"at": 30, "battery": {"level": 0.1}},
            {"at": 40, "until": 50, "environment": "cell"}
          ]
        })",
                                    &error);
    ASSERT_TRUE(scenario) << error;
    const TimePoint start = Clock::now() - seconds(25);  // the replay began 25 s ago
    sim.loadTrack(TrackBuilder(home).stay(120).build(), start);
    scenario->applySettings(sim);
    scenario->addEnvironmentRanges(sim, start);
    // The set {0} lists event indexes that have already run. Event 0 is skipped. Event 1, overdue
    // at 20 s, runs at once, and event 2 runs 5 s later at 30 s. The callback receives each index
    // as its event runs.
    scenario->scheduleEvents(sim, start, {0}, [&](std::size_t i) {
        sim.logEvent("ran " + std::to_string(i) + " at " + std::to_string(since(Clock::now())));
    });
    runFor(10);

    EXPECT_EQ(sim.settings().regionHysteresis, 70.0);
    EXPECT_EQ(Application::shared().device().batteryLevel, 0.1f);  // neither 0.9 nor 0.5
    // Event 1, run while catching up, has turned location services off.
    EXPECT_FALSE(sim.locationServicesEnabled());
    // The 40-50 s environment range was laid against the same start, so 45 s after it the
    // environment is cell.
    EXPECT_EQ(sim.environmentAt(start + seconds(45)), Environment::parse("cell"));
    std::vector<std::string> ran;
    // Keeps each log line from "ran " onward, dropping what comes before it.
    for (const auto& line : sim.eventLog()) {
        if (line.find(" ran ") != std::string::npos) {
            ran.push_back(line.substr(line.find(" ran ") + 1));
        }
    }
    // The catch-up run happens at once and the next run 5 s later.
    EXPECT_EQ(ran, (std::vector<std::string>{"ran 1 at 0.000000", "ran 2 at 5.000000"}));
}

namespace {

/// A script that sets the knob `path` (a key of Scenario::keys(): "settings.NAME" or
/// "settings.motion.NAME") to `value`, and with `ordered` every knob it goes in order with too.
std::string settingTo(const std::string& path, const nlohmann::json& value, bool ordered) {
    // Maps each key to its range text. Order clauses in that text name other knobs, as in "... at
    // least settings.motion.runningBelow".
    std::map<std::string, std::string> ranges;
    for (const ScenarioKey& key : Scenario::keys()) {
        ranges[key.key] = key.range;
    }
    // The knobs a range names ("at most settings.X"), and the knobs theirs name, ...
    std::set<std::string> group = {path};
    // grew starts as ordered, so without ordering the loop never runs and only path is set.
    // Otherwise passes repeat until one adds no new knob.
    for (bool grew = ordered; grew;) {
        grew = false;
        // Iterates a copy, so knobs added during this pass are examined in the next one.
        for (const std::string& member : std::set<std::string>(group)) {
            const std::string& range = ranges[member];
            for (auto at = range.find("settings."); at != std::string::npos;
                 at = range.find("settings.", at + 1)) {
                // A name ends at the next comma or space. At the string's end, find_first_of gives
                // npos and substr takes the rest.
                const auto end = range.find_first_of(", ", at);
                // insert's second is true only for a new knob, and "|| grew" keeps an earlier
                // true.
                grew = group.insert(range.substr(at, end - at)).second || grew;
            }
        }
    }
    // Every knob in the group gets the same value, so each order rule between them (at least, at
    // most) holds with equality.
    nlohmann::json settings = nlohmann::json::object();
    for (const std::string& member : group) {
        const std::string name = member.substr(std::string("settings.").size());
        if (name.rfind("motion.", 0) == 0) {
            // "settings.motion.X" goes into the nested motion object; substr(7) drops "motion.".
            settings["motion"][name.substr(7)] = value;
        } else {
            settings[name] = value;
        }
    }
    return nlohmann::json{{"settings", settings}}.dump();
}

}  // namespace

TEST_F(ScenarioTest, EveryNumberKnobTakesTheEndsOfItsRangeAndNothingBeyond) {
    std::size_t knobs = 0;
    for (const ScenarioKey& key : Scenario::keys()) {
        // Only number knobs carry least, and each of them must also carry most.
        if (!key.least) {
            continue;
        }
        ++knobs;
        SCOPED_TRACE(key.key);
        ASSERT_TRUE(key.most);
        std::string error;
        // Least, most and their midpoint are set together with the ordered group, so no order rule
        // can refuse an in-range value.
        for (double taken : {*key.least, *key.most, (*key.least + *key.most) / 2}) {
            EXPECT_TRUE(Scenario::parse(settingTo(key.key, taken, true), &error)) << error;
        }
        const std::string refusal =
            "scenario: \"" + key.key + "\": expected a number from " + key.range;
        // Each value must give the exact refusal: below least, above most, far above most, a
        // numeric string, and null. ordered is off, so no other knob is set.
        for (const nlohmann::json& refused :
             {nlohmann::json(*key.least - 1), nlohmann::json(*key.most + 1),
              nlohmann::json(*key.most * 2 + 1), nlohmann::json("1"), nlohmann::json(nullptr)}) {
            SCOPED_TRACE(refused.dump());
            EXPECT_FALSE(Scenario::parse(settingTo(key.key, refused, false), &error));
            EXPECT_EQ(error, refusal);
        }
    }
    // Requiring at least 60 number knobs keeps the loop above from passing by finding none.
    EXPECT_GE(knobs, 60u);

    // The ends taken are the values set.
    std::string error;
    // Equal min and max, and all four motion thresholds at 10000, are accepted, since the order
    // rules allow equality.
    auto ends = Scenario::parse(R"({"settings": {"markedImprovementRatio": 0, "regionLimit": 100000,
        "gpsAccuracyMin": 12, "gpsAccuracyMax": 12, "slcSpuriousPerHour": 3600,
        "motion": {"stationaryBelow": 10000, "walkingBelow": 10000, "runningBelow": 10000,
                   "cyclingBelow": 10000}}})",
                                &error);
    ASSERT_TRUE(ends) << error;
    ends->applySettings(sim);
    EXPECT_EQ(sim.settings().markedImprovementRatio, 0.0);
    EXPECT_EQ(sim.settings().regionLimit, 100000);
    EXPECT_EQ(sim.settings().gpsAccuracyMin, 12.0);
    EXPECT_EQ(sim.settings().gpsAccuracyMax, 12.0);
    EXPECT_EQ(sim.settings().slcSpuriousPerHour, 3600.0);
    EXPECT_EQ(sim.settings().motion.walkingBelow, 10000.0);
}

TEST_F(ScenarioTest, TheEndsOfEverySetAndRangeAreTaken) {
    struct Good {
        const char* text;
        std::function<void(DeviceSimulator&)> check;
    };
    // The cases take the ends of the named sets: 0 and 4, and the aliases always and whenInUse.
    // They also take the largest delay and interval (1e9 s), the largest 64-bit seed and a region
    // limit of 0. The event list covers failure codes 0 and 7, battery levels -1, 0 and 1, and an
    // event at 878400 hours, which is 3162240000 s and so past the 1e9 s allowed for a delay.
    const Good goods[] = {
        {R"({"authorization": 0})",
         [](DeviceSimulator& d) {
             EXPECT_EQ(d.settings().authorization, AuthorizationStatus::NotDetermined);
         }},
        {R"({"authorization": 4})",
         [](DeviceSimulator& d) {
             EXPECT_EQ(d.settings().authorization, AuthorizationStatus::AuthorizedWhenInUse);
         }},
        {R"({"authorization": "always", "prompts": {"location": "whenInUse"}})",
         [](DeviceSimulator& d) {
             EXPECT_EQ(d.settings().authorization, AuthorizationStatus::AuthorizedAlways);
             EXPECT_EQ(d.settings().locationPromptAnswer, AuthorizationStatus::AuthorizedWhenInUse);
         }},
        {R"({"prompts": {"delay": "0:00"}, "motion": {"authorization": "restricted"}})",
         [](DeviceSimulator& d) {
             EXPECT_EQ(d.settings().promptDelay, 0.0);
             EXPECT_EQ(d.settings().motionAuthorization, MotionAuthorizationStatus::Restricted);
         }},
        {R"({"prompts": {"delay": 1000000000}})",
         [](DeviceSimulator& d) { EXPECT_EQ(d.settings().promptDelay, 1e9); }},
        {R"({"backgroundFetch": {"interval": 1000000000}})",
         [](DeviceSimulator& d) { EXPECT_EQ(d.settings().backgroundFetchInterval, 1e9); }},
        {R"({"seed": 18446744073709551615})",
         [](DeviceSimulator& d) { EXPECT_EQ(d.settings().seed, 18446744073709551615u); }},
        {R"({"settings": {"regionLimit": 0}})",
         [](DeviceSimulator& d) { EXPECT_EQ(d.settings().regionLimit, 0); }},
        {R"({"events": [{"at": 1, "failure": 0}, {"at": 2, "failure": 7},
                        {"at": 3, "battery": {"level": -1}}, {"at": 4, "battery": {"level": 0}},
                        {"at": "878400:00:00", "battery": {"level": 1, "state": "full"}}]})",
         [](DeviceSimulator&) {}},
    };
    for (const Good& good : goods) {
        SCOPED_TRACE(good.text);
        std::string error;
        auto scenario = Scenario::parse(good.text, &error);
        ASSERT_TRUE(scenario) << error;
        // Settings are reset before each apply, so a check sees only its own script's values.
        sim.settings() = SimulatorSettings{};
        scenario->applySettings(sim);
        good.check(sim);
    }
}

TEST(ScenarioKeysTest, TheDocumentedTableListsEveryKeyWithTheValuesTheReaderTakes) {
    // The table of docs/formats.md between its markers: | `key` | type | unit | values | default
    // | what it sets |.
    const std::string doc = quorvel::test::readFile(
        (std::filesystem::path(QUORVEL_TRACKS_DIR).parent_path().parent_path() / "docs" /
         "formats.md")
            .string());
    // The file sits two levels above QUORVEL_TRACKS_DIR, under docs. Only the text between the two
    // markers is read.
    const auto begin = doc.find("<!-- scenario-keys:begin -->");
    const auto end = doc.find("<!-- scenario-keys:end -->");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(doc.substr(begin, end - begin));
    for (std::string line; std::getline(lines, line);) {
        // Table rows start with "| `"; the header and separator rows do not, so they are skipped.
        if (line.rfind("| `", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        // Dropping the leading '|' makes the first cell the key, and getline yields no cell after
        // the final '|'.
        std::istringstream parts(line.substr(1));
        for (std::string cell; std::getline(parts, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            // A cell of only spaces becomes empty.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        ASSERT_GE(cells.size(), 6u) << line;
        // Strips the backticks, so "`seed`" gives seed.
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        EXPECT_TRUE(rows.emplace(key, cells).second) << "two rows of " << key;
    }

    std::set<std::string> device;
    for (const ScenarioKey& key : Scenario::keys()) {
        SCOPED_TRACE(key.key);
        device.insert(key.key);
        const auto row = rows.find(key.key);
        if (row == rows.end()) {
            // The failure prints a ready-made row, filled with the key's own values, for pasting
            // into the table.
            ADD_FAILURE() << "no row: | `" << key.key << "` | " << key.type << " | " << key.unit
                          << " | " << key.range << " | " << key.defaultValue << " | |";
            continue;
        }
        EXPECT_EQ(row->second[1], key.type);
        EXPECT_EQ(row->second[2], key.unit);
        EXPECT_EQ(row->second[3], key.range);
        // For a key with no default, the default column is left unchecked.
        if (!key.defaultValue.empty()) {
            EXPECT_EQ(row->second[4], key.defaultValue);
        }
    }
    // Every other row is one of a key left to the host application; each of those has one.
    const std::vector<std::string> host = Scenario::hostKeys();
    for (const auto& [key, cells] : rows) {
        if (device.count(key) != 0) {
            continue;
        }
        const std::string& k = key;
        // A row belongs to host key h when it is h itself, a field h.x, or a field of h's list
        // items, h[].x.
        const bool ofHost = std::any_of(host.begin(), host.end(), [&k](const std::string& h) {
            return k == h || k.rfind(h + ".", 0) == 0 || k.rfind(h + "[].", 0) == 0;
        });
        EXPECT_TRUE(ofHost) << key << " is no key of a scenario";
    }
    for (const std::string& h : host) {
        // Each host key must have exactly one row of its own.
        EXPECT_EQ(rows.count(h), 1u) << h;
    }
}
