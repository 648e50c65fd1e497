#include "Launch.h"

#include "ConsentScreenScenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <quorvel/quorvel.h>

#include "ReplayGeofences.h"
#include "platform/http/HttpSession.h"
#include "platform/location/DeviceSimulator.h"
#include "platform/location/Scenario.h"
#include "platform/location/Track.h"
#include "platform/reachability/Reachability.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel::replay {

using nlohmann::json;
using platform::TimePoint;

const char* const kBaseScenario =
    R"({"prompts": {"location": "authorizedAlways", "motion": "authorized"}})";
const char* const kDefaultEvents = R"({"events": [{"at": "0:05:00", "appState": "background"}]})";

namespace {

json timeJson(TimePoint t) {
    return t.time_since_epoch().count();
}

TimePoint timeFrom(const json& j) {
    return TimePoint(platform::Duration(j.get<platform::Duration::rep>()));
}

template <typename T>
json optionalJson(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

template <typename T>
std::optional<T> optionalFrom(const json& j) {
    return j.is_null() ? std::nullopt : std::optional<T>(j.get<T>());
}

}  // namespace

std::string wireTime(TimePoint t) {
    auto f = platform::Clock::utcFields(t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day,
                  f.hour, f.minute, f.second);
    return text;
}

json LaunchSpec::toJson() const {
    return json{{"launch", launch},
                {"trackFile", trackFile},
                {"from", timeJson(from)},
                {"to", timeJson(to)},
                {"scenarioFile", optionalJson(scenarioFile)},
                {"seed", optionalJson(seed)},
                {"bundleDirectory", bundleDirectory},
                {"documentsDirectory", documentsDirectory},
                {"backendUrl", backendUrl},
                {"caFile", optionalJson(caFile)},
                {"deviceStateIn", optionalJson(deviceStateIn)},
                {"deviceStateOut", deviceStateOut},
                {"resultFile", resultFile},
                {"consoleFile", consoleFile},
                {"scenarioDone", scenarioDone},
                {"trackedSoFar", trackedSoFar},
                {"deliveredSoFar", deliveredSoFar},
                {"consentScreen", optionalJson(consentScreen)}};
}

std::optional<LaunchSpec> LaunchSpec::fromJson(const json& j, std::string* error) {
    try {
        LaunchSpec s;
        s.launch = j.at("launch").get<int>();
        s.trackFile = j.at("trackFile").get<std::string>();
        s.from = timeFrom(j.at("from"));
        s.to = timeFrom(j.at("to"));
        s.scenarioFile = optionalFrom<std::string>(j.at("scenarioFile"));
        s.seed = optionalFrom<std::uint64_t>(j.at("seed"));
        s.bundleDirectory = j.at("bundleDirectory").get<std::string>();
        s.documentsDirectory = j.at("documentsDirectory").get<std::string>();
        s.backendUrl = j.at("backendUrl").get<std::string>();
        s.caFile = optionalFrom<std::string>(j.at("caFile"));
        s.deviceStateIn = optionalFrom<std::string>(j.at("deviceStateIn"));
        s.deviceStateOut = j.at("deviceStateOut").get<std::string>();
        s.resultFile = j.at("resultFile").get<std::string>();
        s.consoleFile = j.at("consoleFile").get<std::string>();
        s.scenarioDone = j.at("scenarioDone").get<std::set<std::size_t>>();
        s.trackedSoFar = j.at("trackedSoFar").get<std::uint64_t>();
        s.deliveredSoFar = j.at("deliveredSoFar").get<std::uint64_t>();
        s.consentScreen = optionalFrom<std::string>(j.value("consentScreen", json(nullptr)));
        return s;
    } catch (const json::exception& e) {
        *error = std::string("launch file: ") + e.what();
        return std::nullopt;
    }
}

std::optional<platform::Track> readTrackSlice(const std::string& path,
                                              std::optional<TimePoint> from,
                                              std::optional<TimePoint> to, std::string* error) {
    auto track = platform::readTrackFile(path, error);
    if (!track) {
        return std::nullopt;
    }
    track->setGapLimit(kGapLimitSeconds);
    if (!from && !to) {
        return track;
    }
    platform::Track slice =
        track->between(from.value_or(track->startTime()), to.value_or(track->endTime()));
    if (slice.points().size() < 2) {
        *error = path + ": the chosen part of the track holds fewer than two points";
        return std::nullopt;
    }
    return slice;
}

std::optional<platform::Scenario> prepareDevice(platform::DeviceSimulator& sim,
                                                const platform::Track& track,
                                                const std::optional<std::string>& scenarioFile,
                                                std::optional<std::uint64_t> seed,
                                                std::string* error) {
    platform::Scenario::parse(kBaseScenario, error)->applySettings(sim);
    auto scenario = scenarioFile ? platform::Scenario::load(*scenarioFile, error)
                                 : platform::Scenario::parse(kDefaultEvents, error);
    if (!scenario) {
        return std::nullopt;
    }
    scenario->applySettings(sim);
    if (seed) {
        sim.settings().seed = *seed;
    }
    sim.settings().keepEventLog = false;  // nothing reads it, and it grows with every fix
    sim.loadTrack(track, track.startTime());
    scenario->addEnvironmentRanges(sim, track.startTime());
    return scenario;
}

namespace {

// --- What the host application hears ---------------------------------------------------------

/// Everything this launch's host heard and saw, kept until the result is written.
struct Heard {
    int launch = 1;
    json tracked = json::array();
    json delivered = json::array();
    json activityChanges = json::array();
    std::uint64_t trackedBefore = 0;
    std::uint64_t deliveredBefore = 0;

    static Heard& shared() {
        static Heard* heard = new Heard;
        return *heard;
    }
};

}  // namespace

/// The host's tracking listener: the framework makes one for every position it delivers.
class ReplayTrackingListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        Heard& heard = Heard::shared();
        heard.delivered.push_back(
            {{"time", wireTime(location.time())},
             {"lat", location.latitude()},
             {"lng", location.longitude()},
             {"accuracy", optionalJson(location.accuracy())},
             {"motion", location.motionActivity()},
             {"visitDuration", location.visitDuration()},
             {"confirmedAt",
              wireTime(location.time() + platform::seconds(location.visitDuration()))},
             {"heardAt", wireTime(platform::Clock::now())},
             {"launch", heard.launch}});
    }
};
QV_REGISTER_CLASS(ReplayTrackingListener);

/// The host's activity-change listener, registered for every motion type.
class ReplayActivityDelegate : public QVActivityDelegate {
public:
    void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity> started,
                                      std::shared_ptr<QVMotionActivity> finished) override {
        Heard& heard = Heard::shared();
        heard.activityChanges.push_back(
            {{"started", started ? json(started->type().description()) : json(nullptr)},
             {"startedAt", started ? json(wireTime(started->startTime())) : json(nullptr)},
             {"finished", finished ? json(finished->type().description()) : json(nullptr)},
             {"launch", heard.launch}});
    }
};
QV_REGISTER_CLASS(ReplayActivityDelegate);

namespace {

/// The framework's own line for every fix its trackers accept: the position record's JSON text,
/// " - from: " and the origin tag.
constexpr const char* kTrackedPrefix = "[QV-logLocationsTracker] ";
constexpr const char* kFromMark = " - from: ";
constexpr const char* kDistanceMark = " - distance last: ";

/// Takes the console lines written since the last call: appends them to the launch's console file
/// and keeps the tracked fixes among them.
void collectConsole(std::FILE* consoleFile) {
    auto lines = platform::Console::captured();
    platform::Console::clearCaptured();
    Heard& heard = Heard::shared();
    const std::string prefix = kTrackedPrefix;
    for (const auto& line : lines) {
        std::fputs(line.c_str(), consoleFile);
        std::fputc('\n', consoleFile);
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        auto from = line.find(kFromMark, prefix.size());
        if (from == std::string::npos) {
            continue;
        }
        auto tagStart = from + std::string(kFromMark).size();
        auto tagEnd = line.find(kDistanceMark, tagStart);
        json record = json::parse(line.substr(prefix.size(), from - prefix.size()), nullptr, false);
        auto member = [&record](const char* key) {
            return record.is_object() && record.contains(key) ? record[key] : json(nullptr);
        };
        if (!member("lat").is_number() || !member("lng").is_number()) {
            continue;  // not a position record's text
        }
        heard.tracked.push_back(
            {{"time", member("timestamp")},
             {"lat", member("lat")},
             {"lng", member("lng")},
             {"accuracy", member("accuracy")},
             {"origin", line.substr(tagStart, tagEnd == std::string::npos ? std::string::npos
                                                                          : tagEnd - tagStart)},
             {"launch", heard.launch}});
    }
}

/// The progress line: on a terminal one line rewritten in place, elsewhere a line per hour of
/// simulated time.
class Progress {
public:
    /// `out` is the terminal's standard output (the process's own goes elsewhere).
    Progress(TimePoint start, TimePoint end, int out)
        : start_(start), end_(end), out_(::fdopen(out, "w")), tty_(isatty(out) != 0) {}

    void show(bool last) {
        TimePoint now = platform::Clock::now();
        if (!tty_ && !last && now < nextLine_) {
            return;
        }
        nextLine_ = now + std::chrono::hours(1);
        const Heard& heard = Heard::shared();
        double total = platform::toEpochSeconds(end_) - platform::toEpochSeconds(start_);
        double done = platform::toEpochSeconds(now) - platform::toEpochSeconds(start_);
        int percent = total > 0 ? static_cast<int>(100.0 * std::min(1.0, done / total)) : 100;
        std::string text =
            "replay: " + wireTime(now).substr(0, 16) + "Z (" + std::to_string(percent) +
            "%), launch " + std::to_string(heard.launch) + ", tracked fixes " +
            std::to_string(heard.trackedBefore + heard.tracked.size()) + ", positions delivered " +
            std::to_string(heard.deliveredBefore + heard.delivered.size());
        text = tty_ ? "\r" + text + "   " : text + "\n";
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

private:
    TimePoint start_, end_;
    std::FILE* out_;
    bool tty_;
    TimePoint nextLine_{};
};

/// The host application: what it does when it launches.
class HostApplication {
public:
    explicit HostApplication(const LaunchSpec& spec) : spec_(spec) {}

    void launch(const std::string& cause) {
        launched_ = true;
        cause_ = cause;
        launchedAt_ = platform::Clock::now();
        auto& app = platform::Application::shared();
        // The user's launch passes through inactive into the foreground, as the OS does it; a
        // launch by a location event stays in the background.
        bool foreground = cause == "user" && app.state() == platform::ApplicationState::Active;
        if (foreground) {
            app.setStateSilently(platform::ApplicationState::Inactive);
        }
        quorvel_ = Quorvel::sharedInstance();
        quorvel_->setTrackingListenerWithListener(*platform::classOf<ReplayTrackingListener>());
        quorvel_->registerAllActivityChange(*platform::classOf<ReplayActivityDelegate>());
        if (spec_.launch == 1) {
            // The first launch is the user's onboarding: consent given (directly, or through the
            // consent screen when the replay says so), motion asked for.
            if (spec_.consentScreen) {
                consentScreen_ = answerConsentScreen(*quorvel_, *spec_.consentScreen);
            } else {
                quorvel_->setConsentStatusWithIsGranted(true);
            }
            quorvel_->requestMotionActivityPermission();
            std::string error;
            if (!setScenarioGeofences(*quorvel_, spec_.scenarioFile, &error)) {
                std::cerr << "quorvel-replay: launch: " << error << std::endl;
            }
        }
        // The host keeps tracking on: it switches it on at every launch (the switch is kept).
        quorvel_->enable();
        if (foreground) {
            app.transitionTo(platform::ApplicationState::Active);
        }
    }

    bool launched() const { return launched_; }
    /// What the consent screen did at this launch; null when it was not shown.
    const json& consentScreen() const { return consentScreen_; }

    json launchJson() const {
        if (!launched_) {
            return nullptr;
        }
        return {{"cause", cause_}, {"at", wireTime(launchedAt_)}};
    }

    /// What the facade says at the end of the replay.
    json facadeJson() const {
        if (!quorvel_) {
            return nullptr;
        }
        return {{"trackingActive", quorvel_->isTrackingActive()},
                {"deviceRegistered", quorvel_->getDeviceId().has_value()}};
    }

private:
    const LaunchSpec& spec_;
    std::shared_ptr<Quorvel> quorvel_;
    bool launched_ = false;
    std::string cause_;
    TimePoint launchedAt_{};
    json consentScreen_;
};

int fail(const std::string& text) {
    std::cerr << "quorvel-replay: launch: " << text << std::endl;
    return 1;
}

}  // namespace

int runLaunch(const std::string& launchFile) {
    std::string error;
    auto text = platform::Files::readWhole(launchFile);
    if (!text) {
        return fail(launchFile + ": cannot be read");
    }
    auto spec = LaunchSpec::fromJson(json::parse(*text, nullptr, false), &error);
    if (!spec) {
        return fail(error);
    }
    auto track = readTrackSlice(spec->trackFile, spec->from, spec->to, &error);
    if (!track) {
        return fail(error);
    }
    const TimePoint start = track->startTime();
    const TimePoint end = track->endTime();

    // The framework prints a few texts on the process's standard output; the terminal shows only
    // the progress line.
    int terminal = ::dup(1);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (terminal < 0 || devNull < 0 || ::dup2(devNull, 1) < 0) {
        return fail("cannot set up the standard output");
    }
    ::close(devNull);

    std::FILE* consoleFile = std::fopen(spec->consoleFile.c_str(), "ae");
    if (consoleFile == nullptr) {
        return fail(spec->consoleFile + ": cannot be written: " + std::strerror(errno));
    }

    // The platform, set up as the host does before the framework is first used.
    platform::Console::setCapture(true);
    platform::Console::setMuted(true);
    platform::Clock::useVirtual(start);
    platform::Files::setDocumentsDirectory(spec->documentsDirectory);
    platform::Bundle::main().setPath(spec->bundleDirectory);
    BackendSettings backend;
    backend.operationsApiBase = spec->backendUrl;
    backend.authorizationServerBase = spec->backendUrl;
    backend.publicApiBase = spec->backendUrl;
    backend.crashServiceBase = spec->backendUrl;
    CostantsApi::setBackendSettings(backend);
    platform::HttpConfiguration http;
    http.caFile = spec->caFile;
    platform::HttpSession::shared().setConfiguration(http);
    platform::Reachability::setOverride(true);

    Heard& heard = Heard::shared();
    heard.launch = spec->launch;
    heard.trackedBefore = spec->trackedSoFar;
    heard.deliveredBefore = spec->deliveredSoFar;

    auto& sim = platform::DeviceSimulator::shared();
    auto scenario = prepareDevice(sim, *track, spec->scenarioFile, spec->seed, &error);
    if (!scenario) {
        return fail(error);
    }
    HostApplication host(*spec);
    sim.setLaunchHandler(
        [&host](const platform::LaunchOptions& options) { host.launch(options.cause); });
    std::set<std::size_t> done = spec->scenarioDone;
    auto ran = [&done](std::size_t index) { done.insert(index); };
    if (!spec->deviceStateIn) {
        scenario->applyInitialState(sim);
        sim.start(end);
        scenario->scheduleEvents(sim, start, done, ran);
        host.launch("user");
    } else {
        if (!sim.readDeviceState(*spec->deviceStateIn, &error)) {
            return fail(error);
        }
        scenario->scheduleEvents(sim, start, done, ran);
    }

    // Runs until the app's process dies (the next launch goes on) or the replay ends.
    auto& loop = platform::MainLoop::main();
    auto killed = [&] { return host.launched() && !sim.processRunning(); };
    Progress progress(start, end, terminal);
    while (!killed() && platform::Clock::now() < end) {
        auto left = end - platform::Clock::now();
        loop.runUntil(killed, std::min<platform::Duration>(left, std::chrono::minutes(5)));
        collectConsole(consoleFile);
        progress.show(false);
    }
    if (!killed()) {
        loop.runUntilIdle();  // what is due at the end (transfers in flight complete)
    }
    collectConsole(consoleFile);
    progress.show(true);
    if (std::fclose(consoleFile) != 0) {
        return fail(spec->consoleFile + ": cannot be written: " + std::strerror(errno));
    }

    json result = {{"ended", killed() ? "killed" : "completed"},
                   {"endedAt", wireTime(platform::Clock::now())},
                   {"launch", host.launchJson()},
                   {"scenarioDone", done},
                   {"tracked", heard.tracked},
                   {"delivered", heard.delivered},
                   {"activityChanges", heard.activityChanges},
                   {"geofenceCrossings", takeGeofenceCrossings(heard.launch)},
                   {"facade", killed() ? json(nullptr) : host.facadeJson()},
                   {"simulator", sim.stats().toJson()}};
    if (!killed()) {
        // Positions the uploader still holds at the end: not yet due, so not lost.
        json waiting = json::array();
        for (const auto& position : LocationUploaderEngine::shared().getInternalQueue()) {
            waiting.push_back({{"timestamp", position.getTimestamp().value_or("")},
                               {"lat", position.getLat()},
                               {"lng", position.getLng()}});
        }
        result["uploadQueue"] = waiting;
    }
    if (!host.consentScreen().is_null()) {
        result["consentScreen"] = host.consentScreen();
    }
    if (killed() && !sim.writeDeviceState(spec->deviceStateOut, &error)) {
        return fail(error);
    }
    if (!platform::Files::writeWhole(spec->resultFile,
                                     result.dump(-1, ' ', false, json::error_handler_t::replace))) {
        return fail(spec->resultFile + ": cannot be written");
    }
    return 0;
}

}  // namespace quorvel::replay
