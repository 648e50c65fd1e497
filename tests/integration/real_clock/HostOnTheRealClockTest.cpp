// The framework as a host runs it: on the real clock, through the facade, against the backend
// emulator over HTTPS with every answer 50-300 ms late, so that the device's enrolment, its token
// fetches, its module patches and its position uploads overlap. Every exchange is answered once,
// every position the host heard reaches the backend once, and no reply is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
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
    explicit Stays(platform::TimePoint start) : start_(start) {}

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
    int fed_ = 0;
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

}  // namespace
