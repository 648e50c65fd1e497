// Two processes of the host running the framework over one Documents folder: the first to open the
// store holds it while it runs; a second one, started meanwhile, goes on without the store (asks
// the backend nothing, tracks nothing, says why once), and nothing the first one's host heard is
// lost. A launch started while a killed one is still being ended by the kernel opens the store as
// ever. Either way a final launch, as the one device, uploads every position a host heard or keeps
// it queued until it is due.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/simulator/DeviceSimulator.h"
#include "storage/CoreDataController.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/SimulatorSupport.h"
#include "visits/LocationUploaderEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::onelaunch {

using emulator::BackendContract;

/// The file where every launch's host notes the positions it heard, one write per line.
std::string& heardFile() {
    static std::string path;
    return path;
}

/// The positions the host of this process heard.
std::vector<std::string>& heardHere() {
    static auto& heard = recordOfEachTest<std::vector<std::string>>();
    return heard;
}

class NotingListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        const std::string time = QVDateFormatter::stringFromDate(location.time());
        heardHere().push_back(time);
        EXPECT_TRUE(platform::Files::appendLine(heardFile(), time));
    }
};
QV_REGISTER_CLASS(NotingListener);

/// A launch of the host in a process of its own, forked when made: it runs its steps one at a
/// time, each when asked to, and the expectations that fail in a step fail the calling test.
class LaunchProcess {
public:
    explicit LaunchProcess(std::vector<std::function<void()>> steps) {
        int channel[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
            ADD_FAILURE() << "no channel to the launch process";
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(channel[0]);
            serve(steps, channel[1]);
        }
        ::close(channel[1]);
        fd_ = channel[0];
        if (pid_ < 0) {
            ADD_FAILURE() << "the launch process could not be forked";
        }
    }
    ~LaunchProcess() {
        ::close(fd_);  // a process still waiting for its next step ends
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LaunchProcess(const LaunchProcess&) = delete;
    LaunchProcess& operator=(const LaunchProcess&) = delete;

    pid_t pid() const { return pid_; }

    /// Has the process run its next step; true once it ran it with no failed expectation.
    bool next() {
        char go = 'G';
        if (pid_ <= 0 || ::send(fd_, &go, 1, MSG_NOSIGNAL) != 1) {
            return false;
        }
        std::string failures;
        char c = 0;
        ssize_t n = 0;
        while ((n = ::recv(fd_, &c, 1, 0)) == 1 && c != '\0') {
            failures += c;
        }
        if (n != 1) {
            ADD_FAILURE() << "the launch process ended during its step";
            return false;
        }
        if (!failures.empty()) {
            ADD_FAILURE() << "in the launch process:\n" << failures;
        }
        return failures.empty();
    }

    /// Kills the process outright (SIGKILL) and waits for its end.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    [[noreturn]] static void serve(const std::vector<std::function<void()>>& steps, int fd) {
        auto* failures = new FailureCollector;
        ::testing::UnitTest::GetInstance()->listeners().Append(failures);
        char go = 0;
        for (const auto& step : steps) {
            if (::recv(fd, &go, 1, 0) != 1) {
                break;
            }
            failures->text.clear();
            step();
            std::fflush(nullptr);
            const std::string report = failures->text + '\0';
            if (::send(fd, report.data(), report.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(report.size())) {
                break;
            }
        }
        while (::recv(fd, &go, 1, 0) == 1) {
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
};

class OneLaunchPerStoreTest : public FrameworkBackendTest {
protected:
    OneLaunchPerStoreTest() : FrameworkBackendTest(false) {}

    static platform::TimePoint at(int minutes) {
        return defaultStartTime() + std::chrono::minutes(minutes);
    }

    /// A launch of the host from `minute` on, where the device spends a quarter of an hour at each
    /// of a few places about a kilometre apart, starting at `latitude`: a backend that grants
    /// tokens and refuses uploads for now (nothing leaves the queue), the host's listener, consent
    /// and tracking enabled; it runs for `minutes`.
    static void launch(int minute, double latitude, int minutes) {
        setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
        fake() = std::make_shared<platform::FakeHttpTransport>();
        fake()->on(platform::HttpMethod::Post, kAuthServer + "/oauth2/token",
                   platform::FakeReply::json(200, tokenReply(100 * 24 * 3600)));
        fake()->on(platform::HttpMethod::Post, kModules + "/*", platform::FakeReply::empty(503));
        fake()->on(platform::HttpMethod::Patch, kModules + "/*", platform::FakeReply::empty(503));
        platform::HttpSession::shared().setTransport(fake());
        platform::Clock::useVirtual(at(minute));
        auto& sim = platform::DeviceSimulator::shared();
        sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
        TrackBuilder track({latitude, 7.0}, 5);
        for (int leg = 0; leg < 6; ++leg) {
            track.stay(900).move(leg % 2 == 0 ? 90 : 0, 1.5, 600);
        }
        sim.loadTrack(track.build());
        sim.start();
        auto quorvel = Quorvel::sharedInstance();
        quorvel->setTrackingListenerWithListener(*platform::classOf<NotingListener>());
        quorvel->setConsentStatusWithIsGranted(true);
        quorvel->enable();
        platform::MainLoop::main().runFor(std::chrono::minutes(minutes));
    }

    /// The first process: an enrolled device whose host hears positions for 40 minutes while the
    /// store cannot upload them; it then waits for its next step.
    static std::unique_ptr<LaunchProcess> firstProcess(std::function<void()> later = nullptr) {
        std::vector<std::function<void()>> steps = {[] {
            registerDevice();
            launch(0, 45.0, 40);
            EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
            EXPECT_FALSE(heardHere().empty());
        }};
        if (later) {
            steps.push_back(std::move(later));
        }
        return std::make_unique<LaunchProcess>(std::move(steps));
    }

    static std::shared_ptr<platform::FakeHttpTransport>& fake() {
        static std::shared_ptr<platform::FakeHttpTransport> transport;
        return transport;
    }

    void beforeBackend() override {
        setHost();
        heardFile() = documents() + "/heard-by-the-host.txt";
        children();
    }
    /// The launches before the final one, each in a process of its own.
    virtual void children() = 0;

    /// Every position a host heard, as noted.
    std::set<std::string> heard() const {
        std::set<std::string> times;
        std::istringstream lines(platform::Files::readWhole(heardFile()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                times.insert(line);
            }
        }
        return times;
    }

    /// A final launch, hours later, as the one device: every position a host heard reaches the
    /// backend, or waits in the upload queue while no batch of it is due yet.
    void finalLaunchKeepsEverythingHeard() {
        const auto heardTimes = heard();
        ASSERT_FALSE(heardTimes.empty());
        platform::MainLoop::main().runFor(std::chrono::hours(3));
        auto quorvel = Quorvel::sharedInstance();
        quorvel->enable();
        runUntil([] { return false; }, std::chrono::hours(1));
        std::set<std::string> uploaded;
        for (const auto& item : backend.positions(kDeviceId)) {
            uploaded.insert(item.value("timestamp", ""));
        }
        std::set<std::string> queued;
        for (const auto& position : LocationUploaderEngine::shared().getInternalQueue()) {
            queued.insert(position.getTimestamp().value_or(""));
        }
        EXPECT_FALSE(uploaded.empty());
        for (const auto& time : heardTimes) {
            EXPECT_TRUE(uploaded.count(time) + queued.count(time) > 0)
                << time << " was heard and is neither at the backend nor queued";
        }
        EXPECT_EQ(backend.deviceIds(), std::vector<std::string>{kDeviceId});
        EXPECT_EQ(received("POST", BackendContract::kModulesPath), 0u);
    }
};

// The second process starts while the first one runs, which goes on hearing positions after it and
// is killed later.
class ASecondProcessTest : public OneLaunchPerStoreTest {
protected:
    void children() override {
        auto first = firstProcess([] {
            platform::MainLoop::main().runFor(std::chrono::minutes(40));
            EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
        });
        ASSERT_TRUE(first->next());
        const std::string path = CoreDataController::storePath();
        EXPECT_TRUE(runInChild([&] {
                        launch(40, 46.0, 40);
                        EXPECT_TRUE(CoreDataController::shared().keptOff());
                        EXPECT_EQ(CoreDataController::shared().whyKeptOff(),
                                  "another running process holds this store");
                        // It asks the backend nothing and tracks nothing.
                        EXPECT_EQ(fake()->requests().size(), 0u);
                        EXPECT_TRUE(heardHere().empty());
                        const auto counters =
                            platform::DeviceSimulator::shared().stats().locationTotal();
                        EXPECT_EQ(counters.standardStartCalls, 0u);
                        EXPECT_EQ(counters.fixesDelivered, 0u);
                        // One line for the host, naming the cause.
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
                        EXPECT_EQ(consoleLinesStartingWith(
                                      "[Quorvel]: The stored data in " + path +
                                      " cannot be opened: another running process holds this "
                                      "store ("),
                                  1u);
                        EXPECT_EQ(consoleLinesEndingWith("): this launch goes on without it, the "
                                                         "next one opens it again once that "
                                                         "process has ended"),
                                  consoleLinesContaining("cannot be opened: another running"));
                    }).passed());
        // The first process goes on after the second one ended, and is killed.
        EXPECT_TRUE(first->next());
        first->kill();
    }
};

TEST_F(ASecondProcessTest, IsKeptOffTheStoreAndNothingTheFirstHeardIsLost) {
    finalLaunchKeepsEverythingHeard();
}

// A launch started while the kernel still ends the killed one: the killed process dies while the
// new launch waits for the store, which it then opens, tracks and keeps what it hears.
class ARelaunchAfterAKillTest : public OneLaunchPerStoreTest {
protected:
    void children() override {
        auto killed = firstProcess();
        ASSERT_TRUE(killed->next());
        const pid_t pid = killed->pid();
        EXPECT_TRUE(runInChild([pid] {
                        auto met = std::make_shared<std::atomic<int>>(0);
                        platform::CoreDataFaults::setStoreHeldHook([pid, met] {
                            ++*met;
                            ::kill(pid, SIGKILL);
                        });
                        launch(40, 46.0, 40);
                        EXPECT_EQ(met->load(), 1) << "the relaunch met the killed launch's hold";
                        EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
                        EXPECT_FALSE(CoreDataController::shared().keptOff());
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 0u);
                        EXPECT_FALSE(heardHere().empty());
                    }).passed());
        killed->kill();
    }
};

TEST_F(ARelaunchAfterAKillTest, OpensTheStoreAndLosesNothing) {
    finalLaunchKeepsEverythingHeard();
}

}  // namespace quorvel::test::onelaunch
