#include "Launch.h"

#include "ConsentScreenScenario.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include <quorvel/quorvel.h>

#include "OutsideText.h"
#include "ReplayBackend.h"
#include "ReplayGeofences.h"
#include "StoreWrites.h"
#include "base/Costants.h"
#include "platform/app/Application.h"
#include "platform/coredata/CoreData.h"
#include "platform/http/HttpSession.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/JsonLimits.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"
#include "platform/simulator/Track.h"
#include "positions/PositionModel.h"
#include "registration/RegisteringProcedure.h"
#include "storage/CoreDataController.h"
#include "storage/ManagedObjects.h"
#include "storage/PersistentManager.h"
#include "tracking/RegionsTracker.h"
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

json LaunchSpec::toJson() const {
    return json{{"launch", launch},
                {"trackFile", exactTextJson(trackFile)},
                {"from", timeJson(from)},
                {"to", timeJson(to)},
                {"preparedTrackFile", exactTextJson(preparedTrackFile)},
                {"scenarioFile", exactTextJson(scenarioFile)},
                {"seed", optionalJson(seed)},
                {"bundleDirectory", exactTextJson(bundleDirectory)},
                {"documentsDirectory", exactTextJson(documentsDirectory)},
                {"backendUrl", exactTextJson(backendUrl)},
                {"deviceStateIn", exactTextJson(deviceStateIn)},
                {"deviceStateOut", exactTextJson(deviceStateOut)},
                {"resultFile", exactTextJson(resultFile)},
                {"consoleFile", exactTextJson(consoleFile)},
                {"scenarioDone", scenarioDone},
                {"hostEndpointUrl", optionalJson(hostEndpointUrl)},
                {"controlFd", controlFd},
                {"backendDone", backendDone},
                {"resumeAt", resumeAt ? timeJson(*resumeAt) : json(nullptr)},
                {"snapshotFile", exactTextJson(snapshotFile)},
                {"journalFile", exactTextJson(journalFile)},
                {"trackedJournalFile", exactTextJson(trackedJournalFile)},
                {"activityJournalFile", exactTextJson(activityJournalFile)},
                {"enrolmentJournalFile", exactTextJson(enrolmentJournalFile)},
                {"consentJournalFile", exactTextJson(consentJournalFile)},
                {"progressJournalFile", exactTextJson(progressJournalFile)},
                {"trackedSoFar", trackedSoFar},
                {"deliveredSoFar", deliveredSoFar},
                {"consentScreen", optionalJson(consentScreen)}};
}

std::optional<LaunchSpec> LaunchSpec::fromJson(const json& j, std::string* error) {
    try {
        LaunchSpec s;
        s.launch = j.at("launch").get<int>();
        s.trackFile = exactTextFrom(j.at("trackFile"));
        s.from = timeFrom(j.at("from"));
        s.to = timeFrom(j.at("to"));
        s.preparedTrackFile = optionalExactTextFrom(j.value("preparedTrackFile", json(nullptr)));
        s.scenarioFile = optionalExactTextFrom(j.at("scenarioFile"));
        s.seed = optionalFrom<std::uint64_t>(j.at("seed"));
        s.bundleDirectory = exactTextFrom(j.at("bundleDirectory"));
        s.documentsDirectory = exactTextFrom(j.at("documentsDirectory"));
        s.backendUrl = exactTextFrom(j.at("backendUrl"));
        s.deviceStateIn = optionalExactTextFrom(j.at("deviceStateIn"));
        s.deviceStateOut = exactTextFrom(j.at("deviceStateOut"));
        s.resultFile = exactTextFrom(j.at("resultFile"));
        s.consoleFile = exactTextFrom(j.at("consoleFile"));
        s.scenarioDone = j.at("scenarioDone").get<std::set<std::size_t>>();
        s.hostEndpointUrl = optionalFrom<std::string>(j.at("hostEndpointUrl"));
        s.controlFd = j.at("controlFd").get<int>();
        s.backendDone = j.at("backendDone").get<std::set<std::size_t>>();
        if (!j.at("resumeAt").is_null()) {
            s.resumeAt = timeFrom(j.at("resumeAt"));
        }
        s.snapshotFile = optionalExactTextFrom(j.at("snapshotFile"));
        s.journalFile = exactTextFrom(j.at("journalFile"));
        s.trackedJournalFile = exactTextFrom(j.at("trackedJournalFile"));
        s.activityJournalFile = exactTextFrom(j.at("activityJournalFile"));
        s.enrolmentJournalFile = exactTextFrom(j.at("enrolmentJournalFile"));
        s.consentJournalFile = exactTextFrom(j.at("consentJournalFile"));
        s.progressJournalFile = exactTextFrom(j.at("progressJournalFile"));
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
                                              std::optional<TimePoint> to, std::string* error,
                                              const std::function<bool()>& stop) {
    auto track = platform::readTrackFile(path, error, platform::kTrackFileSizeLimit, stop);
    if (!track) {
        return std::nullopt;
    }
    track->setGapLimit(kGapLimitSeconds);
    // A slice that holds the whole track is the track itself, not a copy of it.
    if ((!from || *from <= track->startTime()) && (!to || *to >= track->endTime())) {
        return track;
    }
    platform::Track slice =
        track->between(from.value_or(track->startTime()), to.value_or(track->endTime()), stop);
    if (slice.points().size() < 2) {
        *error = path + ": the chosen part of the track holds fewer than two points";
        return std::nullopt;
    }
    return slice;
}

std::optional<platform::Scenario> prepareDevice(platform::DeviceSimulator& sim,
                                                platform::Track&& track,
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
    const TimePoint start = track.startTime();
    sim.loadTrack(std::move(track), start);
    scenario->addEnvironmentRanges(sim, start);
    return scenario;
}

namespace {

// --- What the host application hears ---------------------------------------------------------

/// A list the host hears, kept in a file one JSON line an item as it comes (one write each: what
/// is written outlives a kill of the process), and counted; nothing of it stays in memory.
class Journal {
public:
    /// Opens `path` for appending; false with the system's reason in `error`.
    bool open(const std::string& path, std::string* error) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            *error = path + ": cannot be written: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    void push_back(const json& item) {
        pushLine(item.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }
    /// An item already written as its JSON line, the newline included: a note written every 30 s
    /// of the device's time builds no JSON value for it.
    void pushLine(const std::string& line) {
        ++count_;
        if (fd_ < 0) {
            return;
        }
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::cerr << "quorvel-replay: launch: a journal cannot be written" << std::endl;
        }
    }
    std::size_t size() const { return count_; }

private:
    int fd_ = -1;
    std::size_t count_ = 0;
};

/// Everything this launch's host heard: the tracked fixes, the delivered positions and the
/// activity changes, each in its journal.
struct Heard {
    int launch = 1;
    Journal tracked;
    Journal delivered;
    Journal activityChanges;
    /// The background-fetch wakes the host answered.
    json backgroundFetches = json::array();
    /// Each new device id the host heard in this launch: when, and what kept the app running
    /// then.
    Journal enrolments;
    /// What the consent screen did in this launch, as it went.
    Journal consentScreen;
    /// How far along the track the launch got, and when the device could first hand the app a
    /// fix (LaunchSpec::progressJournalFile).
    Journal progress;
    /// The device id the host knows (empty before the first).
    std::string deviceId;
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
             {"startedEnd",
              started && started->endTime() ? json(wireTime(*started->endTime())) : json(nullptr)},
             {"finished", finished ? json(finished->type().description()) : json(nullptr)},
             {"finishedAt", finished ? json(wireTime(finished->startTime())) : json(nullptr)},
             {"finishedEnd", finished && finished->endTime() ? json(wireTime(*finished->endTime()))
                                                             : json(nullptr)},
             {"heardAt", wireTime(platform::Clock::now())},
             {"launch", heard.launch}});
    }
};
QV_REGISTER_CLASS(ReplayActivityDelegate);

namespace {

/// Takes the console lines written since the last call and appends them to the launch's console
/// file.
void collectConsole(std::FILE* consoleFile) {
    auto lines = platform::Console::captured();
    platform::Console::clearCaptured();
    for (const auto& line : lines) {
        std::fputs(line.c_str(), consoleFile);
        std::fputc('\n', consoleFile);
    }
}

/// Every fix the framework's trackers accept, with its origin, as the device hears of it.
void hearTrackedFix(const platform::Location& fix, const std::string& origin) {
    Heard& heard = Heard::shared();
    heard.tracked.push_back({{"time", wireTime(fix.timestamp())},
                             {"lat", fix.coordinate().latitude},
                             {"lng", fix.coordinate().longitude},
                             {"accuracy", fix.horizontalAccuracy()},
                             {"origin", origin},
                             {"launch", heard.launch}});
}

/// The progress line: on a terminal one line rewritten in place; elsewhere (a log file, a pipe)
/// a line when the launch ends and one per day of simulated time it runs, so that a long replay
/// writes a few lines, not one per step.
class Progress {
public:
    /// `out` is the terminal's standard output (the process's own goes elsewhere).
    Progress(TimePoint start, TimePoint end, int out)
        : start_(start), end_(end), out_(::fdopen(out, "w")), tty_(isatty(out) != 0) {}

    void show(bool last) {
        TimePoint now = platform::Clock::now();
        if (!tty_ && !last) {
            if (!nextLine_) {
                nextLine_ = now + kLineEvery;
            }
            if (now < *nextLine_) {
                return;
            }
            nextLine_ = now + kLineEvery;
        }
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
    static constexpr std::chrono::hours kLineEvery{24};

    TimePoint start_, end_;
    std::FILE* out_;
    bool tty_;
    std::optional<TimePoint> nextLine_;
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
        // The host hears the device id; a device enrolled before this launch answers at once.
        building_ = true;
        quorvel_ = Quorvel::sharedInstance([this](const std::string& id) {
            if (building_) {
                Heard::shared().deviceId = id;
            } else {
                heardDeviceId(id);
            }
        });
        building_ = false;
        // The host answers the OS's background-fetch wakes through the facade, and tells the OS
        // at once that it is done: the framework keeps the app running for what it still does.
        app.setBackgroundFetchHandler([this](const platform::BackgroundFetchCompletion& done) {
            Heard& heard = Heard::shared();
            heard.backgroundFetches.push_back(
                {{"at", wireTime(platform::Clock::now())}, {"launch", heard.launch}});
            quorvel_->backgroundFetch();
            done(platform::BackgroundFetchResult::NewData);
        });
        quorvel_->setTrackingListenerWithListener(*platform::classOf<ReplayTrackingListener>());
        quorvel_->registerAllActivityChange(*platform::classOf<ReplayActivityDelegate>());
        if (!spec_.deviceStateIn) {
            // The first launch is the user's onboarding: consent given (directly, or through the
            // consent screen when the replay says so), motion asked for.
            if (spec_.consentScreen) {
                consentScreen_ =
                    answerConsentScreen(*quorvel_, *spec_.consentScreen, [](const json& screen) {
                        json line = screen;
                        line["completions"] = consentCompletionsHeard();
                        Heard::shared().consentScreen.push_back(line);
                    });
            } else {
                quorvel_->setConsentStatusWithIsGranted(true);
            }
            quorvel_->requestMotionActivityPermission();
            std::string error;
            if (!setScenarioGeofences(*quorvel_, spec_.scenarioFile, &error)) {
                std::cerr << "quorvel-replay: launch: " << shownText(error) << std::endl;
            }
        } else {
            giveKeptConsents();
        }
        if (spec_.hostEndpointUrl) {
            // The host forwards what it hears to its own endpoint; it sets it at every launch.
            quorvel_->setCustomEndpointWithEndpoint(
                CustomEndpointBuilder().setUrl(*spec_.hostEndpointUrl).setEnabled(true).build());
        }
        // The host keeps tracking on: it switches it on at every launch (the switch is kept).
        quorvel_->enable();
        if (foreground) {
            app.transitionTo(platform::ApplicationState::Active);
        }
    }

    /// The facade tells the host the device id once: a device enrolled anew later in the launch
    /// (its credentials refused) is seen by asking the facade whenever an enrolment ends. Cheap
    /// enough to run after every task of the main loop.
    void watchEnrolments() {
        const bool enrolling = RegisteringProcedure::registeringModule;
        if (enrolling || !wasEnrolling_ || !quorvel_) {
            wasEnrolling_ = enrolling;
            return;
        }
        wasEnrolling_ = false;
        if (auto id = quorvel_->getDeviceId()) {
            heardDeviceId(*id);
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

    /// The moment of an enrolment and what kept the app running: the foreground, or the wake of
    /// the suspended app (a background fetch, a location event) it ran on, or the background time
    /// before the app was first suspended.
    static json enrolmentJson() {
        const auto& app = platform::Application::shared();
        json carried;
        if (app.state() != platform::ApplicationState::Background) {
            carried = {{"cause", "foreground"}};
        } else if (const auto& wake = platform::DeviceSimulator::shared().currentWake()) {
            carried = {{"cause", wake->cause}, {"wokenAt", wireTime(wake->at)}};
        } else {
            carried = {{"cause", "background"}};
        }
        return {{"at", wireTime(platform::Clock::now())},
                {"launch", Heard::shared().launch},
                {"carriedBy", carried}};
    }

    /// Keeps a device id the host has not heard before as an enrolment, at this moment.
    static void heardDeviceId(const std::string& id) {
        Heard& heard = Heard::shared();
        if (id != heard.deviceId) {
            heard.deviceId = id;
            heard.enrolments.push_back(enrolmentJson());
        }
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
    /// The host keeps the user's answer, a refusal included: the consent screen's answer, or the
    /// consent it granted without the screen. At a later launch it gives each purpose that answer
    /// again where the framework no longer holds it (its store replaced after damage, or locked
    /// by another process); a purpose the user refused stays refused.
    void giveKeptConsents() {
        ConsentScreenAnswer kept;
        kept.accept = true;
        if (spec_.consentScreen) {
            auto answer = parseConsentScreenAnswer(*spec_.consentScreen);
            if (!answer) {
                return;  // no answer the user gave
            }
            kept = *answer;
        }
        const std::pair<ConsentItem, bool> purposes[] = {
            {ConsentItem::customization, kept.accept || kept.customization},
            {ConsentItem::analisys, kept.accept || kept.analysis}};
        for (const auto& [item, granted] : purposes) {
            if (quorvel_->getPrivacyConsent(item) != granted) {
                quorvel_->setPrivacyConsent(item, granted);
            }
        }
    }

    const LaunchSpec& spec_;
    std::shared_ptr<Quorvel> quorvel_;
    bool launched_ = false;
    bool building_ = false;
    bool wasEnrolling_ = false;
    std::string cause_;
    TimePoint launchedAt_{};
    json consentScreen_;
};

int fail(const std::string& text) {
    std::cerr << "quorvel-replay: launch: " << shownText(text) << std::endl;
    return 1;
}

/// The scenario's backend events as this launch meets them: when a step's time has come, the
/// supervisor (which owns the emulator) is asked to play it, and the launch waits for its answer.
class BackendSchedule {
public:
    BackendSchedule(const LaunchSpec& spec, std::vector<BackendStep> steps, TimePoint start)
        : fd_(spec.controlFd), steps_(std::move(steps)), start_(start), done_(spec.backendDone) {}

    /// Plays every step due by now; false when the supervisor does not answer.
    bool playDue() {
        const TimePoint now = platform::Clock::now();
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (done_.count(i) != 0 || timeOf(i) > now) {
                continue;
            }
            if (fd_ < 0 || !ask(i)) {
                return false;
            }
            done_.insert(i);
        }
        return true;
    }

    /// When the next step not yet played is due, if any.
    std::optional<TimePoint> next() const {
        std::optional<TimePoint> earliest;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (done_.count(i) == 0 && (!earliest || timeOf(i) < *earliest)) {
                earliest = timeOf(i);
            }
        }
        return earliest;
    }

    const std::set<std::size_t>& done() const { return done_; }

private:
    TimePoint timeOf(std::size_t i) const {
        return start_ + std::chrono::duration_cast<platform::Duration>(
                            std::chrono::duration<double>(steps_[i].at));
    }

    bool ask(std::size_t i) {
        const std::string line = std::to_string(i) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        char c = 0;
        while (true) {
            ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            if (c == '\n') {
                return true;
            }
        }
    }

    int fd_;
    std::vector<BackendStep> steps_;
    TimePoint start_;
    std::set<std::size_t> done_;
};

/// A position waiting for upload, as a result lists it: its time, place and the confirmation it
/// carries (its "confirmedAt" as it goes to the backend, null when it has none).
json queuedJson(const PositionModel& position) {
    const json& values = position.getJson();
    const auto confirmed = values.find("confirmedAt");
    return {{"timestamp", position.getTimestamp().value_or("")},
            {"lat", position.getLat()},
            {"lng", position.getLng()},
            {"confirmedAt", confirmed != values.end() ? *confirmed : json(nullptr)}};
}

/// The times of the positions waiting to be forwarded (each stored as its JSON text).
json forwardTimesJson(const std::vector<std::string>& queue) {
    json times = json::array();
    for (const auto& text : queue) {
        json item = json::parse(text, nullptr, false);
        times.push_back(item.is_object() ? item.value("timestamp", json()) : json());
    }
    return times;
}

/// Saves the device as the next launch is to go on with it should this process be killed
/// outright: at `resumeAt`, the furthest this launch may get before it saves again.
bool saveSnapshot(platform::DeviceSimulator& sim, const std::string& path, TimePoint resumeAt) {
    json state = sim.deviceState();
    // How far the launch surely got: what lies between this and `resumeAt` is skipped should the
    // launch be killed outright before it saves again.
    state["savedAt"] = timeJson(platform::Clock::now());
    state["time"] = timeJson(resumeAt);
    state["lastTick"] = timeJson(resumeAt - std::chrono::seconds(1));
    const std::string partial = path + ".partial";
    const std::string text = state.dump();
    return platform::Files::writeWhole(partial, text) &&
           ::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

std::optional<json> readStoreFile(const std::string& documents, std::string* error) {
    const std::string path = storeFilePath(documents);
    sqlite3* db = nullptr;
    auto failed = [&]() -> std::optional<json> {
        *error = path + ": cannot be read: " +
                 (db != nullptr ? sqlite3_errmsg(db) : std::string("no memory"));
        sqlite3_close(db);
        return std::nullopt;
    };
    // Read only: nothing of the file changes, and a missing one is not made. One transaction, so
    // that every value comes from the same state of the file.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::kStoreLockWait);
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, static_cast<int>(wait.count())) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed();
    }
    // The "value" of `key` in `table` (the bytes of a text or of an archive); false when the file
    // does not read.
    auto value = [db](const std::string& table, const std::string& key,
                      std::optional<std::vector<std::uint8_t>>* out) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT value FROM \"" + table + "\" WHERE key = ?1 LIMIT 1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            return false;
        }
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
            const int size = sqlite3_column_bytes(stmt, 0);
            *out = bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + size)
                                    : std::vector<std::uint8_t>();
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    std::optional<std::vector<std::uint8_t>> deviceId, uploads, forwards, patch;
    if (!value(QVStringMO::tableName, Costants::DEVICE_ID, &deviceId) ||
        !value(QVListStringMO::tableName, LocationUploaderEngine::keyPositionQueue, &uploads) ||
        !value(QVListStringMO::tableName, Costants::QUEUE_LOCS_TO_BE_FORWARDED, &forwards) ||
        !value(QVStringMO::tableName, LocationUploaderKey::waitingPatch, &patch)) {
        return failed();
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // A list of texts, archived as the store keeps it (an archive that does not read as one holds
    // none, as the framework reads it).
    auto texts = [](const std::optional<std::vector<std::uint8_t>>& bytes) {
        std::vector<std::string> list;
        auto archived = bytes ? platform::readCbor(*bytes, nullptr) : std::nullopt;
        if (archived && archived->is_array()) {
            for (const auto& text : *archived) {
                if (text.is_string()) {
                    list.push_back(text.get<std::string>());
                }
            }
        }
        return list;
    };
    json uploadQueue = json::array();
    for (const auto& text : texts(uploads)) {
        if (auto position = PositionModel::fromStoredText(text)) {
            uploadQueue.push_back(queuedJson(*position));
        }
    }
    // The confirmation still to be sent, stored as the position's text.
    json waitingPatch = nullptr;
    if (patch) {
        if (auto position =
                PositionModel::fromStoredText(std::string(patch->begin(), patch->end()))) {
            waitingPatch = queuedJson(*position);
        }
    }
    return json{{"deviceEnrolled", deviceId.has_value()},
                {"uploadQueue", uploadQueue},
                {"forwardQueue", forwardTimesJson(texts(forwards))},
                {"waitingPatch", waitingPatch}};
}

int runLaunch(const std::string& launchFile) {
    std::string error;
    std::optional<LaunchSpec> spec;
    std::optional<platform::Track> track;
    if (!readChildStart(launchFile, &spec, &track, &error)) {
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
    if (!countStoreWrites()) {
        return fail("SQLite has no file system to count the store's writes on");
    }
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
    auto backendScript = readScenarioBackend(spec->scenarioFile, &error);
    if (!backendScript) {
        return fail(error);
    }
    // The file system refuses the store's files for the whole launch, as the scenario says.
    for (const auto& f : backendScript->storeFaults) {
        if (f.launch == spec->launch) {
            platform::CoreDataFaults::refuseFiles(
                storeFilePath(spec->documentsDirectory),
                f.fault == "noAccess"         ? platform::FileRefusal::NoAccess
                : f.fault == "readOnlyFolder" ? platform::FileRefusal::ReadOnlyFolder
                                              : platform::FileRefusal::FullDisk);
        }
    }
    platform::HttpConfiguration http;
    if (backendScript->clientTimeout) {
        http.timeout = std::chrono::duration_cast<platform::Duration>(
            std::chrono::duration<double>(*backendScript->clientTimeout));
    }
    platform::HttpSession::shared().setConfiguration(http);
    platform::Reachability::setOverride(true);

    Heard& heard = Heard::shared();
    heard.launch = spec->launch;
    heard.trackedBefore = spec->trackedSoFar;
    heard.deliveredBefore = spec->deliveredSoFar;
    if (!heard.delivered.open(spec->journalFile, &error) ||
        !heard.tracked.open(spec->trackedJournalFile, &error) ||
        !heard.activityChanges.open(spec->activityJournalFile, &error) ||
        !heard.enrolments.open(spec->enrolmentJournalFile, &error) ||
        !heard.consentScreen.open(spec->consentJournalFile, &error) ||
        !heard.progress.open(spec->progressJournalFile, &error)) {
        return fail(error);
    }

    auto& sim = platform::DeviceSimulator::shared();
    sim.setFixUsedObserver(hearTrackedFix);
    auto scenario = prepareDevice(sim, std::move(*track), spec->scenarioFile, spec->seed, &error);
    track.reset();
    if (!scenario) {
        return fail(error);
    }
    // How far the device got and when it could first hand the app a fix the framework takes,
    // noted as the world ticks: what a launch killed outright replayed is known from it. The
    // framework's first fix is the first of 68 m or better its region tracker's start hears: it
    // runs updates at the tracker's accuracy with half its granularity as distance filter.
    // The first tick the device could hand the app such a fix with the "always" permission the
    // framework tracks with is noted once, and so is every change of the readiness. The last tick
    // the app was in the foreground with location services on, where the framework may ask for
    // the location permission, goes with the launch's result.
    std::optional<TimePoint> progressNoted;
    std::optional<platform::DeviceSimulator::FixReadinessState> readinessNoted;
    bool readyWithAlwaysNoted = false;
    std::optional<TimePoint> lastActiveWithServices;
    sim.watchFixReadiness(
        {Costants::MAXIMUM_HORIZONTAL_ACCURACY, RegionsTracker::accuracyLocations,
         Costants::DEFAULT_ACCURACY / 2.0},
        [&heard, &progressNoted, &readinessNoted, &readyWithAlwaysNoted, &lastActiveWithServices,
         &sim](TimePoint t, const platform::DeviceSimulator::FixReadiness& r) {
            if (sim.processRunning() && sim.settings().locationServicesEnabled &&
                platform::Application::shared().state() == platform::ApplicationState::Active) {
                lastActiveWithServices = t;
            }
            if (!readyWithAlwaysNoted &&
                r.now == platform::DeviceSimulator::FixReadinessState::Ready &&
                sim.settings().authorization == platform::AuthorizationStatus::AuthorizedAlways) {
                heard.progress.push_back({{"at", wireTime(t)}, {"readyWithAlways", true}});
                readyWithAlwaysNoted = true;
            }
            if (r.now != readinessNoted) {
                json note = {{"at", wireTime(t)},
                             {"readiness", platform::DeviceSimulator::fixReadinessName(*r.now)}};
                if (r.warmAt) {
                    note["warmAt"] = wireTime(*r.warmAt);
                }
                heard.progress.push_back(note);
                readinessNoted = r.now;
                progressNoted = t;
            } else if (t - *progressNoted >= std::chrono::seconds(kProgressEverySeconds)) {
                heard.progress.pushLine("{\"at\":\"" + wireTime(t) + "\"}\n");
                progressNoted = t;
            }
        });
    HostApplication host(*spec);
    // When the app was last in the foreground in this launch: the framework asks for the location
    // permission only then. Reading a saved device starts the app's process state afresh, its
    // observers with it: the watch is set again after that.
    std::optional<TimePoint> lastActive;
    auto watchForeground = [&lastActive] {
        platform::NotificationCenter::defaultCenter().addObserver(
            platform::kDidBecomeActiveNotification,
            [&lastActive](const platform::Notification&) { lastActive = platform::Clock::now(); });
    };
    watchForeground();
    sim.setLaunchHandler(
        [&host](const platform::LaunchOptions& options) { host.launch(options.cause); });
    std::set<std::size_t> done = spec->scenarioDone;
    auto ran = [&done](std::size_t index) { done.insert(index); };
    BackendSchedule backendSchedule(*spec, backendScript->steps(), start);
    // A step of the run: at most this long, and it ends at the next backend event.
    auto stepEnd = [&] {
        TimePoint until = std::min(end, platform::Clock::now() + std::chrono::minutes(5));
        if (auto next = backendSchedule.next()) {
            until = std::min(until, std::max(*next, platform::Clock::now()));
        }
        return until;
    };
    auto snapshot = [&] {
        return !spec->snapshotFile || saveSnapshot(sim, *spec->snapshotFile, stepEnd());
    };
    if (spec->resumeAt) {
        // The previous launch was killed outright: the device goes on from its last saved state,
        // past anything that launch may have done (the saved device is already at the resume
        // time: see saveSnapshot). What the scenario has happen by then happens first; then the
        // user opens the app again. It comes to the foreground (launched, or out of the background
        // when a location event relaunched it first), where the framework may ask for the location
        // permission and the user answers, and the scenario goes on from there.
        if (!sim.readDeviceState(*spec->deviceStateIn, &error)) {
            return fail(error);
        }
        watchForeground();
        scenario->scheduleEvents(sim, start, done, ran);
        if (!backendSchedule.playDue() || !snapshot()) {
            return fail("the supervisor did not answer, or the device cannot be saved");
        }
        // Posted after the scenario's events that are due: tasks due at one time run in order.
        platform::MainLoop::main().post(
            [&sim] {
                if (!sim.processRunning()) {
                    sim.launch();
                } else {
                    platform::Application::shared().transitionTo(
                        platform::ApplicationState::Active);
                }
            },
            platform::TaskDomain::System);
    } else if (!spec->deviceStateIn) {
        scenario->applyInitialState(sim);
        sim.start(end);
        scenario->scheduleEvents(sim, start, done, ran);
        if (!backendSchedule.playDue() || !snapshot()) {
            return fail("the supervisor did not answer, or the device cannot be saved");
        }
        host.launch("user");
    } else {
        if (!sim.readDeviceState(*spec->deviceStateIn, &error)) {
            return fail(error);
        }
        watchForeground();
        scenario->scheduleEvents(sim, start, done, ran);
    }

    // Runs until the app's process dies (the next launch goes on) or the replay ends.
    auto& loop = platform::MainLoop::main();
    auto killed = [&] {
        host.watchEnrolments();
        return host.launched() && !sim.processRunning();
    };
    Progress progress(start, end, terminal);
    while (!killed() && platform::Clock::now() < end) {
        if (!backendSchedule.playDue() || !snapshot()) {
            return fail("the supervisor did not answer, or the device cannot be saved");
        }
        loop.runUntil(killed, stepEnd() - platform::Clock::now());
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

    if (!killed() &&
        platform::Application::shared().state() == platform::ApplicationState::Active) {
        lastActive = platform::Clock::now();
    }
    json result = {
        {"ended", killed() ? "killed" : "completed"},
        {"endedAt", wireTime(platform::Clock::now())},
        {"launch", host.launchJson()},
        {"scenarioDone", done},
        {"backendDone", backendSchedule.done()},
        {"trackedCount", heard.tracked.size()},
        {"deliveredCount", heard.delivered.size()},
        {"activityChangesCount", heard.activityChanges.size()},
        {"backgroundFetches", std::move(heard.backgroundFetches)},
        {"geofenceCrossings", takeGeofenceCrossings(heard.launch)},
        {"facade", killed() ? json(nullptr) : host.facadeJson()},
        {"simulator", sim.stats().toJson()},
        {"locationAuthorization", platform::toString(sim.settings().authorization)},
        {"lastActiveAt", lastActive ? json(wireTime(*lastActive)) : json(nullptr)},
        {"lastActiveWithServicesAt",
         lastActiveWithServices ? json(wireTime(*lastActiveWithServices)) : json(nullptr)},
        {"storeBytesWritten", storeBytesWritten()}};
    if (host.launched() || spec->deviceStateIn) {
        // Positions the uploader still holds at the end (or at the kill): not yet due, so not
        // lost. When the app did not run in this launch (killed before and never opened again),
        // this is what the framework left in its store.
        json waiting = json::array();
        for (const auto& position : LocationUploaderEngine::shared().getInternalQueue()) {
            waiting.push_back(queuedJson(position));
        }
        result["uploadQueue"] = waiting;
        // What the engines keep between calls: nothing may be left open once everything is idle.
        auto& store = PersistentManager::shared();
        json forwardTimes =
            forwardTimesJson(store.readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED)
                                 .value_or(std::vector<std::string>{}));
        result["stamps"] = {
            {"uploadCallOpen", store.readInt(LocationUploaderEngine::keyIntDateLastSending) != 0},
            {"forwardSendOpen", store.readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS)},
            {"waitingPatch", LocationUploaderEngine::shared().waitingPatchPosition() != nullptr}};
        auto patch = LocationUploaderEngine::shared().waitingPatchPosition();
        result["waitingPatch"] = patch ? json(wireTime(patch->timestamp)) : json(nullptr);
        // The confirmation it carries: the audit finds which launch first held it.
        result["waitingPatchConfirmedAt"] =
            patch ? json(wireTime(patch->confirmAt)) : json(nullptr);
        result["forwardQueue"] = forwardTimes;
        result["enrolling"] = RegisteringProcedure::registeringModule;
        // The store could not be opened when this launch opened it (locked by another process,
        // no access, ...): what the lines above hold is what the launch kept in memory, which
        // goes with it, not what the store file holds.
        if (CoreDataController::shared().keptOff()) {
            result["storeKeptOff"] = CoreDataController::shared().whyKeptOff();
        }
    }
    if (!host.consentScreen().is_null()) {
        result["consentScreen"] = host.consentScreen();
        result["consentScreen"]["completions"] = consentCompletionsHeard();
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
