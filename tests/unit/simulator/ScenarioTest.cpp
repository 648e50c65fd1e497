#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "SimulatorTestSupport.h"

#include "platform/files/Files.h"
#include "platform/simulator/Scenario.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class ScenarioTest : public SimulatorTest {};
}  // namespace

TEST_F(ScenarioTest, AScriptSetsUpTheDeviceAndPlaysItsEventsOnTime) {
    std::string dir = documents();
    {
        std::ofstream track(dir + "/walk.csv");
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
    auto scenario = Scenario::load(dir + "/day.json", &error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_EQ(scenario->eventCount(), 6u);
    EXPECT_EQ(scenario->killEvents(), 1u);
    ASSERT_TRUE(scenario->apply(sim, &error)) << error;
    EXPECT_EQ(sim.settings().seed, 42u);
    EXPECT_EQ(sim.settings().regionHysteresis, 50.0);
    EXPECT_EQ(sim.settings().motion.walkingBelow, 3.0);
    EXPECT_EQ(sim.settings().backgroundFetchTimes, (std::vector<double>{1200, 600}));
    EXPECT_EQ(sim.settings().backgroundFetchInterval, 0.0);
    EXPECT_EQ(sim.settings().locationPromptAnswer, AuthorizationStatus::Denied);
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
    EXPECT_FALSE(sim.processRunning());
    runUntil(301);
    EXPECT_TRUE(sim.processRunning());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].reason, LaunchOptions::Reason::User);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
    runUntil(420);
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
    for (const Case& c : {
             Case{"{", "scenario: not JSON"},
             Case{"[]", "expected a JSON object"},
             Case{R"({"seed": -1})", "\"seed\": expected a whole number"},
             Case{R"({"authorization": "sometimes"})",
                  "\"authorization\": expected an authorisation status"},
             Case{R"({"settings": {"regionHysterisis": 1}})",
                  "\"settings.regionHysterisis\": unknown setting"},
             Case{R"({"settings": {"regionDwell": "long"}})",
                  "\"settings.regionDwell\": expected a number"},
             Case{R"({"events": [{"appState": "background"}]})",
                  "\"events[0]\": expected an object with \"at\""},
             Case{R"({"events": [{"at": -5, "kill": true}]})",
                  "\"events[0].at\": expected seconds"},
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
                  "\"backgroundFetch.interval\": expected more than 0"},
             Case{R"({"backgroundFetch": {"interval": 60, "at": [1]}})",
                  "\"backgroundFetch\": expected {\"interval\": seconds} or {\"at\": [times]}"},
             Case{R"({"backgroundFetch": true})", "\"backgroundFetch\": expected"},
             Case{R"({"backgroundFetch": {"at": 5}})",
                  "\"backgroundFetch.at\": expected a list of times"},
             Case{R"({"backgroundFetch": {"at": [5, "5 min"]}})",
                  "\"backgroundFetch.at[1]\": expected seconds"},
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
        EXPECT_FALSE(Scenario::parse(c.text, &error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // An interval replaces the times a setting held.
    std::string why;
    auto fetching = Scenario::parse(R"({"backgroundFetch": {"interval": "0:30:00"}})", &why);
    ASSERT_TRUE(fetching) << why;
    sim.settings().backgroundFetchTimes = {60};
    fetching->applySettings(sim);
    EXPECT_EQ(sim.settings().backgroundFetchInterval, 1800.0);
    EXPECT_TRUE(sim.settings().backgroundFetchTimes.empty());
    // A track that cannot be read fails the whole scenario and applies nothing.
    std::string error;
    auto scenario = Scenario::parse(R"({"seed": 9, "track": "/nonexistent.gpx"})", &error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_FALSE(scenario->apply(sim, &error));
    EXPECT_EQ(error, "/nonexistent.gpx: cannot be opened");
    EXPECT_EQ(sim.settings().seed, 1u);

    // Only a regular file of bounded size is read as a scenario: a device, a pipe nobody writes
    // to and an endless file are refused at once.
    const std::string pipe = Files::documentsDirectory() + "/scenario.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string huge = Files::documentsDirectory() + "/huge.json";
    ASSERT_TRUE(Files::writeWhole(huge, "{}"));
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kScenarioFileSizeLimit) + 1), 0);
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/zero", "/dev/zero: not a regular file (a character device)"},
        {pipe, "scenario.pipe: not a regular file (a named pipe)"},
        {huge, "huge.json: larger than 16 MB, the most a scenario may hold"},
    };
    for (const auto& [path, says] : refused) {
        EXPECT_FALSE(Scenario::load(path, &error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
}

TEST_F(ScenarioTest, ScriptedFixesAndFailuresReachRunningManagers) {
    std::string error;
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
    scenario->scheduleEvents(sim, start, {0}, [&](std::size_t i) {
        sim.logEvent("ran " + std::to_string(i) + " at " + std::to_string(since(Clock::now())));
    });
    runFor(10);

    EXPECT_EQ(sim.settings().regionHysteresis, 70.0);
    EXPECT_EQ(Application::shared().device().batteryLevel, 0.1f);  // neither 0.9 nor 0.5
    EXPECT_FALSE(sim.locationServicesEnabled());
    EXPECT_EQ(sim.environmentAt(start + seconds(45)), Environment::parse("cell"));
    std::vector<std::string> ran;
    for (const auto& line : sim.eventLog()) {
        if (line.find(" ran ") != std::string::npos) {
            ran.push_back(line.substr(line.find(" ran ") + 1));
        }
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"ran 1 at 0.000000", "ran 2 at 5.000000"}));
}
