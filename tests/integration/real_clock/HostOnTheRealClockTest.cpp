// The framework as a host runs it: on the real clock, through the facade, against the backend
// emulator over HTTPS with every answer 50-300 ms late, so that the device's enrolment, its token
// fetches, its module patches and its position uploads overlap. Every exchange is answered once,
// every position the host heard reaches the backend once, and no reply is cut. And the same host
// killed again and again with its uploads in flight: every position it heard still reaches the
// backend, under the one device it enrolled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

/// The wire time of every position the host's tracking listener heard.
std::vector<std::string>& heardTimes() {
    static auto& times = recordOfEachTest<std::vector<std::string>>();
    return times;
}

class HeardPositions : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        heardTimes().push_back(QVDateFormatter::stringFromDate(location.time()));
    }
};
QV_REGISTER_CLASS(HeardPositions);

/// The real HTTP client (loopback only), with a record of every exchange the framework made: how
/// often it was answered, and with what.
class RecordingTransport : public platform::HttpTransport {
public:
    struct Exchange {
        std::string what;  // "METHOD path"
        int answers = 0;
        std::optional<int> status;
        std::string error;
    };

    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        if (client_.inFlightCount() > 0) {
            ++overlapping_;
        }
        auto exchange = std::make_shared<Exchange>();
        std::string path = request.url.substr(request.url.find('/', request.url.find("//") + 2));
        exchange->what = std::string(platform::httpMethodName(request.method)) + " " +
                         path.substr(0, path.find('?'));
        exchanges_.push_back(exchange);
        client_.send(std::move(request),
                     [exchange, done = std::move(done)](platform::TransportReply reply) {
                         ++exchange->answers;
                         exchange->status = reply.status;
                         exchange->error = reply.error;
                         done(std::move(reply));
                     });
    }
    std::size_t inFlightCount() const override { return client_.inFlightCount(); }

    const std::vector<std::shared_ptr<Exchange>>& exchanges() const { return exchanges_; }
    /// The exchanges that began while another was in flight.
    int overlapping() const { return overlapping_; }
    /// How many exchanges went to paths that match `prefix` with `method`.
    std::size_t count(const std::string& method, const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            exchanges_.begin(), exchanges_.end(),
            [&](const auto& e) { return e->what.rfind(method + " " + prefix, 0) == 0; }));
    }

private:
    LoopbackOnlyTransport client_;
    std::vector<std::shared_ptr<Exchange>> exchanges_;
    int overlapping_ = 0;
};

/// The fixes the host feeds: a day of stays about a kilometre apart, each seen on arrival and
/// again six minutes later, in the past of the real clock. Each stay is worth an upload once it
/// is confirmed.
class Stays {
public:
    /// `fed`: how many fixes of the day were fed before (by an earlier launch).
    explicit Stays(platform::TimePoint start, int fed = 0) : start_(start), fed_(fed) {}

    /// The next fix.
    std::shared_ptr<PositionModel> next() {
        const int stay = fed_ / 2;
        const bool arrival = fed_ % 2 == 0;
        ++fed_;
        const auto time = start_ + std::chrono::minutes(10 * stay + (arrival ? 0 : 6));
        const std::string wire = QVDateFormatter::stringFromDate(time);
        return std::make_shared<PositionModel>(
            PositionModel::fromJson({{"timestamp", wire},
                                     {"confirmedAt", wire},
                                     {"lat", 45.0 + 0.01 * stay},
                                     {"lng", 7.68},
                                     {"accuracy", 10.0},
                                     {"motionActivity", "walking"},
                                     {"isLast", false}}));
    }
    int fed() const { return fed_; }

private:
    platform::TimePoint start_;
    int fed_;
};

/// The host's own work in one of its tasks before it calls the framework: 5 ms on the loop.
void hostWork() {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(5);
    while (SteadyClock::now() < end) {
    }
}

class HostOnTheRealClockTest : public FrameworkBackendTest {
protected:
    HostOnTheRealClockTest() : FrameworkBackendTest(false) {}

    void SetUp() override {
        FrameworkBackendTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        platform::Clock::useReal();
        platform::Console::clearCaptured();
        transport = std::make_shared<RecordingTransport>();
        platform::HttpSession::shared().setTransport(transport);
        // A busy backend: each request answered 50-300 ms late; tokens that last 3 s, so that the
        // device fetches new ones while its other calls are in flight.
        emulator.setAnswerDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(300), 55);
        emulator.setTokenLifetime(3);
        platform::DeviceSimulator::shared().settings().authorization =
            platform::AuthorizationStatus::AuthorizedAlways;
    }

    /// The device the framework enrolled (the backend's other than the fixture's own).
    std::optional<std::string> enrolled() const {
        for (const auto& id : backend.deviceIds()) {
            if (id != kDeviceId) {
                return id;
            }
        }
        return std::nullopt;
    }

    /// How many times the backend holds each position timestamp of `device`.
    std::map<std::string, int> storedTimes(const std::string& device) const {
        std::map<std::string, int> times;
        for (const auto& p : backend.positions(device)) {
            ++times[p.value("timestamp", "")];
        }
        return times;
    }

    /// Whether everything the host heard is at the backend and the framework has nothing left to
    /// send.
    bool everythingSent() const {
        const auto device = enrolled();
        if (!device || !registered() || QVModelUtility::patchInProgress) {
            return false;
        }
        auto& uploader = LocationUploaderEngine::shared();
        if (!uploader.getInternalQueue().empty() || uploader.waitingPatchPosition() ||
            PersistentManager::shared().readInt(LocationUploaderKey::intDateLastSending) != 0) {
            return false;
        }
        const auto stored = storedTimes(*device);
        return std::all_of(heardTimes().begin(), heardTimes().end(),
                           [&](const std::string& t) { return stored.count(t) > 0; });
    }

    std::shared_ptr<RecordingTransport> transport;
};

TEST_F(HostOnTheRealClockTest,
       OverlappingExchangesAreEachAnsweredOnceAndEveryHeardPositionArrives) {
    auto& loop = platform::MainLoop::main();
    std::vector<std::string> deviceIds;
    auto quorvel = Quorvel::sharedInstance([&](const std::string& id) { deviceIds.push_back(id); });
    quorvel->setTrackingListenerWithListener(*platform::classOf<HeardPositions>());
    quorvel->setConsentStatusWithIsGranted(true);
    quorvel->enable();

    // For 18 s the host feeds a fix every 200 ms and changes its label or custom id every
    // 700 ms, each in a task of its own after some work of its own; the framework enrols, fetches
    // tokens, patches its module and uploads meanwhile. The host runs the loop in slices.
    Stays stays(platform::Clock::now() - std::chrono::hours(24));
    auto feeding = loop.scheduleTimer(std::chrono::milliseconds(200), true, [&](platform::Timer&) {
        hostWork();
        NewVisitEngine::shared().handlerPositionReception(stays.next());
    });
    int changes = 0;
    auto changing = loop.scheduleTimer(std::chrono::milliseconds(700), true, [&](platform::Timer&) {
        hostWork();
        ++changes;
        if (changes % 2 == 0) {
            quorvel->setLabelSession("leg-" + std::to_string(changes));
        } else {
            quorvel->setCustomId("host-" + std::to_string(changes));
        }
    });
    const auto feedingEnds = SteadyClock::now() + std::chrono::seconds(18);
    while (SteadyClock::now() < feedingEnds) {
        loop.runFor(std::chrono::milliseconds(100));
    }
    feeding->invalidate();
    changing->invalidate();
    // A stay ends with its confirmation, which is worth an upload.
    if (stays.fed() % 2 == 1) {
        NewVisitEngine::shared().handlerPositionReception(stays.next());
    }

    // Then the framework sends what is left (generous deadline: the run goes on at once when done).
    EXPECT_TRUE(loop.runUntil([&] { return everythingSent(); }, std::chrono::seconds(60)));
    loop.runFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(emulator.waitUntilIdle(std::chrono::seconds(10)));

    // Enrolled once, and the host heard its id once.
    const auto device = enrolled();
    ASSERT_TRUE(device);
    EXPECT_EQ(deviceIds, std::vector<std::string>{*device});
    EXPECT_EQ(received("POST", BackendContract::kModulesPath), 1u);

    // Every exchange was answered once, with a reply, and the backend answered each request it
    // received.
    for (const auto& e : transport->exchanges()) {
        EXPECT_EQ(e->answers, 1) << e->what;
        EXPECT_TRUE(e->status) << e->what << ": " << e->error;
    }
    const auto requests = emulator.requests();
    EXPECT_EQ(requests.size(), transport->exchanges().size());
    for (const auto& r : requests) {
        EXPECT_TRUE(r.handled && r.answeredStatus > 0) << r.method << " " << r.path;
    }

    // Every position the host heard is at the backend once, and nothing else is.
    ASSERT_FALSE(heardTimes().empty());
    const std::set<std::string> heard(heardTimes().begin(), heardTimes().end());
    const auto stored = storedTimes(*device);
    for (const auto& t : heard) {
        EXPECT_EQ(stored.count(t) ? stored.at(t) : 0, 1) << t;
    }
    for (const auto& [t, n] : stored) {
        EXPECT_TRUE(heard.count(t)) << t << " is at the backend but the host never heard it";
    }

    // No reply was cut.
    EXPECT_EQ(consoleLinesContaining("closed before the reply"), 0u);

    // The run did what it is for: the kinds of exchange overlapped.
    const std::string positions = BackendContract::kModulesPath + "/" + *device + "/positions";
    EXPECT_GE(transport->count("POST", BackendEmulator::kTokenPath), 3u);
    EXPECT_GE(transport->count("PATCH", BackendContract::kModulesPath + "/" + *device), 3u);
    EXPECT_GE(transport->count("POST", positions) + transport->count("PATCH", positions), 5u);
    EXPECT_GE(transport->overlapping(), 10);
    std::cout << "[real clock] exchanges " << transport->exchanges().size() << ", overlapping "
              << transport->overlapping() << ", tokens "
              << transport->count("POST", BackendEmulator::kTokenPath) << ", module patches "
              << transport->count("PATCH", BackendContract::kModulesPath + "/" + *device)
              << ", position posts " << transport->count("POST", positions) << ", patches "
              << transport->count("PATCH", positions) << ", fixes fed " << stays.fed()
              << ", positions heard " << heard.size() << std::endl;
}

// --- A host killed with its uploads in flight
// -----------------------------------------------------

/// The folder where each launch of a killed host notes what it fed, what the host heard and how
/// the launch ended: one write per line, so that a kill loses no line written before it.
std::string& notesFolder() {
    static std::string folder;
    return folder;
}

void note(const std::string& file, const std::string& line) {
    const std::string path = notesFolder() + "/" + file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::cerr << "a note to " << path << " was cut\n";
    }
    ::close(fd);
}

std::vector<std::string> notes(const std::string& file) {
    std::vector<std::string> lines;
    const std::string text = readFile(notesFolder() + "/" + file);
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class NotedPositions : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        note("heard", QVDateFormatter::stringFromDate(location.time()));
    }
};
QV_REGISTER_CLASS(NotedPositions);

/// The real HTTP client (loopback only), counting the position uploads (POST or PATCH) in flight;
/// `onUpload` runs as each one leaves.
class UploadWatchingTransport : public platform::HttpTransport {
public:
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        const bool upload = request.url.find("/positions") != std::string::npos;
        if (upload) {
            ++uploadsInFlight;
        }
        client_.send(std::move(request),
                     [this, upload, done = std::move(done)](platform::TransportReply reply) {
                         if (upload) {
                             --uploadsInFlight;
                         }
                         done(std::move(reply));
                     });
        if (upload && onUpload) {
            onUpload();
        }
    }
    std::size_t inFlightCount() const override { return client_.inFlightCount(); }

    std::atomic<int> uploadsInFlight{0};
    std::function<void()> onUpload;

private:
    LoopbackOnlyTransport client_;
};

/// Launches of one host, each a process of its own over the same Documents folder, against one
/// backend emulator that answers every request 50-500 ms late. The launches are forked before the
/// emulator's threads start; each waits for its turn, which brings the emulator's address.
class KilledHostTest : public EmulatedBackendTest {
protected:
    KilledHostTest() : EmulatedBackendTest(Start::inTheTest) {}

    std::size_t received(const std::string& method, const std::string& pathPattern) const {
        return emulator.requestsTo(method, pathPattern).size();
    }

    /// Forks launch `index`; it waits for the go, one line the parent writes to `go`, and runs
    /// when the line is whole (an empty line, or none, ends it at once). `earlierGoes`: the go
    /// descriptors of the launches forked before, which the child closes. Answers the child's id.
    static pid_t forkLaunch(int index, int killedLaunches, const std::vector<int>& earlierGoes,
                            int& go) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0) {
            return -1;
        }
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            for (int earlier : earlierGoes) {
                ::close(earlier);
            }
            std::string text;
            char c = 0;
            while (::read(fds[0], &c, 1) == 1 && c != '\n') {
                text += c;
            }
            if (text.empty()) {
                ::_exit(0);
            }
            try {
                runLaunch(index, killedLaunches, json::parse(text));
            } catch (const std::exception& e) {
                note("ends", std::to_string(index) + " threw: " + e.what());
            }
            ::_exit(4);
        }
        ::close(fds[0]);
        go = fds[1];
        return pid;
    }

    /// One launch of the host. Launches below `killedLaunches` kill themselves (SIGKILL) a few
    /// milliseconds after the first position upload that leaves once they fed a seeded number
    /// of fixes; the last one feeds as many, then runs until it has nothing left to send.
    [[noreturn]] static void runLaunch(int index, int killedLaunches, const json& go) {
        platform::resetProcessState(platform::ResetDepth::ChildStart);
        platform::Clock::useReal();
        BackendSettings settings;
        settings.operationsApiBase = go["url"];
        settings.authorizationServerBase = go["url"];
        settings.publicApiBase = go["url"];
        settings.crashServiceBase = go["url"];
        settings.crashAppId = kCrashAppId;
        CostantsApi::setBackendSettings(settings);
        useLocalServer(go["ca"]);
        auto transport = std::make_shared<UploadWatchingTransport>();
        platform::HttpSession::shared().setTransport(transport);
        RegisteringProcedure::resetProcessState();
        QVModelUtility::patchInProgress = false;
        platform::DeviceSimulator::shared().settings().authorization =
            platform::AuthorizationStatus::AuthorizedAlways;

        std::mt19937 rng(go["seed"].get<std::uint32_t>() + static_cast<std::uint32_t>(index));
        const int feedBeforeKill = std::uniform_int_distribution<int>(3, 12)(rng);
        const auto killDelay =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng));
        const bool killed = index < killedLaunches;
        std::thread([index] {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            note("ends", std::to_string(index) + " overran");
            ::_exit(3);
        }).detach();

        auto quorvel =
            Quorvel::sharedInstance([](const std::string& id) { note("device ids heard", id); });
        quorvel->setTrackingListenerWithListener(*platform::classOf<NotedPositions>());
        quorvel->setConsentStatusWithIsGranted(true);
        quorvel->enable();

        auto& loop = platform::MainLoop::main();
        Stays stays(platform::fromEpochSeconds(go["start"].get<double>()),
                    static_cast<int>(notes("fed").size()));
        int fedHere = 0;
        std::optional<SteadyClock::time_point> armed;
        bool killing = false;
        transport->onUpload = [&, index] {
            if (!armed || killing) {
                return;
            }
            killing = true;
            std::thread([transport, index, killDelay] {
                std::this_thread::sleep_for(killDelay);
                note("kills", std::to_string(index) + " " +
                                  std::to_string(transport->uploadsInFlight.load()));
                ::kill(::getpid(), SIGKILL);
            }).detach();
        };
        auto feeding =
            loop.scheduleTimer(std::chrono::milliseconds(200), true, [&](platform::Timer& timer) {
                if (!killed && fedHere == feedBeforeKill) {
                    timer.invalidate();  // the last launch stops feeding here
                    return;
                }
                hostWork();
                note("fed", std::to_string(stays.fed()));
                NewVisitEngine::shared().handlerPositionReception(stays.next());
                if (++fedHere == feedBeforeKill && killed) {
                    armed = SteadyClock::now();
                }
            });
        while (killed || fedHere < feedBeforeKill) {
            loop.runFor(std::chrono::milliseconds(100));
            if (armed && !killing && SteadyClock::now() - *armed > std::chrono::seconds(8)) {
                // No upload left for 8 s: the launch is killed all the same.
                note("kills", std::to_string(index) + " 0");
                ::kill(::getpid(), SIGKILL);
            }
        }
        feeding->invalidate();
        // A stay ends with its confirmation, which is worth an upload.
        if (stays.fed() % 2 == 1) {
            note("fed", std::to_string(stays.fed()));
            NewVisitEngine::shared().handlerPositionReception(stays.next());
        }
        auto& uploader = LocationUploaderEngine::shared();
        const bool flushed = loop.runUntil(
            [&] {
                return ModuleKeys().isModuleRegistered() && uploader.getInternalQueue().empty() &&
                       !uploader.waitingPatchPosition() &&
                       PersistentManager::shared().readInt(
                           LocationUploaderKey::intDateLastSending) == 0;
            },
            std::chrono::seconds(40));
        loop.runFor(std::chrono::milliseconds(300));
        note("ends", std::to_string(index) + (flushed ? " flushed" : " not flushed"));
        ::_exit(0);
    }
};

TEST_F(KilledHostTest, EveryPositionHeardReachesTheBackendUnderOneDevice) {
    constexpr int kKilled = 5;
    notesFolder() = documents();
    std::vector<std::pair<pid_t, int>> launches;
    std::vector<int> goes;
    for (int i = 0; i <= kKilled; ++i) {
        int go = -1;
        const pid_t pid = forkLaunch(i, kKilled, goes, go);
        if (pid <= 0) {
            break;
        }
        launches.emplace_back(pid, go);
        goes.push_back(go);
    }
    // Whatever stops the test, every launch not run yet finds its go closed and ends.
    auto reap = [&launches](std::size_t from) {
        for (std::size_t i = from; i < launches.size(); ++i) {
            ::close(launches[i].second);
            ::waitpid(launches[i].first, nullptr, 0);
        }
    };
    if (launches.size() != kKilled + 1) {
        reap(0);
        FAIL() << "only " << launches.size() << " launches could be forked";
    }
    startBackend();
    if (HasFatalFailure()) {
        reap(0);
        return;
    }
    emulator.setAnswerDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(500), 63);
    emulator.setTokenLifetime(3);
    const json go = {
        {"url", emulator.baseUrl()},
        {"ca", emulator.caFile()},
        {"seed", 20261216},
        {"start", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      24 * 3600.0}};
    const std::string goText = go.dump() + "\n";
    for (std::size_t i = 0; i < launches.size(); ++i) {
        if (::write(launches[i].second, goText.data(), goText.size()) !=
            static_cast<ssize_t>(goText.size())) {
            reap(i);
            FAIL() << "launch " << i << " could not be started";
        }
        ::close(launches[i].second);
        int status = 0;
        ::waitpid(launches[i].first, &status, 0);
        const bool last = i + 1 == launches.size();
        EXPECT_TRUE(last ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                         : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "launch " << i << " ended with status " << status;
    }
    EXPECT_TRUE(emulator.waitUntilIdle(std::chrono::seconds(10)));

    // Each killed launch died with an upload in flight; the last one sent everything.
    const auto kills = notes("kills");
    EXPECT_EQ(kills.size(), static_cast<std::size_t>(kKilled));
    for (const auto& k : kills) {
        EXPECT_NE(k.substr(k.find(' ') + 1), "0") << "launch " << k << ": no upload in flight";
    }
    EXPECT_EQ(notes("ends"), std::vector<std::string>{std::to_string(kKilled) + " flushed"});

    // One device, enrolled once, and the host heard only its id.
    const auto device = [&]() -> std::optional<std::string> {
        for (const auto& id : backend.deviceIds()) {
            if (id != kDeviceId) {
                return id;
            }
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(device);
    EXPECT_EQ(received("POST", BackendContract::kModulesPath), 1u);
    const auto idsHeard = notes("device ids heard");
    EXPECT_FALSE(idsHeard.empty());
    EXPECT_EQ(std::set<std::string>(idsHeard.begin(), idsHeard.end()),
              std::set<std::string>{*device});

    // Every position the host heard is at the backend, and only positions fed are.
    const auto heardLines = notes("heard");
    const std::set<std::string> heard(heardLines.begin(), heardLines.end());
    ASSERT_FALSE(heard.empty());
    std::map<std::string, int> stored;
    for (const auto& p : backend.positions(*device)) {
        ++stored[p.value("timestamp", "")];
    }
    for (const auto& t : heard) {
        EXPECT_TRUE(stored.count(t)) << t << " was heard and never reached the backend";
    }
    Stays fed(platform::fromEpochSeconds(go["start"].get<double>()));
    std::set<std::string> fedTimes;
    for (std::size_t i = 0; i < notes("fed").size(); ++i) {
        fedTimes.insert(*fed.next()->getTimestamp());
    }
    int duplicates = 0;
    for (const auto& [t, n] : stored) {
        EXPECT_TRUE(fedTimes.count(t)) << t << " is at the backend and was never fed";
        duplicates += n - 1;
    }
    std::cout << "[killed host] launches " << launches.size() << ", fixes fed "
              << notes("fed").size() << ", positions heard " << heard.size() << ", at the backend "
              << stored.size() << " (" << duplicates << " sent again after a kill)"
              << ", position uploads "
              << received("POST", BackendContract::kModulesPath + "/.*/positions") +
                     received("PATCH", BackendContract::kModulesPath + "/.*/positions/.*")
              << std::endl;
}

}  // namespace
