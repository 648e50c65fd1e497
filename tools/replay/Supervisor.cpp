#include "Supervisor.h"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "Baseline.h"
#include "ConsentScreenScenario.h"
#include "DayReport.h"
#include "FrameworkConsole.h"
#include "Interruption.h"
#include "JsonLines.h"
#include "Launch.h"
#include "MapOutputs.h"
#include "OutsideText.h"
#include "ReplayBackend.h"
#include "ReplayGeofences.h"
#include "Report.h"
#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "base/BackendUrls.h"
#include "base/Costants.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"

extern char** environ;

namespace quorvel::replay {

using nlohmann::json;
using platform::TimePoint;
namespace fs = std::filesystem;

namespace {

/// A failure that ends the replay with a message and an exit status.
struct Failure {
    std::string message;
    int status = 1;
};

/// The host's Info.plist when none is given: a mobile key, the background modes and usage texts a
/// tracking app declares and no pre-popup of the framework's own (nobody is there to tap it). The
/// framework's development switch stays off unless --debug turns it on.
platform::PlistValue::Dictionary defaultInfoPlist() {
    return {{"CFBundleIdentifier", kBuiltInBundleId},
            {"CFBundleExecutable", "ReplayHost"},
            {"CFBundleName", "ReplayHost"},
            {"CFBundleShortVersionString", "1.0"},
            {"CFBundleVersion", "1"},
            {"QVMobileKey", kBuiltInMobileKey},
            {"QVDisablePrePopUp", true},
            {"NSLocationAlwaysUsageDescription", "Records your day for the replay"},
            {"NSLocationWhenInUseUsageDescription", "Records your day for the replay"},
            {"NSLocationAlwaysAndWhenInUseUsageDescription", "Records your day for the replay"},
            {"NSMotionUsageDescription", "Tells walking from driving"},
            {"UIBackgroundModes",
             platform::PlistValue::Array{"location", "fetch", "remote-notification"}}};
}

/// How long the emulator may still handle a launch's connections once the launch has ended (a
/// post it was answering when the launch died, a connection the kernel closes at the kill).
constexpr std::chrono::milliseconds kLaunchConnectionsWait{5000};

/// The most a host's Info.plist may hold.
constexpr std::size_t kInfoPlistSizeLimit = 16u << 20;

platform::PlistValue::Dictionary readInfoPlist(const std::string& path) {
    std::string error;
    auto bytes = platform::Files::readInputFile(path, kInfoPlistSizeLimit, "an Info.plist", &error);
    if (!bytes) {
        throw Failure{error};
    }
    error.clear();
    auto plist = platform::parsePropertyList(*bytes, &error);
    if (!plist || !plist->isDictionary()) {
        throw Failure{path + ": not a property list with a dictionary" +
                      (error.empty() ? std::string() : " (" + error + ")")};
    }
    return *plist->asDictionary();
}

std::string stringIn(const platform::PlistValue::Dictionary& plist, const std::string& key) {
    auto it = plist.find(key);
    return it == plist.end() ? std::string() : it->second.asString().value_or("");
}

TimePoint instantIn(const platform::Track& track, const TrackInstant& instant) {
    if (instant.offsetSeconds) {
        return track.startTime() + platform::seconds(*instant.offsetSeconds);
    }
    return *platform::parseIsoTime(*instant.isoTime);
}

/// The keys the framework needs in the Info.plist to ask for the location permission where nobody
/// taps its own popup, which `plist` lacks: a text to ask "always" with (it asks only with
/// NSLocationAlwaysUsageDescription, or with both NSLocationUsageDescription and
/// NSLocationWhenInUseUsageDescription), and QVDisablePrePopUp on (a Boolean, or a number 1).
std::vector<std::string> lacksForThePermission(const platform::PlistValue::Dictionary& plist) {
    std::vector<std::string> lacks;
    if (plist.count(Costants::NS_ALWAYS_DESCRIPTION) == 0 &&
        (plist.count(Costants::NS_MINOR_DESCRIPTION) == 0 ||
         plist.count(Costants::NS_IN_USE_DESCRIPTION) == 0)) {
        lacks.push_back(Costants::NS_ALWAYS_DESCRIPTION);
    }
    auto prePopUp = plist.find(Costants::DISABLE_PRE_POPUP);
    if (prePopUp == plist.end() ||
        !(prePopUp->second.asBoolean() == true || prePopUp->second.asNumber() == 1.0)) {
        lacks.push_back(Costants::DISABLE_PRE_POPUP);
    }
    return lacks;
}

/// A new folder under the current one, named after the track, made at once: the first name
/// that nothing holds yet ("replay-out-STEM", then "-2", "-3", ...), each tried by making it, so
/// that a replay started beside this one takes the next name.
fs::path claimDefaultOutputFolder(const std::string& track) {
    std::string stem = fs::path(track).stem().string();
    fs::path base = fs::current_path() / ("replay-out-" + stem);
    for (int n = 1;; ++n) {
        const fs::path candidate =
            n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            return candidate;
        }
        if (errno != EEXIST) {
            throw Failure{candidate.string() +
                          ": cannot make the output folder: " + std::strerror(errno)};
        }
    }
}

/// Checks that something listens at the URL's host and port (a TCP connection within 5 s).
void checkReachable(const std::string& url) {
    // The command line took only a base the framework takes (ReplayOptions.cpp).
    std::string refusal;
    const auto address = readBackendBase(url, &refusal);
    if (!address) {
        throw Failure{"--backend: \"" + url + "\" is refused: " + refusal, 2};
    }
    const std::string& host = address->host;
    const std::string port = std::to_string(address->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        throw Failure{"cannot reach the backend at " + url + ": " + ::gai_strerror(rc)};
    }
    std::string why = "no address";
    bool connected = false;
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&p, 1, 5000) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                connected = true;
            } else {
                why = error != 0 ? std::strerror(error) : "no answer within 5 s";
            }
        } else {
            why = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (!connected) {
        throw Failure{"cannot reach the backend at " + url + ": " + why};
    }
}

/// What the user is told once a signal asked the replay to stop (Interruption.h); nothing before.
std::optional<std::string> stopMessage() {
    const int signal = interruption::requested();
    if (signal == 0) {
        return std::nullopt;
    }
    const char* name = signal == SIGINT    ? "SIGINT"
                       : signal == SIGTERM ? "SIGTERM"
                       : signal == SIGHUP  ? "SIGHUP"
                                           : "SIGQUIT";
    return std::string("stopped by ") + name +
           ": the replay's temporary folders are removed and no output is written";
}

/// Ends the replay as a failure once a signal asked it to stop.
void stopWhenAsked() {
    if (auto message = stopMessage()) {
        throw Failure{*message};
    }
}

/// Whether a signal asked the replay to stop: for the long pieces of work that ask it as they go
/// (reading the track, writing it for the launches, the passes over its points afterwards), so
/// that a stop acts at once however long the track.
bool stopAsked() {
    return interruption::requested() != 0;
}

/// The latest time of the track that the journals of a launch killed outright show it reached:
/// the fixes its trackers took, the positions and activity changes its host heard and the
/// enrolments it heard, each journalled as it came, so no later than the kill.
std::optional<TimePoint> lastJournalled(const LaunchLists& heard) {
    std::optional<TimePoint> last;
    auto reached = [&last](const JsonLines& journal, const char* key) {
        for (const auto& line : journal) {
            const json at = line.is_object() ? line.value(key, json()) : json();
            const auto time =
                at.is_string() ? platform::parseIsoTime(at.get<std::string>()) : std::nullopt;
            if (time && (!last || *time > *last)) {
                last = time;
            }
        }
    };
    reached(heard.tracked, "time");
    reached(heard.delivered, "heardAt");
    reached(heard.activityChanges, "heardAt");
    reached(heard.enrolments, "at");
    return last;
}

/// Reads a launch's notes of progress (LaunchSpec::progressJournalFile), each line once: each
/// change of the device's readiness to hand the app a fix goes to `changes`, and the seconds the
/// device spent in each state, up to the latest time noted or `end` when later, to `seconds`, and
/// the first tick it could with the "always" permission, when earlier, to `readyWithAlways`;
/// answers the latest time noted. A line that does not read (a write cut short by a kill) is left
/// out; nothing for a missing file.
std::optional<TimePoint> readProgress(const std::string& path, std::optional<TimePoint> end,
                                      std::vector<ReadinessChange>* changes,
                                      std::map<std::string, double>* seconds,
                                      std::optional<TimePoint>* readyWithAlways) {
    const std::size_t first = changes->size();
    std::optional<TimePoint> last;
    auto reached = [&last](TimePoint time) { last = last ? std::max(*last, time) : time; };
    std::ifstream in(path);
    // Most notes only say how far the launch got ({"at": T}, every 30 s of the device's time, in
    // the order of its time): of those only the last one's time is read.
    constexpr std::string_view plainStart = "{\"at\":\"";
    constexpr std::string_view plainEnd = "\"}";
    std::string lastPlain;
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = line;
        if (text.size() > plainStart.size() + plainEnd.size() && text.starts_with(plainStart) &&
            text.ends_with(plainEnd) &&
            text.find_first_of("\"\\", plainStart.size()) == text.size() - plainEnd.size()) {
            lastPlain.swap(line);
            continue;
        }
        const json note = json::parse(line, nullptr, false);
        const json at = note.is_object() ? note.value("at", json()) : json();
        const auto time =
            at.is_string() ? platform::parseIsoTime(at.get<std::string>()) : std::nullopt;
        if (!time) {
            continue;
        }
        reached(*time);
        if (note.value("readyWithAlways", false) &&
            (!*readyWithAlways || *time < **readyWithAlways)) {
            *readyWithAlways = *time;
        }
        const json readiness = note.value("readiness", json());
        if (readiness.is_string()) {
            const json warm = note.value("warmAt", json());
            changes->push_back({*time, readiness.get<std::string>(),
                                warm.is_string() ? platform::parseIsoTime(warm.get<std::string>())
                                                 : std::nullopt});
        }
    }
    if (!lastPlain.empty()) {
        const std::size_t length = lastPlain.size() - plainStart.size() - plainEnd.size();
        if (const auto time = platform::parseIsoTime(lastPlain.substr(plainStart.size(), length))) {
            reached(*time);
        }
    }
    if (last && end && *end > *last) {
        last = end;
    }
    for (std::size_t i = first; i < changes->size(); ++i) {
        const TimePoint until = i + 1 < changes->size() ? (*changes)[i + 1].at : *last;
        (*seconds)[(*changes)[i].readiness] +=
            platform::toEpochSeconds(until) - platform::toEpochSeconds((*changes)[i].at);
    }
    return last;
}

/// How a launch process ended.
struct LaunchExit {
    int status = 0;
    /// The supervisor killed it outright (SIGKILL) at its scripted wall-clock point, or it killed
    /// itself at its scripted hand-off.
    bool hardKilled = false;
    /// The CPU time (user and system) of the whole process, its start and end included.
    double cpuSeconds = 0;
};

/// The supervisor's end of a launch's control channel: a line with a step's index asks for that
/// backend step; the answer is a line once it is played.
void serveControl(int fd, const std::function<void(std::size_t)>& play, bool* open) {
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;  // nothing more for now
        }
        if (n == 0) {
            *open = false;
            return;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        play(static_cast<std::size_t>(std::stoul(line)));
        line.clear();
        ::send(fd, "\n", 1, MSG_NOSIGNAL);
    }
}

/// Runs one launch as a child process of this very program; answers how it ended. `control` is
/// the channel's pair (the child keeps the second one); a launch not ended after `hardKillAfter`
/// is killed outright; with `killAfter` ("KIND:N") the launch kills itself right after its Nth
/// hand-off of that kind. `meanwhile` runs about every half second while the launch runs.
LaunchExit spawnLaunch(const std::string& launchFile, const int control[2],
                       const std::function<void(std::size_t)>& play,
                       std::optional<std::chrono::milliseconds> hardKillAfter,
                       const std::optional<std::string>& killAfter,
                       const std::optional<std::string>& trustFile,
                       const std::function<void()>& meanwhile) {
    std::cout << std::flush;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--launch", launchFile};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // This environment, with SSL_CERT_FILE naming `trustFile` when one is given, and the kill
    // window only where the scenario places one.
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string_view variable(*v);
        if ((!trustFile || variable.rfind("SSL_CERT_FILE=", 0) != 0) &&
            variable.rfind("QUORVEL_KILL_AFTER=", 0) != 0) {
            variables.emplace_back(*v);
        }
    }
    if (trustFile) {
        variables.push_back("SSL_CERT_FILE=" + *trustFile);
    }
    if (killAfter) {
        variables.push_back("QUORVEL_KILL_AFTER=" + *killAfter);
    }
    std::vector<char*> envp;
    for (auto& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    int rc = interruption::spawn(&pid, self.c_str(), argv.data(), envp.data());
    ::close(control[1]);
    if (rc != 0) {
        ::close(control[0]);
        stopWhenAsked();
        throw Failure{"cannot start a launch process: " + std::string(std::strerror(rc))};
    }
    LaunchExit exit;
    bool open = true;
    constexpr int kMeanwhileMs = 500;
    while (open) {
        int timeout = kMeanwhileMs;
        bool killDue = false;
        if (hardKillAfter && !exit.hardKilled) {
            auto left = *hardKillAfter - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started);
            const auto ms = std::max<std::chrono::milliseconds::rep>(0, left.count());
            killDue = ms <= kMeanwhileMs;
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, kMeanwhileMs));
        }
        pollfd p{control[0], POLLIN, 0};
        int ready = ::poll(&p, 1, timeout);
        if (ready == 0 && killDue) {
            ::kill(pid, SIGKILL);
            exit.hardKilled = true;
            continue;
        }
        if (ready == 0) {
            meanwhile();
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            serveControl(control[0], play, &open);
        }
    }
    ::close(control[0]);
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            interruption::ended(pid);
            throw Failure{"lost the launch process: " + std::string(std::strerror(errno))};
        }
    }
    interruption::ended(pid, status);
    auto seconds = [](const struct timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    exit.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (WIFEXITED(status)) {
        exit.status = WEXITSTATUS(status);
    } else {
        exit.status = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    exit.hardKilled =
        (exit.hardKilled || killAfter) && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return exit;
}

/// Whether the request met an injected refusal: a client error the app must not send again (not
/// 401, 403, 408 or 429).
bool refusal(const emulator::ReceivedRequest& r) {
    const int s = r.faultStatus;
    return r.fault == "status" && s >= 400 && s < 500 && s != 401 && s != 403 && s != 408 &&
           s != 429;
}

/// Whether a forward to the host's endpoint met an injected refusal the forwarder gives its batch
/// up on: a client error, at once, or a 401 or 403 once the endpoint has refused for an hour (not
/// 408 or 429, after which it tries again).
bool endpointRefusal(const emulator::ReceivedRequest& r) {
    const int s = r.faultStatus;
    return r.fault == "status" && s >= 400 && s < 500 && s != 408 && s != 429;
}

/// What the emulator received, read as it comes (the emulator keeps nothing of it once read, so
/// that memory does not grow with the span), without anything it made up (device ids, secrets,
/// tokens).
class BackendDigest {
public:
    BackendDigest() {
        const std::string device = "[^/]+";
        const std::string modules = emulator::BackendContract::kModulesPath;
        const std::pair<const char*, std::pair<const char*, std::string>> kinds[] = {
            {"tokenRequests", {"POST", emulator::BackendEmulator::kTokenPath}},
            {"clientAppLookups", {"GET", emulator::BackendContract::kClientAppPath}},
            {"registrations", {"POST", modules}},
            {"modulePatches", {"PATCH", modules + "/" + device}},
            {"positionPosts", {"POST", modules + "/" + device + "/positions"}},
            {"confirmationPatches", {"PATCH", modules + "/" + device + "/positions/" + device}},
            {"activityPosts", {"POST", modules + "/" + device + "/motion-activities"}},
            {"consentAnalytics", {"POST", emulator::BackendContract::kConsentAnalyticsPath}},
            {"crashReports", {"POST", "/api/2/apps/[^/]+/crashes/upload"}},
            {"hostEndpointPosts", {"POST", emulator::BackendContract::kHostEndpointPath}},
        };
        for (const auto& [name, route] : kinds) {
            kinds_.push_back({name, route.first, std::regex(route.second), 0});
        }
    }

    /// Reads the requests the emulator recorded since the last call.
    void take(emulator::BackendEmulator& emulator) {
        for (const auto& r : emulator.takeRequests()) {
            read(r);
        }
    }

    /// How many requests the emulator received so far (the sequence number of the last).
    std::uint64_t received() const { return received_; }
    /// Each position post: {"fault", "refused", "sequence", "timestamps", "confirmations" (the
    /// "confirmedAt" of each item)}.
    const JsonLines& positionPosts() const { return posts_; }

    /// {"requests" (counts by kind), "registrationSequences", "devices", "activities" (how many
    /// motion activities it stored), "activitiesByType", "forwarded", "forwardsRefused" (the times
    /// of the positions whose last forward the endpoint refused), "refusedConfirmations",
    /// "confirmationPatches" (each confirmation patch of a stored position: {"sequence",
    /// "timestamp", "confirmedAt"}), "bytes"}; the positions it stored (their device, times, place,
    /// accuracy, altitude, speed, course and motion type) go to the file `positionsFile`, one a
    /// line.
    json result(const emulator::BackendContract& contract, const fs::path& positionsFile) const {
        std::ofstream positions(positionsFile, std::ios::binary | std::ios::trunc);
        json requests = json::object();
        std::uint64_t classified = 0;
        for (const auto& kind : kinds_) {
            requests[kind.name] = kind.count;
            classified += kind.count;
        }
        requests["other"] = received_ - classified;
        std::uint64_t activities = 0;
        std::map<std::string, std::uint64_t> activitiesByType;
        auto devices = contract.deviceIds();
        // The confirmations the backend refused (the app rightly gives those up).
        json refusedConfirmations = json::array();
        // The times of the stored positions, by their device and id (in the order stored: an id
        // can be stored again), for the patches and the refused ones.
        std::map<std::pair<std::string, std::string>, std::vector<json>> timesOf;
        const bool patched = !patches_.empty() || !refusedPatches_.empty();
        for (const auto& id : devices) {
            contract.forEachItem(
                id,
                [&](const json& position) {
                    if (patched && position.value("id", json()).is_string()) {
                        timesOf[{id, position["id"].get<std::string>()}].push_back(
                            position.value("timestamp", json()));
                    }
                    // What the report and the pictures read of a stored position.
                    json p = {{"device", id}};
                    for (const char* key :
                         {"timestamp", "lat", "lng", "confirmedAt", "motionActivity", "accuracy",
                          "altitude", "speed", "course"}) {
                        if (position.contains(key)) {
                            p[key] = position[key];
                        }
                    }
                    positions << p.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
                },
                [&](const json& activity) {
                    ++activities;
                    const json& type = activity.contains("type") ? activity["type"] : json(nullptr);
                    ++activitiesByType[type.is_string() ? type.get<std::string>() : "unknown"];
                });
        }
        positions.close();
        if (!positions) {
            throw Failure{positionsFile.string() + ": cannot be written"};
        }
        json forwarded = json::array();
        for (const auto& batch : contract.forwardedBatches()) {
            for (const auto& item : batch.items) {
                forwarded.push_back(item);
            }
        }
        json forwardsRefused = json::array();
        for (const auto& [text, last] : lastForwardRefused_) {
            if (last.second) {
                forwardsRefused.push_back(last.first);
            }
        }
        // The requests of the enrolment since the last one that succeeded (token requests,
        // client-app lookups, registrations) and how the backend answered them: a device that
        // did not enrol shows whether the backend refused or did not answer.
        std::uint64_t enrolmentRequests = 0;
        json enrolmentAnswers = json::object();
        for (const auto& [sequence, status] : enrolmentSteps_) {
            if (sequence <= lastEnrolled_) {
                continue;
            }
            ++enrolmentRequests;
            const std::string answer = status == 0 ? "no answer" : std::to_string(status);
            enrolmentAnswers[answer] = enrolmentAnswers.value(answer, 0) + 1;
        }
        for (const auto& refused : refusedPatches_) {
            const auto found = timesOf.find(refused);
            if (found == timesOf.end()) {
                continue;
            }
            for (const json& time : found->second) {
                refusedConfirmations.push_back(time);
            }
        }
        json confirmationPatches = json::array();
        for (const auto& patch : patches_) {
            const auto found = timesOf.find({patch.device, patch.id});
            if (found != timesOf.end()) {
                confirmationPatches.push_back({{"sequence", patch.sequence},
                                               {"timestamp", found->second.back()},
                                               {"confirmedAt", patch.confirmedAt}});
            }
        }
        return {{"requests", requests},
                {"registrationSequences", registrations_},
                {"confirmationPatches", confirmationPatches},
                {"enrolment", {{"requests", enrolmentRequests}, {"answers", enrolmentAnswers}}},
                {"devices", devices.size()},
                {"activities", activities},
                {"activitiesByType", activitiesByType},
                {"forwarded", forwarded},
                {"forwardsRefused", forwardsRefused},
                {"refusedConfirmations", refusedConfirmations},
                {"bytes", bytes_}};
    }

private:
    struct Kind {
        std::string name;
        std::string method;
        std::regex path;
        std::uint64_t count;
    };

    void read(const emulator::ReceivedRequest& r) {
        received_ = std::max(received_, r.sequence);
        // What the framework sent the backend (bodies and uploaded files), the host endpoint
        // apart.
        if (r.path != emulator::BackendContract::kHostEndpointPath) {
            bytes_ += r.body.size();
            for (const auto& f : r.files) {
                bytes_ += f.content.size();
            }
        }
        for (auto& kind : kinds_) {
            if (r.method != kind.method || !std::regex_match(r.path, kind.path)) {
                continue;
            }
            ++kind.count;
            if (kind.name == "positionPosts") {
                // Each position post with the fault it met: a post whose answer came too late
                // was still stored, and the framework may rightly send its positions again.
                json times = json::array();
                json confirmations = json::array();
                json body = r.json();
                if (body.is_object() && body.contains("items") && body["items"].is_array()) {
                    for (const auto& item : body["items"]) {
                        times.push_back(item.is_object() ? item.value("timestamp", json())
                                                         : json());
                        confirmations.push_back(item.is_object() ? item.value("confirmedAt", json())
                                                                 : json());
                    }
                }
                posts_.push_back({{"fault", r.fault},
                                  {"refused", refusal(r)},
                                  {"sequence", r.sequence},
                                  {"timestamps", times},
                                  {"confirmations", confirmations}});
            } else if (kind.name == "hostEndpointPosts") {
                // Whether the last forward of each position met a refusal: one that did and never
                // reached the endpoint was given up on as the forwarder documents, unless it is
                // still queued at the end.
                const bool refused = endpointRefusal(r);
                const json body = r.json();
                if (body.is_object() && body.contains("items") && body["items"].is_array()) {
                    for (const auto& item : body["items"]) {
                        const json location =
                            item.is_object() ? item.value("location", json()) : json();
                        const json time =
                            location.is_object() ? location.value("time", json()) : json();
                        if (!time.is_null()) {
                            lastForwardRefused_[time.dump()] = {time, refused};
                        }
                    }
                }
            } else if (kind.name == "confirmationPatches") {
                if (refusal(r) && r.captures.size() >= 2) {
                    refusedPatches_.emplace_back(r.captures[0], r.captures[1]);
                }
                // Which launch sent it: the audit finds which launch first held a confirmation.
                const json body = r.json();
                if (r.captures.size() >= 2 && body.is_object()) {
                    patches_.push_back({r.sequence, r.captures[0], r.captures[1],
                                        body.value("confirmedAt", json())});
                }
            } else if (kind.name == "registrations") {
                registrations_.push_back(r.sequence);
                if (r.answeredStatus >= 200 && r.answeredStatus < 300) {
                    lastEnrolled_ = std::max(lastEnrolled_, r.sequence);
                    std::erase_if(enrolmentSteps_,
                                  [this](const auto& step) { return step.first <= lastEnrolled_; });
                }
            }
            if (kind.name == "tokenRequests" || kind.name == "clientAppLookups" ||
                kind.name == "registrations") {
                if (r.sequence > lastEnrolled_) {
                    enrolmentSteps_.emplace_back(r.sequence, r.answeredStatus);
                }
            }
        }
    }

    std::vector<Kind> kinds_;
    std::uint64_t received_ = 0;
    std::uint64_t bytes_ = 0;
    JsonLines posts_;
    json registrations_ = json::array();
    std::vector<std::pair<std::string, std::string>> refusedPatches_;
    /// Each position forwarded to the host's endpoint (by its time's text): its time, and
    /// whether its last forward was refused.
    std::map<std::string, std::pair<json, bool>> lastForwardRefused_;
    /// Each confirmation patch: its sequence number, the device and position it names, and the
    /// confirmation it carried.
    struct Patch {
        std::uint64_t sequence;
        std::string device;
        std::string id;
        json confirmedAt;
    };
    std::vector<Patch> patches_;
    /// The last enrolment the backend accepted, and the enrolment's requests since (their
    /// sequence numbers and the status they were answered with, 0 for none).
    std::uint64_t lastEnrolled_ = 0;
    std::vector<std::pair<std::uint64_t, int>> enrolmentSteps_;
};

/// Writes `size` bytes to `fd`; the system's reason on failure.
std::optional<std::string> writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::string(std::strerror(n < 0 ? errno : EIO));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

/// An output file: its text, or the file to copy it from, or what writes it piece by piece.
struct Output {
    std::string name;
    std::string text;
    std::optional<fs::path> copyOf;
    std::function<void(const std::function<void(const std::string&)>& write)> pieces = nullptr;
};

/// Writes one output under a temporary name in `folder`; answers that name.
fs::path writeTemporary(const fs::path& folder, const Output& output) {
    fs::path temporary = folder / ("." + output.name + ".partial");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw Failure{temporary.string() + ": cannot be written: " + std::strerror(errno)};
    }
    std::optional<std::string> error;
    if (output.copyOf) {
        int in = ::open(output.copyOf->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            error = output.copyOf->string() + ": " + std::strerror(errno);
        }
        char buffer[1 << 16];
        while (in >= 0 && !error) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = std::strerror(errno);
            } else if (n == 0) {
                break;
            } else {
                error = writeAll(fd, buffer, static_cast<std::size_t>(n));
            }
        }
        if (in >= 0) {
            ::close(in);
        }
    } else if (output.pieces) {
        // A long output (the pictures of a long track) is given up at a stop as it is written.
        try {
            output.pieces([&](const std::string& piece) {
                stopWhenAsked();
                if (!error) {
                    error = writeAll(fd, piece.data(), piece.size());
                }
            });
        } catch (...) {
            ::close(fd);
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    } else {
        error = writeAll(fd, output.text.data(), output.text.size());
    }
    if (!error && ::fsync(fd) != 0) {
        error = std::strerror(errno);
    }
    if (::close(fd) != 0 && !error) {
        error = std::strerror(errno);
    }
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw Failure{(folder / output.name).string() + ": cannot be written: " + *error};
    }
    return temporary;
}

/// The outputs in `folder`: each written under a temporary name as soon as it is made (so that
/// no two wait in memory at once), then all renamed together, so that no file under its final
/// name is ever cut short. On failure, or when the replay ends before commit(), nothing is left
/// behind, and a folder made here is removed.
class OutputFolder {
public:
    /// `made`: the folder was made for this run already (and goes as it would have).
    explicit OutputFolder(fs::path folder, bool made = false)
        : folder_(std::move(folder)), made_(made) {}
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder() {
        if (!committed_) {
            undo();
        }
    }

    void add(const Output& output) {
        if (!made_) {
            std::error_code made;
            existed_ = fs::exists(folder_, made);
            fs::create_directories(folder_, made);
            if (made || !fs::is_directory(folder_)) {
                throw Failure{folder_.string() + ": cannot make the output folder" +
                              (made ? ": " + made.message() : std::string())};
            }
            made_ = true;
        }
        written_.emplace_back(writeTemporary(folder_, output), output.name);
    }

    void commit() {
        const std::vector<std::string> earlier = earlierConsoleFiles();
        for (const auto& [temporary, name] : written_) {
            if (::rename(temporary.c_str(), (folder_ / name).c_str()) != 0) {
                std::string why = std::strerror(errno);
                throw Failure{(folder_ / name).string() + ": cannot be written: " + why};
            }
        }
        committed_ = true;
        // The folder holds what its report lists.
        for (const auto& name : earlier) {
            std::error_code error;
            fs::remove(folder_ / name, error);
            if (error) {
                std::cerr << "quorvel-replay: " << shownText((folder_ / name).string())
                          << ": an earlier run's output, not removed: " << error.message()
                          << std::endl;
            }
        }
    }

private:
    /// The console files of an earlier run in the folder that this run does not write again:
    /// those its report.json lists (the replay's own outputs, console-launch-N.log), and nothing
    /// else. Read only when the folder holds such a file beyond this run's.
    std::vector<std::string> earlierConsoleFiles() const {
        if (!existed_) {
            return {};
        }
        static const std::regex consoleFile("console-launch-[1-9][0-9]*\\.log");
        std::set<std::string> writing;
        for (const auto& [temporary, name] : written_) {
            writing.insert(name);
        }
        auto earlierOne = [&writing](const std::string& name) {
            return std::regex_match(name, consoleFile) && writing.count(name) == 0;
        };
        std::set<std::string> found;
        std::error_code error;
        for (fs::directory_iterator it(folder_, error), end; !error && it != end;
             it.increment(error)) {
            if (earlierOne(it->path().filename().string())) {
                found.insert(it->path().filename().string());
            }
        }
        if (found.empty()) {
            return {};
        }
        // Only the report's list of console files is kept while it is read.
        std::ifstream in(folder_ / "report.json", std::ios::binary);
        const json report = json::parse(
            in,
            [](int depth, json::parse_event_t event, json& parsed) {
                return depth != 1 || event != json::parse_event_t::key ||
                       parsed == "frameworkConsole";
            },
            false);
        std::vector<std::string> listed;
        if (!report.is_object() || !report.contains("frameworkConsole") ||
            !report["frameworkConsole"].is_object()) {
            return listed;
        }
        for (const auto& file : report["frameworkConsole"].value("files", json::array())) {
            if (file.is_string() && found.count(file.get<std::string>()) != 0 &&
                earlierOne(file.get<std::string>())) {
                listed.push_back(file.get<std::string>());
            }
        }
        return listed;
    }

    void undo() {
        std::error_code ignored;
        for (const auto& [temporary, name] : written_) {
            fs::remove(temporary, ignored);
        }
        if (made_ && !existed_) {
            fs::remove(folder_, ignored);  // only when empty
        }
    }

    fs::path folder_;
    bool made_ = false;
    bool existed_ = false;
    bool committed_ = false;
    std::vector<std::pair<fs::path, std::string>> written_;
};

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw Failure{path.string() + ": cannot be written"};
    }
}

/// The temporary home of the device: the host's bundle, its Documents folder and the files the
/// launches exchange, in the system's temporary folder. Removed when the replay ends.
class WorkFolder {
public:
    WorkFolder() {
        std::string error;
        const auto made =
            platform::Files::makeTemporaryDirectory("quorvel-replay", "the replay", &error);
        if (!made) {
            throw Failure{error};
        }
        path_ = *made;
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Puts what the store file holds queued (`held`, as readStoreFile read it) in a launch's result.
void takeQueues(const json& held, json& result) {
    result["uploadQueue"] = held["uploadQueue"];
    result["forwardQueue"] = held["forwardQueue"];
}

int replay(const ReplayOptions& options) {
    std::string error;
    std::optional<platform::Scenario> scenario;
    std::optional<std::string> scenarioFile;
    if (options.scenario) {
        scenarioFile = fs::absolute(*options.scenario).string();
        scenario = platform::Scenario::load(*scenarioFile, &error);
        if (!scenario) {
            throw Failure{error};
        }
    }
    // A bad scenario is bad input, whichever of its keys is bad.
    auto geofences = readScenarioGeofences(scenarioFile, &error);
    if (!geofences) {
        throw Failure{error};
    }
    auto backendScript = readScenarioBackend(scenarioFile, &error);
    if (!backendScript) {
        throw Failure{error};
    }
    if (scenario) {
        if (auto never = launchThatNeverComes(*backendScript, scenario->killEvents())) {
            throw Failure{*scenarioFile + ": " + *never};
        }
    }
    if (options.backend && (backendScript->hostEndpoint || !backendScript->events.empty())) {
        throw Failure{
            "the scenario's hostEndpoint and backend events need the built-in emulator "
            "(no --backend)",
            2};
    }
    const std::vector<BackendStep> backendSteps = backendScript->steps();
    std::string trackFile = options.track;
    if (trackFile.empty()) {
        if (!scenario->trackPath()) {
            throw Failure{"no track given, and the scenario names none", 2};
        }
        trackFile = *scenario->trackPath();
    }
    trackFile = fs::absolute(trackFile).string();
    // The whole file only for the instants of --from and --to: the slice is read again below.
    auto whole =
        platform::readTrackFile(trackFile, &error, platform::kTrackFileSizeLimit, stopAsked);
    if (!whole) {
        throw Failure{error};
    }
    std::optional<TimePoint> from;
    std::optional<TimePoint> to;
    if (options.from) {
        from = instantIn(*whole, *options.from);
    }
    if (options.to) {
        to = instantIn(*whole, *options.to);
    }
    if (from && to && *to <= *from) {
        throw Failure{"--to must come after --from", 2};
    }
    const std::size_t skippedUntimedPoints = whole->skippedUntimedPoints();
    whole.reset();
    auto track = readTrackSlice(trackFile, from, to, &error, stopAsked);
    if (!track) {
        throw Failure{error};
    }
    if (track->startTime() == track->endTime()) {
        const std::string part = options.from || options.to ? " part" : "";
        throw Failure{trackFile +
                      (track->points().size() == 1
                           ? ": the track" + part + " holds one point only, at "
                           : ": all " + std::to_string(track->points().size()) +
                                 " points of the track" + part + " have the same time, ") +
                      wireTime(track->startTime()) + ": a replay needs points at different times"};
    }
    const double days = (platform::toEpochSeconds(track->endTime()) -
                         platform::toEpochSeconds(track->startTime())) /
                        86400.0;
    if (days > options.maxSpanDays) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": the replay would span %.1f days, more than the limit of %g days (choose a "
                      "part with --from and --to, or raise the limit with --max-span DAYS)",
                      days, options.maxSpanDays);
        throw Failure{trackFile + text};
    }

    // The launches read the track as this process read it, from a prepared file in the work
    // folder; this process reads it again for the report, and does not hold it while they run.
    const TimePoint trackStart = track->startTime();
    const TimePoint trackEnd = track->endTime();
    const std::size_t trackPoints = track->points().size();

    auto plist = options.infoPlist ? readInfoPlist(*options.infoPlist) : defaultInfoPlist();
    if (options.debug) {
        plist["QVDebugLogDevelopment"] = true;
    }
    WorkFolder work;
    const fs::path bundle = work.path() / "ReplayHost.app";
    const fs::path documents = work.path() / "Documents";
    fs::create_directories(bundle);
    fs::create_directories(documents);
    const std::string preparedTrack = (work.path() / "track.prepared").string();
    if (!writePreparedTrack(*track, preparedTrack, stopAsked)) {
        throw Failure{preparedTrack + ": cannot be written"};
    }
    track.reset();
    writeFile(bundle / "Info.plist", platform::writePropertyListXml(platform::PlistValue(plist)));
    // Whether the OS wakes the suspended app for background fetches.
    bool backgroundFetchMode = false;
    if (auto modes = plist.find("UIBackgroundModes"); modes != plist.end()) {
        if (const auto* list = modes->second.asArray()) {
            for (const auto& mode : *list) {
                backgroundFetchMode = backgroundFetchMode || mode.asString() == "fetch";
            }
        }
    }
    // The switch as the framework reads it: a Boolean, or a number 0 or 1.
    auto debugSwitch = plist.find("QVDebugLogDevelopment");
    const bool developmentSwitch =
        debugSwitch != plist.end() &&
        (debugSwitch->second.asBoolean() == true || debugSwitch->second.asNumber() == 1.0);

    // The backend: a running one, or the emulator in this process for the whole replay.
    std::unique_ptr<emulator::BackendEmulator> emulator;
    std::unique_ptr<emulator::BackendContract> contract;
    std::string backendUrl;
    // The emulator's authority, trusted by the launches as any host trusts its backend's: through
    // SSL_CERT_FILE. A running backend is trusted through the environment the replay was given.
    std::optional<std::string> trustFile;
    if (options.backend) {
        checkReachable(*options.backend);
        backendUrl = *options.backend;
        while (!backendUrl.empty() && backendUrl.back() == '/') {
            backendUrl.pop_back();
        }
    } else {
        emulator = std::make_unique<emulator::BackendEmulator>();
        contract = std::make_unique<emulator::BackendContract>(*emulator);
        std::string mobileKey = stringIn(plist, "QVMobileKey");
        if (!mobileKey.empty()) {
            contract->addClientApp(mobileKey, kBuiltInClientApp,
                                   stringIn(plist, "CFBundleIdentifier"));
        }
        // Without injected faults the emulator keeps connections open, as a backend does.
        emulator->setPersistentConnections(backendScript->events.empty());
        if (!emulator->start(0, &error)) {
            throw Failure{"cannot start the backend emulator: " + error};
        }
        backendUrl = emulator->baseUrl();
        trustFile = emulator->caFile();
    }

    // The output folder given is made when the outputs are written; the default one is claimed
    // now, so that no other replay takes its name. A run that fails leaves neither.
    const fs::path out =
        options.out ? fs::absolute(*options.out) : claimDefaultOutputFolder(trackFile);
    OutputFolder outputs(out, !options.out);
    if (fs::exists(out) && !fs::is_directory(out)) {
        throw Failure{out.string() + ": not a folder", 2};
    }

    // The continuous-tracking baseline runs in a process of its own beside the launches.
    BaselineSpec baselineSpec{trackFile,    trackStart,
                              trackEnd,     scenarioFile,
                              options.seed, (work.path() / "baseline-result.json").string(),
                              preparedTrack};
    std::unique_ptr<BaselineRun> continuousRun;
    try {
        continuousRun =
            std::make_unique<BaselineRun>(baselineSpec, (work.path() / "baseline.json").string());
    } catch (const std::runtime_error& e) {
        throw Failure{e.what()};
    }
    BaselineRun& continuous = *continuousRun;

    // Every launch of the app in a process of its own, over the same Documents folder.
    ReplayRun run;
    std::vector<fs::path> consoleFiles;
    std::set<std::size_t> done;
    std::optional<std::string> deviceState;
    std::optional<TimePoint> resumeAt;
    // The parts of the track no launch replayed, in order: after a launch killed outright, from
    // the furthest point it is known to have reached (its last save, or a later line of its
    // journals) to where the next launch resumed.
    std::vector<std::pair<TimePoint, TimePoint>> skipped;
    // Where the device is when the next launch starts: the end of the last launch that ended
    // (or the time its outright kill resumes at), the track's start before any.
    json deviceAt = wireTime(trackStart);
    std::set<std::size_t> backendDone;
    json backendPlayed = json::array();
    auto play = [&](std::size_t index) {
        if (index >= backendSteps.size() || backendDone.count(index) != 0) {
            return;
        }
        backendDone.insert(index);
        const BackendStep& step = backendSteps[index];
        std::string what = playBackendStep(*backendScript, step, *emulator, *contract);
        backendPlayed.push_back(
            {{"at", wireTime(trackStart + platform::seconds(step.at))}, {"what", what}});
    };
    std::uint64_t tracked = 0;
    std::uint64_t delivered = 0;
    int hardKills = 0;
    // What the emulator receives is read as it comes, while the launches run.
    BackendDigest backendDigest;
    auto readBackend = [&] {
        if (emulator) {
            backendDigest.take(*emulator);
        }
        // What the emulator's threads freed goes back to the system as the replay goes on.
        ::malloc_trim(0);
    };
    for (int n = 1;; ++n) {
        stopWhenAsked();
        LaunchSpec spec;
        spec.launch = n;
        spec.trackFile = trackFile;
        spec.from = trackStart;
        spec.to = trackEnd;
        spec.preparedTrackFile = preparedTrack;
        spec.scenarioFile = scenarioFile;
        spec.seed = options.seed;
        spec.bundleDirectory = bundle.string();
        spec.documentsDirectory = documents.string();
        spec.backendUrl = backendUrl;
        spec.deviceStateIn = deviceState;
        spec.deviceStateOut = (work.path() / ("device-" + std::to_string(n) + ".json")).string();
        spec.resultFile = (work.path() / ("result-" + std::to_string(n) + ".json")).string();
        spec.consoleFile = (work.path() / ("console-" + std::to_string(n) + ".log")).string();
        consoleFiles.emplace_back(spec.consoleFile);
        writeFile(spec.consoleFile, "");  // there even when the launch is killed before it starts
        spec.scenarioDone = done;
        spec.trackedSoFar = tracked;
        spec.deliveredSoFar = delivered;
        if (backendScript->hostEndpoint) {
            spec.hostEndpointUrl = contract->hostEndpointUrl();
        }
        spec.backendDone = backendDone;
        spec.resumeAt = resumeAt;
        spec.journalFile = (work.path() / ("journal-" + std::to_string(n) + ".jsonl")).string();
        spec.trackedJournalFile =
            (work.path() / ("tracked-" + std::to_string(n) + ".jsonl")).string();
        spec.activityJournalFile =
            (work.path() / ("activity-" + std::to_string(n) + ".jsonl")).string();
        spec.enrolmentJournalFile =
            (work.path() / ("enrolment-" + std::to_string(n) + ".jsonl")).string();
        spec.consentJournalFile =
            (work.path() / ("consent-" + std::to_string(n) + ".jsonl")).string();
        spec.progressJournalFile =
            (work.path() / ("progress-" + std::to_string(n) + ".jsonl")).string();
        std::optional<std::chrono::milliseconds> hardKill;
        for (const auto& k : backendScript->hardKills) {
            if (k.launch == n) {
                hardKill = std::chrono::milliseconds(k.afterMs);
            }
        }
        std::optional<std::string> killAfter;
        for (const auto& k : backendScript->killWindows) {
            if (k.launch == n) {
                killAfter = k.handOff + ":" + std::to_string(k.count);
            }
        }
        if (hardKill || killAfter) {
            spec.snapshotFile =
                (work.path() / ("snapshot-" + std::to_string(n) + ".json")).string();
        }
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
            ::fcntl(control[1], F_SETFD, 0) != 0) {
            throw Failure{"cannot make a control channel: " + std::string(std::strerror(errno))};
        }
        spec.controlFd = control[1];
        bool damaged = false;
        for (const auto& d : backendScript->storeDamage) {
            if (d.launch == n && !damaged) {
                // What the store holds goes with it (a launch killed outright has it from the
                // file, read after the kill).
                if (!damageStore(documents.string(), d.damage, &error)) {
                    throw Failure{error};
                }
                damaged = true;
            }
        }
        // Held by this process while the launch runs, and given up once it has ended.
        std::unique_ptr<StoreLock> storeLock;
        if (std::count(backendScript->storeLocks.begin(), backendScript->storeLocks.end(), n) !=
            0) {
            storeLock = StoreLock::take(documents.string(), &error);
            if (!storeLock) {
                throw Failure{error};
            }
        }
        spec.consentScreen = options.consentScreen;
        const fs::path launchFile = work.path() / ("launch-" + std::to_string(n) + ".json");
        writeFile(launchFile, spec.toJson().dump());
        readBackend();
        const std::uint64_t requestsFrom = emulator ? emulator->lastSequence() : 0;
        LaunchExit exit = spawnLaunch(launchFile.string(), control, play, hardKill, killAfter,
                                      trustFile, readBackend);
        stopWhenAsked();
        // The emulator may still be reading or answering what the launch sent last (a launch
        // killed outright leaves its connections for the kernel to close): its requests count in
        // its range only once the emulator handles none of its connections.
        if (emulator && !emulator->waitUntilIdle(kLaunchConnectionsWait)) {
            std::cerr << "quorvel-replay: the backend emulator still handles a connection "
                      << kLaunchConnectionsWait.count() << " ms after launch " << n
                      << " ended; its requests are counted as they stand" << std::endl;
        }
        readBackend();
        const std::uint64_t requestsTo = emulator ? emulator->lastSequence() : 0;
        json result =
            json::parse(platform::Files::readWhole(spec.resultFile).value_or(""), nullptr, false);
        // How far the launch got and when the device could hand the app a fix, as it noted them
        // (up to where it ended, when it ended with a result).
        const json endedAt = result.is_object() ? result.value("endedAt", json()) : json();
        const std::optional<TimePoint> progressed = readProgress(
            spec.progressJournalFile,
            endedAt.is_string() ? platform::parseIsoTime(endedAt.get<std::string>()) : std::nullopt,
            &run.readiness, &run.readinessSeconds, &run.readyWithAlwaysAt);
        if (exit.hardKilled && !result.is_object()) {
            // Killed outright: what the host heard is in the journals; the device goes on from
            // the launch's last saved state (or, without one, from where this launch started).
            ++hardKills;
            LaunchLists heardLists;
            heardLists.tracked = JsonLines::inFile(spec.trackedJournalFile);
            heardLists.delivered = JsonLines::inFile(spec.journalFile);
            heardLists.activityChanges = JsonLines::inFile(spec.activityJournalFile);
            heardLists.enrolments = JsonLines::inFile(spec.enrolmentJournalFile);
            auto saved = platform::Files::readWhole(*spec.snapshotFile);
            json state = saved ? json::parse(*saved, nullptr, false) : json();
            if (state.is_object()) {
                deviceState = *spec.snapshotFile;
                resumeAt =
                    TimePoint(platform::Duration(state["time"].get<platform::Duration::rep>()));
                // The launch surely got as far as its last save, as the last thing it
                // journalled and as its last note of progress; the track from there to where the
                // next launch resumes is skipped.
                const json savedAt = state.value("savedAt", json());
                if (savedAt.is_number_integer()) {
                    TimePoint reached(platform::Duration(savedAt.get<platform::Duration::rep>()));
                    if (const auto journalled = lastJournalled(heardLists)) {
                        reached = std::max(reached, *journalled);
                    }
                    if (progressed) {
                        reached = std::max(reached, *progressed);
                    }
                    if (reached < *resumeAt) {
                        skipped.emplace_back(reached, *resumeAt);
                    }
                }
            }
            // Without a saved device (killed before it saved one, as before it ever ran), the
            // device goes on from where this launch started, and the launch ends there.
            if (resumeAt) {
                deviceAt = wireTime(*resumeAt);
            }
            result = {{"ended", "crashed"},
                      {"endedAt", deviceAt},
                      {"launch", nullptr},
                      {"scenarioDone", done},
                      {"backgroundFetches", json::array()},
                      {"geofenceCrossings", json::array()},
                      {"facade", nullptr},
                      {"simulator", nullptr},
                      {"storeDamagedBefore", damaged},
                      {"requestsFrom", requestsFrom},
                      {"requestsTo", requestsTo},
                      {"cpuSeconds", exit.cpuSeconds}};
            // What it left queued in its store: the file says it (read once another process's
            // lock on it is gone).
            storeLock.reset();
            if (fs::exists(storeFilePath(documents.string()))) {
                if (auto held = readStoreFile(documents.string(), &error)) {
                    const json patch = (*held)["waitingPatch"];
                    takeQueues(*held, result);
                    result["waitingPatch"] = patch.is_object() ? patch["timestamp"] : json();
                    result["waitingPatchConfirmedAt"] =
                        patch.is_object() ? patch["confirmedAt"] : json();
                } else {
                    std::cerr << "quorvel-replay: " << shownText(error) << std::endl;
                }
            }
            // What its consent screen did, as far as the launch got (its last journal line).
            std::optional<json> screen;
            for (const auto& line : JsonLines::inFile(spec.consentJournalFile)) {
                screen = line;
            }
            if (screen && screen->is_object()) {
                result["consentScreen"] = *screen;
            }
            tracked += heardLists.tracked.size();
            delivered += heardLists.delivered.size();
            run.launches.push_back(result);
            run.heard.push_back(std::move(heardLists));
            continue;
        }
        if (exit.status != 0 && !(exit.hardKilled && result.is_object())) {
            throw Failure{"launch " + std::to_string(n) + " failed (exit status " +
                          std::to_string(exit.status) + ")"};
        }
        if (!result.is_object()) {
            throw Failure{"launch " + std::to_string(n) + " left no readable result"};
        }
        result["storeDamagedBefore"] = damaged;
        result["requestsFrom"] = requestsFrom;
        result["requestsTo"] = requestsTo;
        result["cpuSeconds"] = exit.cpuSeconds;
        LaunchLists heardLists{JsonLines::inFile(spec.trackedJournalFile),
                               JsonLines::inFile(spec.journalFile),
                               JsonLines::inFile(spec.activityJournalFile),
                               JsonLines::fromArray(result["backgroundFetches"]),
                               JsonLines::inFile(spec.enrolmentJournalFile)};
        result.erase("backgroundFetches");
        tracked += heardLists.tracked.size();
        delivered += heardLists.delivered.size();
        done = result["scenarioDone"].get<std::set<std::size_t>>();
        run.launches.push_back(result);
        run.heard.push_back(std::move(heardLists));
        if (result["ended"] != "killed") {
            break;
        }
        deviceState = spec.deviceStateOut;
        deviceAt = result["endedAt"];
        resumeAt.reset();
    }
    if (isatty(1) != 0) {
        std::cout << "\n";
    }
    // What the scenario asked of a launch that did not come (its kill lay past the replayed part,
    // or a launch it counted on to be killed outright was not).
    for (const std::string& line : entriesNotPlayed(*backendScript, run.launches.size())) {
        std::cerr << "quorvel-replay: warning: " << shownText(line) << std::endl;
    }
    // A last launch that went on without its store (it could not be opened when the app opened
    // it: another process held it locked, no access, a full disk, ...) knew nothing of what the
    // store holds: that is read from the file, now that the launch has ended.
    if (run.launches.back().contains("storeKeptOff")) {
        json& last = run.launches.back();
        const json cause = last["storeKeptOff"];
        if (auto held = readStoreFile(documents.string(), &error)) {
            takeQueues(*held, last);
            last["storeAtEnd"] = {
                {"read", true}, {"cause", cause}, {"deviceEnrolled", (*held)["deviceEnrolled"]}};
        } else {
            std::cerr << "quorvel-replay: " << shownText(error) << std::endl;
            last["storeAtEnd"] = {{"read", false}, {"cause", cause}};
        }
    }

    // The names of the files read, as the outputs show them (a name need not be UTF-8).
    run.trackName = shownText(fs::path(trackFile).filename().string());
    run.trackPoints = trackPoints;
    run.skippedUntimedPoints = skippedUntimedPoints;
    run.from = trackStart;
    run.to = trackEnd;
    run.scenarioName =
        scenarioFile
            ? std::optional<std::string>(shownText(fs::path(*scenarioFile).filename().string()))
            : std::nullopt;
    run.infoPlistName = options.infoPlist
                            ? shownText(fs::path(*options.infoPlist).filename().string())
                            : "built-in";
    run.developmentSwitch = developmentSwitch;
    run.consentScreen = options.consentScreen;
    run.backgroundFetchMode = backgroundFetchMode;
    run.locationUsageTexts = plist.count(Costants::NS_ALWAYS_DESCRIPTION) != 0 ||
                             plist.count(Costants::NS_MINOR_DESCRIPTION) != 0;
    run.infoPlistLacks = lacksForThePermission(plist);
    if (emulator) {
        // A request the emulator is still answering (an answer held back by a fault) is read
        // once answered.
        readBackend();
        for (int waited = 0; emulator->requestCount() > 0 && waited < 3000; ++waited) {
            stopWhenAsked();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            readBackend();
        }
        const fs::path positionsFile = work.path() / "backend-positions.jsonl";
        run.backend = backendDigest.result(*contract, positionsFile);
        run.backendPositions = JsonLines::inFile(positionsFile.string());
        run.backendPosts = backendDigest.positionPosts();
        (*run.backend)["consents"] = consentsAtBackend(*contract);
        // Everything the emulator holds has been read: it goes before the report is made, and the
        // room its threads took goes back to the system.
        contract.reset();
        emulator.reset();
        ::malloc_trim(0);
    }
    stopWhenAsked();
    auto baseline = continuous.result(&error);
    stopWhenAsked();
    if (!baseline) {
        throw Failure{error};
    }
    run.baseline = (*baseline)["simulator"];
    run.seed = (*baseline)["seed"].get<std::uint64_t>();
    track = readTrackSlice(trackFile, from, to, &error, stopAsked);
    if (!track) {
        throw Failure{error};
    }
    if (track->startTime() != trackStart || track->endTime() != trackEnd ||
        track->points().size() != trackPoints) {
        throw Failure{trackFile + ": the track changed during the replay"};
    }
    const JsonLines heard = allOf(run, "delivered");
    // Where the device stayed, for the report and both pictures.
    const auto stays = trackStays(*track, stopAsked);
    stopWhenAsked();
    run.day = dayReport(*track, *stays, heard, allOf(run, "backgroundFetches"), Rows::Text);
    auto steps = implausibleSteps(*track, stopAsked);
    stopWhenAsked();
    run.implausibleSteps = std::move(*steps);
    // How far the track moves: from its first point, and in the parts the launches replayed
    // (what `skipped` leaves), each from its own first point and only when the part counts
    // (ReplayedPart::counts: the device could hand the app a fix before the part ended while the
    // app ran, the framework delivered in it, or the app never asked for the permission).
    std::size_t measured = 0;
    std::size_t nextSkipped = 0;
    bool inSkipped = false;
    TimePoint partStart = trackStart;
    const platform::Coordinate2D* partFirst = nullptr;
    double partReach = 0;
    auto endPart = [&](TimePoint at) {
        ReplayedPart part{partStart, at, partReach, std::nullopt, {}, std::nullopt};
        for (const auto& change : run.readiness) {
            if (change.at < partStart || change.at > at) {
                continue;
            }
            if (change.readiness == "ready" && change.at < at && !part.firstFixPossibleAt) {
                part.firstFixPossibleAt = change.at;
            }
            part.deviceAtEnd = change.readiness;
            part.warmAt = change.warmAt;
        }
        // A position the host heard in it shows that the device could serve the app there. The
        // first one found ends the look: a run of one part reads no more than that.
        for (const auto& p : heard) {
            const json heardAt = p.value("heardAt", p.value("time", json()));
            const auto time = heardAt.is_string()
                                  ? platform::parseIsoTime(heardAt.get<std::string>())
                                  : std::nullopt;
            if (time && *time >= partStart && *time <= at) {
                part.delivered = true;
                break;
            }
        }
        if (part.counts()) {
            run.replayedReachMetres = std::max(run.replayedReachMetres, partReach);
        }
        run.parts.push_back(std::move(part));
        partFirst = nullptr;
        partReach = 0;
    };
    for (const auto& p : track->points()) {
        if (++measured % 4096 == 0) {
            stopWhenAsked();
        }
        run.pointsAtZero += p.coordinate.latitude == 0.0 && p.coordinate.longitude == 0.0 ? 1 : 0;
        run.trackReachMetres =
            std::max(run.trackReachMetres, static_cast<double>(platform::geodesicDistance(
                                               track->points().front().coordinate, p.coordinate)));
        if (skipped.empty()) {
            continue;  // one part, the whole track: its reach is the track's
        }
        while (nextSkipped < skipped.size()) {
            const auto& [from, to] = skipped[nextSkipped];
            if (!inSkipped && p.time > from) {
                endPart(from);
                inSkipped = true;
            }
            if (!inSkipped || p.time < to) {
                break;
            }
            inSkipped = false;
            partStart = to;
            ++nextSkipped;
        }
        if (inSkipped) {
            continue;
        }
        if (partFirst == nullptr) {
            partFirst = &p.coordinate;
        }
        partReach = std::max(
            partReach, static_cast<double>(platform::geodesicDistance(*partFirst, p.coordinate)));
    }
    if (skipped.empty()) {
        partReach = run.trackReachMetres;
    }
    if (!inSkipped) {
        endPart(trackEnd);
    }
    run.replayedReachMetres = std::min(run.replayedReachMetres, run.trackReachMetres);
    for (std::size_t i = 0; i < consoleFiles.size(); ++i) {
        std::string name = "console-launch-" + std::to_string(i + 1) + ".log";
        run.consoleFiles.push_back(name);
        outputs.add(Output{name, {}, consoleFiles[i]});
    }
    // The framework's console: its error lines, and the fixes its rules rejected, over the whole
    // replay and in each stretch without a delivered position.
    const auto stretches = stretchesWithoutPosition(run.day);
    FrameworkConsole console(
        stretches,
        [&](const std::string& line) {
            return withoutRunValues(line, emulator ? backendUrl : std::string());
        },
        5);
    console.read(consoleFiles);
    for (const std::string& line : console.lastErrors()) {
        run.lastErrors.push_back(shownText(line));
    }
    std::vector<json> rejectedInStretches;
    for (const auto& r : console.rejectedInStretches()) {
        rejectedInStretches.push_back(r.toJson());
    }
    addRejectedFixes(run.day, stretches, rejectedInStretches);
    run.rejectedFixes = console.rejected().toJson();

    run.forwarding = backendScript->hostEndpoint;
    // The framework numbers the host's geofences from "1", in the order they were set.
    for (std::size_t i = 0; i < geofences->size(); ++i) {
        run.geofences.push_back(
            HostGeofence{std::to_string(i + 1), (*geofences)[i].name, (*geofences)[i].expiresAt});
    }
    json report = buildReport(run);
    report["backendEvents"] = backendPlayed;
    report["continuousBaseline"] = {{"fixes", (*baseline)["fixes"]},
                                    {"trackError", (*baseline)["trackError"]}};

    report["hardKills"] = hardKills;
    report["geofences"] = geofenceReport(*geofences, allOf(run, "geofenceCrossings").toArray());
    MapInput map{*track,
                 *stays,
                 allOf(run, "tracked"),
                 heard,
                 run.backendPositions,
                 releasedStays(heard),
                 run.trackName + ", " + wireTime(run.from) + " to " + wireTime(run.to)};
    map.geofences = report["geofences"];
    if (run.forwarding && run.backend) {
        for (const auto& item : (*run.backend)["forwarded"]) {
            const json& at = item.value("location", json());
            if (at.is_object()) {
                map.forwarded.push_back({{"lat", at.value("latitude", json())},
                                         {"lng", at.value("longitude", json())}});
            }
        }
    }
    // Streamed to a file of the work folder, so that a long span's report is not held twice.
    const fs::path reportFile = work.path() / "report.json";
    {
        std::ofstream text(reportFile, std::ios::binary | std::ios::trunc);
        writeReport(text, report);
        text << "\n";
        text.close();
        if (!text) {
            throw Failure{reportFile.string() + ": cannot be written"};
        }
    }
    outputs.add(Output{"report.json", {}, reportFile});
    // What the end of the replay says; the report itself goes before the pictures are drawn.
    const std::string summary =
        summaryText(report) + consentScreenSummary(report.value("consentScreen", json()));
    const std::string failure = report["problems"].empty() ? std::string() : failureText(report);
    report = json();
    run.day = json();
    // Figures that report.json leaves out, to stay the same from run to run: the bytes SQLite
    // wrote for the framework's store in the launches' processes (a launch killed outright is not
    // counted) and the CPU time those processes spent, each whole process from its start to its
    // end (not the continuous baseline's process, which is no launch of the app).
    std::uint64_t storeBytes = 0;
    double launchCpu = 0;
    for (const auto& launch : run.launches) {
        storeBytes += launch.value("storeBytesWritten", std::uint64_t{0});
        launchCpu += launch.value("cpuSeconds", 0.0);
    }
    outputs.add(Output{"measures.json",
                       json{{"storeBytesWritten", storeBytes},
                            {"launchCpuSeconds", launchCpu},
                            {"developmentSwitch", developmentSwitch}}
                               .dump(2) +
                           "\n",
                       std::nullopt});
    outputs.add(Output{"positions.geojson",
                       {},
                       std::nullopt,
                       [&map](const std::function<void(const std::string&)>& write) {
                           writePositionsGeoJson(map, write);
                           write("\n");
                       }});
    outputs.add(Output{
        "map.svg", {}, std::nullopt, [&map](const std::function<void(const std::string&)>& write) {
            writeMapSvg(map, write);
        }});
    stopWhenAsked();
    outputs.commit();
    // The outputs are complete: a stop that comes now (or came since the last look) leaves them,
    // and the replay says what it found and ends with its own status.
    interruption::outputsComplete();
    interruption::holdIfAsked("written");
    // The paths as a terminal may show them: the folder's name is the user's text.
    std::cout << summary << "Written: " << shownText((out / "report.json").string()) << ", "
              << shownText((out / "measures.json").string()) << ", "
              << shownText((out / "positions.geojson").string()) << ", "
              << shownText((out / "map.svg").string())
              << " and the framework's console lines of each launch (console-launch-N.log)"
              << std::endl;
    if (!failure.empty()) {
        throw Failure{failure, 3};
    }
    return 0;
}

}  // namespace

int runReplay(const ReplayOptions& options) {
    // The emulator answers on threads of its own: without a limit each would keep an allocation
    // arena of its own, and the room freed in it, for the whole replay.
    ::mallopt(M_ARENA_MAX, 2);
    // Large blocks (the track's points, long lists) come from the system and go back to it when
    // freed, rather than staying in the heap once the allocator has raised its threshold.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // Before any thread starts: they all leave the stopping signals to the one that waits for them.
    interruption::watch();
    int status = 1;
    try {
        status = replay(options);
    } catch (const Failure& f) {
        std::cout << std::flush;
        // A launch killed by a stop fails too: the stop is what the user is told. The message may
        // quote a path or a file's text: it reaches the terminal as shownText gives it.
        std::cerr << "quorvel-replay: " << stopMessage().value_or(shownText(f.message))
                  << std::endl;
        status = f.status;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-replay: " << stopMessage().value_or(shownText(e.what())) << std::endl;
    }
    // Everything the replay made is gone by now (its folders go as it unwinds).
    interruption::endIfRequested();
    return status;
}

}  // namespace quorvel::replay
