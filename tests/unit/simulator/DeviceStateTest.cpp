// The device's state saved when the app's process dies and restored in a new process: the device
// goes on exactly as it would have in one process.
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "SimulatorTestSupport.h"
#include "platform/files/Files.h"

using namespace quorvel::platform;
using nlohmann::json;
using quorvel::test::ImmediateRegionsTest;
using quorvel::test::RecordingDelegate;
using quorvel::test::runInChild;
using quorvel::test::TrackBuilder;

namespace {

// Each test runs several child processes through runInChild, and each child writes its JSON
// outcome under documents() for the parent to compare. prepare() fixes the seed and both
// authorizations, so every child begins from the same device.
class DeviceStateTest : public ImmediateRegionsTest {
protected:
    // The base preparation runs first, and these settings are applied on top of it.
    void prepare() override {
        ImmediateRegionsTest::prepare();
        sim.settings().seed = 11;
        sim.settings().authorization = AuthorizationStatus::AuthorizedAlways;
        sim.settings().motionAuthorization = MotionAuthorizationStatus::Authorized;
    }
    /// A minute at home, then 1.5 km east at 5 m/s, then a stay.
    Track journey() const { return TrackBuilder(home).stay(60).move(90, 5, 300).stay(300).build(); }
    // Files go under documents() because this is the one place all the child processes and the
    // parent share.
    std::string file(const std::string& name) const { return documents() + "/" + name; }

    /// The relaunched app of both runs: a manager that listens to significant changes.
    void relaunchedAppListens() {
        // Both runs install the same launch handler before the relaunch happens. A relaunch then
        // creates the same manager and writes the same log line whether it comes in the process
        // that was killed or in a restored one.
        sim.setLaunchHandler([this](const LaunchOptions& options) {
            relaunched_ = std::make_unique<LocationManager>();
            relaunched_->setDelegate(&heard_);
            relaunched_->startMonitoringSignificantLocationChanges();
            sim.logEvent("test: launched by " + options.cause);
        });
    }
    /// The app answers background fetches (each one logged), as set up at every launch.
    void answersFetches() {
        auto& app = Application::shared();
        app.setMinimumBackgroundFetchInterval(0);
        // Each fetch is logged and completes at once with NoData, so the wakes in the log can be
        // counted and compared.
        app.setBackgroundFetchHandler([this](const BackgroundFetchCompletion& done) {
            sim.logEvent("test: fetch");
            done(BackgroundFetchResult::NoData);
        });
    }
    /// Writes what the rest of the run shows, for the comparison.
    void writeOutcome(const std::string& name) {
        // Each call becomes [seconds since start, kind, description of its last location or ""].
        json calls = json::array();
        for (const auto& call : heard_.calls) {
            calls.push_back({since(call.at), call.kind,
                             call.locations.empty() ? "" : call.locations.back().description()});
        }
        json log = json::array();
        for (const auto& line : sim.eventLog()) {
            // Only a restored run writes "device state restored" lines, so they are dropped;
            // otherwise the one-process log and the two-process log could never match.
            if (line.find("device state restored") == std::string::npos) {
                log.push_back(line);
            }
        }
        json outcome = {{"calls", calls}, {"log", log}, {"stats", sim.stats().toJson()}};
        EXPECT_TRUE(Files::writeWhole(file(name), outcome.dump(1))) << name;
    }
    /// The first process: the app monitors a region at home and one 1.2 km away and listens to
    /// significant changes; it is killed at 30.5 s.
    void firstProcess() {
        // The first process reports to first_, which no outcome reads; only heard_, the relaunched
        // app's delegate, is compared.
        app_ = std::make_unique<LocationManager>();
        app_->setDelegate(&first_);
        sim.loadTrack(journey());
        sim.start();
        app_->startMonitoringSignificantLocationChanges();
        app_->startMonitoring(CircularRegion(home, 100, "home"));
        app_->startMonitoring(CircularRegion(east(1200), 100, "away"));
        // The kill is posted as a System task at 30.5 s. The loop then runs until the process has
        // died, with 60 s as the limit.
        loop.postAfter(
            seconds(30.5), [this] { sim.kill(); }, TaskDomain::System);
        loop.runUntil([this] { return !sim.processRunning(); }, seconds(60));
    }

    // app_ lives only in the first process; relaunched_ is created by the launch handler in
    // whichever process the relaunch comes.
    std::unique_ptr<LocationManager> app_;
    std::unique_ptr<LocationManager> relaunched_;
    RecordingDelegate first_;
    RecordingDelegate heard_;
};

// A missing file parses as "null", so a child that wrote nothing makes the comparisons fail
// instead of throwing.
json readJson(const std::string& path) {
    return json::parse(Files::readWhole(path).value_or("null"));
}

}  // namespace

TEST_F(DeviceStateTest, ADeviceRestoredInANewProcessGoesOnAsInOneProcess) {
    // Reference run: one process that is killed at 30.5 s and relaunched, running on to 700 s.
    ASSERT_TRUE(runInChild([&] {
                    relaunchedAppListens();
                    firstProcess();
                    runUntil(700);
                    writeOutcome("one-process.json");
                }).passed());
    // Second child: the same first process up to its kill, after which the device is saved.
    ASSERT_TRUE(runInChild([&] {
                    firstProcess();
                    std::string error;
                    EXPECT_TRUE(sim.writeDeviceState(file("device.json"), &error)) << error;
                }).passed());
    // Third child: the track is loaded at the default start time so the restored clock lines up.
    // After restoring, the clock reads 30.5 s, the process is dead, both regions are monitored and
    // the significant-change service is on.
    ASSERT_TRUE(runInChild([&] {
                    sim.loadTrack(journey(), quorvel::test::defaultStartTime());
                    relaunchedAppListens();
                    std::string error;
                    ASSERT_TRUE(sim.readDeviceState(file("device.json"), &error)) << error;
                    EXPECT_EQ(since(Clock::now()), 30.5);
                    EXPECT_FALSE(sim.processRunning());
                    EXPECT_EQ(sim.monitoredRegions().size(), 2u);
                    EXPECT_TRUE(sim.significantChangeServiceOn());
                    runUntil(700);
                    writeOutcome("two-processes.json");
                }).passed());

    json one = readJson(file("one-process.json"));
    json two = readJson(file("two-processes.json"));
    // The relaunch by the region exit and the later significant changes, all of it identical.
    EXPECT_GE(one["calls"].size(), 2u);
    EXPECT_EQ(one["calls"], two["calls"]);
    EXPECT_EQ(one["stats"], two["stats"]);
    EXPECT_EQ(one["stats"]["app"]["relaunches"], 1);
    EXPECT_EQ(one["log"], two["log"]);
}

TEST_F(DeviceStateTest, BackgroundFetchWakesGoOnInANewProcessAsInOneProcess) {
    // The OS chooses each wake from its own randomness, which the saved device carries over.
    setHostInfoPlist({{"UIBackgroundModes", PlistValue::Array{"location", "fetch"}}});
    // An OS minimum of 10 s with a spread of 60 s gives several fetch wakes before 700 s. Which
    // wakes come depends on the generator state that the saved device carries over.
    sim.settings().backgroundFetchOsMinimum = 10;
    sim.settings().backgroundFetchOsSpread = 60;
    // A relaunched process sets up its fetch handler again, because a new process starts without
    // one.
    auto relaunchedAppFetches = [this] {
        sim.setLaunchHandler([this](const LaunchOptions&) {
            relaunched_ = std::make_unique<LocationManager>();
            relaunched_->setDelegate(&heard_);
            relaunched_->startMonitoringSignificantLocationChanges();
            answersFetches();
        });
    };
    // The app is put in the background before the first process starts, so that fetch wakes can
    // already come before the kill.
    auto firstProcessInTheBackground = [this] {
        answersFetches();
        Application::shared().transitionTo(ApplicationState::Background);
        firstProcess();
    };
    ASSERT_TRUE(runInChild([&] {
                    relaunchedAppFetches();
                    firstProcessInTheBackground();
                    runUntil(700);
                    writeOutcome("one-process.json");
                }).passed());
    ASSERT_TRUE(runInChild([&] {
                    firstProcessInTheBackground();
                    std::string error;
                    EXPECT_TRUE(sim.writeDeviceState(file("device.json"), &error)) << error;
                }).passed());
    ASSERT_TRUE(runInChild([&] {
                    sim.loadTrack(journey(), quorvel::test::defaultStartTime());
                    relaunchedAppFetches();
                    std::string error;
                    ASSERT_TRUE(sim.readDeviceState(file("device.json"), &error)) << error;
                    runUntil(700);
                    writeOutcome("two-processes.json");
                }).passed());

    json one = readJson(file("one-process.json"));
    json two = readJson(file("two-processes.json"));
    int fetches = 0;
    for (const auto& line : one["log"]) {
        fetches += line.get<std::string>().find("test: fetch") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(fetches, 3) << one["log"].dump(1);
    // value() gives 0 when no fetch wake was counted, so the check fails instead of throwing.
    EXPECT_GE(one["stats"]["app"]["wakes"].value("backgroundFetch", 0), 1);
    EXPECT_EQ(one["log"], two["log"]);
    EXPECT_EQ(one["stats"], two["stats"]);
}

TEST_F(DeviceStateTest, TheSavedStateReadsBackWhole) {
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedWhenInUse;
    sim.setBattery(0.25f, BatteryState::Charging);
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    sim.loadTrack(journey());
    sim.start();
    manager.startMonitoring(CircularRegion(east(600), 100, "ahead"));
    manager.startUpdatingLocation();
    runFor(90);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The horizontal accuracy here is NaN, so the restore check below shows that NaN survives the
    // trip through JSON.
    sim.injectFix(Location(home, 0, nan, -1, -1, -1, Clock::now()));
    sim.kill();
    json saved = sim.deviceState();

    EXPECT_TRUE(runInChild([&] {
                    // The simulator and the device are reset first, so every value checked
                    // afterwards can only have come from the restore.
                    sim.reset();
                    Application::shared().device() = Application::Device{};
                    sim.loadTrack(journey(), quorvel::test::defaultStartTime());
                    std::string error;
                    ASSERT_TRUE(sim.restoreDeviceState(saved, &error)) << error;
                    json again = sim.deviceState();
                    // Restoring adds exactly one line to the event log and changes nothing else in
                    // the state.
                    EXPECT_EQ(again["eventLog"].size(), saved["eventLog"].size() + 1);
                    again.erase("eventLog");
                    json expected = saved;
                    expected.erase("eventLog");
                    EXPECT_EQ(again, expected);
                    EXPECT_TRUE(std::isnan(sim.lastLocation()->horizontalAccuracy()));
                    EXPECT_EQ(Application::shared().device().batteryLevel, 0.25f);
                    EXPECT_EQ(Application::shared().state(), ApplicationState::Background);
                }).passed());
}

TEST_F(DeviceStateTest, AStateSavedByAnEarlierBuildIsSavedAgainByteForByte) {
    // Written by the replay host at 7f0e154 (the city day under a scenario, at its kill), with
    // the event log left empty.
    const auto text = Files::readWhole(quorvel::test::testDataPath("device-state-7f0e154.json"));
    ASSERT_TRUE(text);
    std::string error;
    // The stored text has an empty event log, so the line the restore adds is cleared before the
    // comparison.
    ASSERT_TRUE(sim.restoreDeviceState(json::parse(*text), &error)) << error;
    json again = sim.deviceState();
    ASSERT_EQ(again["eventLog"].size(), 1u);  // the restore's own line
    again["eventLog"] = json::array();
    // The state is dumped again compactly, without escaping non-ASCII and replacing invalid UTF-8,
    // and it must match the stored text exactly.
    EXPECT_EQ(again.dump(-1, ' ', false, json::error_handler_t::replace), *text);
}

TEST_F(DeviceStateTest, AStateThatDoesNotReadChangesNothing) {
    LocationManager manager;
    sim.loadTrack(journey());
    sim.start();
    manager.startMonitoring(CircularRegion(home, 100, "home"));
    manager.startUpdatingLocation();
    runFor(10);
    sim.kill();
    const json good = sim.deviceState();
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
        const char* mentions;
    };
    // Each case damages a copy of a good state, and the error must name the part that fails to
    // read.
    const Case cases[] = {
        {"not an object", [](json& s) { s = json::array(); }, "not a saved device state"},
        {"another format", [](json& s) { s["format"] = 2; }, "not a saved device state"},
        {"a key missing", [](json& s) { s.erase("regions"); }, "regions"},
        {"a region without a radius", [](json& s) { s["regions"][0].erase("radius"); }, "radius"},
        {"a damaged generator", [](json& s) { s["random"]["fix"] = "1 2 3"; }, "random"},
        {"a text for a number", [](json& s) { s["lastLocation"]["speed"] = "fast"; }, "fast"},
        {"damaged counters", [](json& s) { s["stats"]["app"].erase("kills"); }, "kills"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json state = good;
        c.damage(state);
        std::string error;
        EXPECT_FALSE(sim.restoreDeviceState(state, &error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // A restore that fails leaves the device exactly as it was.
        EXPECT_EQ(sim.deviceState(), good);
    }
    std::string error;
    // A truncated JSON object must be reported as "not JSON", and a file that does not exist as
    // one that cannot be opened.
    Files::writeWhole(file("broken.json"), "{\"format\": 1,");
    EXPECT_FALSE(sim.readDeviceState(file("broken.json"), &error));
    EXPECT_NE(error.find("not JSON"), std::string::npos) << error;
    EXPECT_FALSE(sim.readDeviceState(file("missing.json"), &error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
    // A device or a pipe given as the saved state is refused at once, not read forever.
    ASSERT_EQ(::mkfifo(file("device.pipe").c_str(), 0600), 0);
    for (const auto& [path, says] :
         {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
          {file("device.pipe"), "a named pipe"}}) {
        EXPECT_FALSE(sim.readDeviceState(path, &error));
        EXPECT_NE(error.find(path + ": not a regular file (" + says + ")"), std::string::npos)
            << error;
    }
    // None of the failed reads changed the device.
    EXPECT_EQ(sim.deviceState(), good);
}
