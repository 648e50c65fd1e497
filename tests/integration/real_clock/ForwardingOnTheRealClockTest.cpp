// The forwarder as a host runs it, on the real clock: the flow delivers a position every 2 s to
// the host's listener and to the forwarder, whose endpoint (the emulator's, over HTTPS on
// loopback) fails its first two attempts. The attempts stay one at a time and 30 s apart; the
// third comes 30 s after the second failed, not after the doubled wait, and everything the host
// heard reaches the endpoint in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "host_services/CustomEndpointBuilder.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/simulator/DeviceSimulator.h"
#include "positions/QVLocation.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"
#include "visits/NewVisitEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::realclockforwarding {

using namespace quorvel::emulator;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

/// A position the host's tracking listener heard: when, and its latitude.
struct Heard {
    SteadyClock::time_point at;
    double latitude;
};

std::vector<Heard>& heard() {
    static auto& record = recordOfEachTest<std::vector<Heard>>();
    return record;
}

class HeardForwards : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        heard().push_back({SteadyClock::now(), location.latitude()});
    }
};
QV_REGISTER_CLASS(HeardForwards);

/// One request to the host's endpoint.
struct Forward {
    SteadyClock::time_point sent;
    std::optional<SteadyClock::time_point> answered;
    int status = 0;
    std::vector<double> carried;
};

/// The real HTTP client (loopback only), with a record of every request to the host's endpoint;
/// `onAnswer` runs as each answer reaches the framework, before the forwarder hears it.
class ForwardWatchingTransport : public platform::HttpTransport {
public:
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        if (request.url.find(BackendContract::kHostEndpointPath) == std::string::npos) {
            client_.send(std::move(request), std::move(done));
            return;
        }
        auto forward = std::make_shared<Forward>();
        forward->sent = SteadyClock::now();
        const json body = json::parse(request.body);
        for (const auto& item : body["items"]) {
            forward->carried.push_back(item["location"]["latitude"].get<double>());
        }
        forwards.push_back(forward);
        mostInFlight = std::max(mostInFlight, ++inFlight);
        client_.send(std::move(request),
                     [this, forward, done = std::move(done)](platform::TransportReply reply) {
                         --inFlight;
                         forward->answered = SteadyClock::now();
                         forward->status = reply.status.value_or(0);
                         if (onAnswer) {
                             onAnswer();
                         }
                         done(std::move(reply));
                     });
    }
    std::size_t inFlightCount() const override { return client_.inFlightCount(); }

    std::vector<std::shared_ptr<Forward>> forwards;
    int inFlight = 0;
    int mostInFlight = 0;
    std::function<void()> onAnswer;

private:
    LoopbackOnlyTransport client_;
};

class ForwardingOnTheRealClockTest : public FrameworkBackendTest {
protected:
    ForwardingOnTheRealClockTest() : FrameworkBackendTest(false) {}

    void SetUp() override {
        FrameworkBackendTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        platform::Clock::useReal();
        transport = std::make_shared<ForwardWatchingTransport>();
        platform::HttpSession::shared().setTransport(transport);
        platform::DeviceSimulator::shared().settings().authorization =
            platform::AuthorizationStatus::AuthorizedAlways;
    }

    std::shared_ptr<ForwardWatchingTransport> transport;
};

/// Seconds from `from` to `to`.
double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST_F(ForwardingOnTheRealClockTest,
       PositionsDeliveredEvery2sFindTheEndpointBackWithin30sOfItsLastFailure) {
    auto& loop = platform::MainLoop::main();
    emulator.injectFault("POST", BackendContract::kHostEndpointPath, Fault::withStatus(503), 2);
    auto quorvel = Quorvel::sharedInstance();
    quorvel->setTrackingListenerWithListener(*platform::classOf<HeardForwards>());
    quorvel->setConsentStatusWithIsGranted(true);
    quorvel->setCustomEndpointWithEndpoint(
        CustomEndpointBuilder().setUrl(backend.hostEndpointUrl()).build());
    quorvel->enableCustomEndpoint();

    // The flow delivers a position every 2 s: a drive a day ago, a fix a minute, each about a
    // kilometre from the one before.
    const platform::TimePoint dayAgo = platform::Clock::now() - std::chrono::hours(24);
    int fed = 0;
    auto feeding = loop.scheduleTimer(std::chrono::seconds(2), true, [&](platform::Timer&) {
        const std::string time =
            QVDateFormatter::stringFromDate(dayAgo + std::chrono::minutes(fed));
        NewVisitEngine::shared().handlerPositionReception(std::make_shared<PositionModel>(
            PositionModel::fromJson({{"timestamp", time},
                                     {"confirmedAt", time},
                                     {"lat", 45.0 + 0.01 * fed},
                                     {"lng", 7.68},
                                     {"accuracy", 10.0},
                                     {"motionActivity", "automotive"},
                                     {"isLast", false}})));
        ++fed;
    });

    // When the second attempt has failed, a mark 45 s later: the forwarder's doubled wait (60 s)
    // would still run then, its wait for a position delivered meanwhile (30 s) would not. Both
    // are timers of the one loop, which fires them in the order they are due, however late.
    std::optional<SteadyClock::time_point> outageEnded;
    std::shared_ptr<platform::Timer> mark;
    std::optional<std::size_t> attemptsAtTheMark;
    transport->onAnswer = [&] {
        if (transport->forwards.size() == 2 && !mark) {
            outageEnded = SteadyClock::now();
            mark = loop.scheduleTimer(std::chrono::seconds(45), false, [&](platform::Timer&) {
                attemptsAtTheMark = transport->forwards.size();
            });
        }
    };
    auto thirdAnswered = [&] {
        return transport->forwards.size() >= 3 && transport->forwards[2]->answered;
    };
    // A generous limit: the run goes on at once when the third attempt is answered.
    EXPECT_TRUE(loop.runUntil([&] { return thirdAnswered() || attemptsAtTheMark; },
                              std::chrono::seconds(150)));
    feeding->invalidate();
    if (mark) {
        mark->invalidate();
    }
    EXPECT_TRUE(
        loop.runUntil([&] { return transport->inFlight == 0 && storedForwardQueue().empty(); },
                      std::chrono::seconds(20)));

    const auto& forwards = transport->forwards;
    ASSERT_GE(forwards.size(), 3u);
    ASSERT_TRUE(outageEnded);
    EXPECT_EQ(forwards[0]->status, 503);
    EXPECT_EQ(forwards[1]->status, 503);
    EXPECT_EQ(forwards[2]->status, 200);
    EXPECT_FALSE(attemptsAtTheMark && *attemptsAtTheMark < 3)
        << "the third attempt waited for the doubled wait";
    // One attempt at a time, each at least 30 s after the failure before it (the clocks may
    // differ by a slew of a few milliseconds).
    EXPECT_EQ(transport->mostInFlight, 1);
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(forwards[i - 1]->answered);
        EXPECT_GE(secondsBetween(*forwards[i - 1]->answered, forwards[i]->sent), 29.9)
            << "attempt " << i;
    }
    // The first position the host heard after the second failure went with the third attempt,
    // which the endpoint took.
    auto firstAfter = std::find_if(heard().begin(), heard().end(),
                                   [&](const Heard& h) { return h.at >= *outageEnded; });
    ASSERT_NE(firstAfter, heard().end());
    EXPECT_EQ(
        std::count(forwards[2]->carried.begin(), forwards[2]->carried.end(), firstAfter->latitude),
        1);
    // Everything the host heard reached the endpoint, in the order heard.
    std::vector<double> heardLatitudes;
    for (const Heard& h : heard()) {
        heardLatitudes.push_back(h.latitude);
    }
    std::vector<double> taken;
    for (const auto& batch : backend.forwardedBatches()) {
        for (const auto& item : batch.items) {
            taken.push_back(item["location"]["latitude"].get<double>());
        }
    }
    EXPECT_EQ(taken, heardLatitudes);

    std::cout << std::fixed << std::setprecision(1) << "[real clock] forward attempts at";
    for (const auto& f : forwards) {
        std::cout << " " << secondsBetween(forwards[0]->sent, f->sent) << " s (" << f->status
                  << ")";
    }
    std::cout << "; the first forward " << secondsBetween(*outageEnded, forwards[2]->sent)
              << " s after the last failure, positions heard " << heard().size() << " of " << fed
              << " fed" << std::endl;
}

}  // namespace quorvel::test::realclockforwarding
