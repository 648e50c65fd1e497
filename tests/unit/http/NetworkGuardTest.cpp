// Tests never leave the machine: the test base's transport answers no reply at once, and real
// HTTP reaches loopback only.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::LoopbackOnlyTransport;
using quorvel::test::NoNetworkTransport;
using quorvel::test::PlatformTest;

namespace {

class NetworkGuardTest : public PlatformTest {
protected:
    struct Outcome {
        int calls = 0;
        bool insideTheCall = false;
        HttpResponse response;
    };

    std::shared_ptr<Outcome> get(const std::string& url) {
        auto outcome = std::make_shared<Outcome>();
        auto returned = std::make_shared<bool>(false);
        HttpRequest request;
        request.url = url;
        HttpSession::shared().request(request, [outcome, returned](const HttpResponse& r) {
            ++outcome->calls;
            outcome->insideTheCall = !*returned;
            outcome->response = r;
        });
        *returned = true;
        return outcome;
    }
};

TEST_F(NetworkGuardTest, TestBaseAnswersNoReplyOnTheNextTurnWithoutWaiting) {
    // The framework's default backend: without the guard this waits on the resolver.
    const std::string url = "https://api.quorvel.invalid/v2/client-app";
    auto outcome = get(url);
    EXPECT_EQ(outcome->calls, 0);
    MainLoop::main().runUntilIdle();

    ASSERT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->insideTheCall);
    EXPECT_FALSE(outcome->response.status.has_value());
    EXPECT_EQ(outcome->response.failure, "no network in tests");
    EXPECT_EQ(Clock::now(), quorvel::test::defaultStartTime()) << "no time passes";
    auto* transport = dynamic_cast<NoNetworkTransport*>(&HttpSession::shared().transport());
    ASSERT_NE(transport, nullptr) << "the test base installs the transport without network";
    EXPECT_EQ(transport->urls(), std::vector<std::string>{url});
    EXPECT_EQ(transport->inFlightCount(), 0u);
    EXPECT_EQ(Reachability::override(), std::optional<bool>(true))
        << "the network counts as up whatever the machine has";
}

TEST_F(NetworkGuardTest, RealHttpRefusesEveryAddressButLoopbackAndNamesIt) {
    quorvel::test::useLoopbackHttp();
    ASSERT_NE(dynamic_cast<LoopbackOnlyTransport*>(&HttpSession::shared().transport()), nullptr);
    struct Case {
        std::string url;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"https://api.quorvel.invalid/v2/modules", "api.quorvel.invalid"},
        {"https://hooks.example.org/positions", "hooks.example.org"},
        {"https://127.0.0.1.example.org/", "127.0.0.1.example.org"},
        {"http://localhost@evil.example/", "evil.example"},
        {"http://user:127.0.0.1@host.example:8080/", "host.example"},
        {"http://LOCALHOST.example/", "localhost.example"},
        {"http://128.0.0.1/", "128.0.0.1"},
        {"http://127.0.0.256/", "127.0.0.256"},
        {"http://[::2]:443/", "::2"},
        {"http://10.0.0.1:80/?next=http://127.0.0.1/", "10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::shared_ptr<Outcome> outcome;
        EXPECT_NONFATAL_FAILURE(
            {
                outcome = get(c.url);
                MainLoop::main().runUntilIdle();
            },
            "a test tried to reach " + c.named + " (");
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->response.status.has_value());
    }
    EXPECT_EQ(HttpSession::shared().transport().inFlightCount(), 0u);
}

TEST(NetworkGuardHostTest, LoopbackAddressesAreTheOnlyOnesAllowed) {
    struct Case {
        std::string url;
        std::string host;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1:38211/oauth2/token", "127.0.0.1", true},
        {"http://127.254.3.9/", "127.254.3.9", true},
        {"https://localhost:9/host/positions", "localhost", true},
        {"HTTP://LocalHost:9", "localhost", true},
        {"http://[::1]:8080/x", "::1", true},
        {"http://user:pw@127.0.0.1:1/", "127.0.0.1", true},
        {"https://api.quorvel.invalid/v2", "api.quorvel.invalid", false},
        {"http://127.0.0.1.example.org/", "127.0.0.1.example.org", false},
        {"http://localhost@evil.example/", "evil.example", false},
        {"http://127.0.0/", "127.0.0", false},
        {"http://127.0.0.1.1/", "127.0.0.1.1", false},
        {"http://127.0.0.1000/", "127.0.0.1000", false},
        {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", false},
        {"no scheme", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(quorvel::test::urlHost(c.url), c.host);
        EXPECT_EQ(quorvel::test::isLoopbackHost(c.host), c.loopback);
    }
}

}  // namespace
