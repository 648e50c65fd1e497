// Forwarding to the emulator's host endpoint under scripted faults: server errors, no reply, the
// endpoint's own 401, a reply that never comes, the network gone, and the process killed at each
// step. No forwarded position is lost (a batch the endpoint took just before a kill comes twice),
// resends stay bounded in rate while the endpoint is down, the endpoint gets only its own header
// fields and query values, and its answers leave the backend's credentials alone.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Costants.h"
#include "diagnostics/QVDateFormatter.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/reachability/Reachability.h"
#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "transport/ModuleRegisteredConn.h"
#include "transport/PToken.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

const std::string kHostKey = "host-key-77";
const std::string kQueryValue = "a&b c/#?";

double lat(int n) {
    return 45.0 + 0.001 * n;
}

std::shared_ptr<PositionModel> delivered(int n) {
    const std::string t =
        QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::minutes(n));
    return std::make_shared<PositionModel>(PositionModel::fromJson({{"timestamp", t},
                                                                    {"confirmedAt", t},
                                                                    {"lat", lat(n)},
                                                                    {"lng", 9.19},
                                                                    {"accuracy", 10.0}}));
}

void deliver(int n) {
    ForwarderLocation::sharedInstance().forwardLocation(delivered(n));
}

/// Forwarding on, to `url`, with one header field and one query value of the host's own.
void useEndpoint(const std::string& url) {
    auto endpoint = CustomEndpointBuilder()
                        .setUrl(url)
                        .setHeader("X-Host-Key", kHostKey)
                        .setQueryStringParameter("src", kQueryValue)
                        .setEnabled(true)
                        .build();
    ForwarderLocation::sharedInstance().setEndpointObject(endpoint);
}

/// The latitudes the endpoint accepted, batch after batch.
std::vector<double> accepted(const BackendContract& backend) {
    std::vector<double> out;
    for (const auto& batch : backend.forwardedBatches()) {
        for (const auto& item : batch.items) {
            out.push_back(item["location"]["latitude"].get<double>());
        }
    }
    return out;
}

void setClientTimeout(platform::Duration timeout) {
    auto configuration = platform::HttpSession::shared().configuration();
    configuration.timeout = timeout;
    platform::HttpSession::shared().setConfiguration(configuration);
}

class ForwardingFaultsTest : public FrameworkBackendTest {
protected:
    void SetUp() override {
        FrameworkBackendTest::SetUp();
        backend.requireHostHeader("X-Host-Key", kHostKey);
    }
    std::size_t attempts() const {
        return emulator.requestsTo("POST", BackendContract::kHostEndpointPath).size();
    }
};

TEST_F(ForwardingFaultsTest, ScriptedFaultsLoseNothingAndLeaveTheBackendsCredentialsAlone) {
    registerDevice();
    std::shared_ptr<ReplyRecord> patch;
    ModuleRegisteredConn::sharedInstance().patchModule({{"customId", "a"}}, recorder(patch));
    await(patch);
    ASSERT_EQ(patch->status, 200);
    const auto clientToken = TokenClient().readToken();
    const bool tracking = PersistentManager::shared().readBool(Costants::TRACKING_ENABLED_UPDATE);
    ASSERT_TRUE(clientToken);
    emulator.clearRequests();

    useEndpoint(backend.hostEndpointUrl());
    setClientTimeout(std::chrono::seconds(3));
    const std::string path = BackendContract::kHostEndpointPath;
    emulator.injectFault("POST", path, Fault::withStatus(503));
    emulator.injectFault("POST", path, Fault::noReply());
    emulator.injectFault("POST", path, Fault::withStatus(401));
    emulator.injectFault("POST", path, Fault::delayed(std::chrono::milliseconds(6000)));
    emulator.injectFault("POST", path, Fault::withStatus(429));
    emulator.injectFault("POST", path, Fault::html(502));
    for (int n = 0; n < 40; ++n) {
        deliver(n);
        runUntil([] { return false; }, std::chrono::minutes(1));
    }
    ASSERT_TRUE(runUntil([] { return storedForwardQueue().empty(); }, std::chrono::hours(1)));

    const auto got = accepted(backend);
    EXPECT_EQ(std::set<double>(got.begin(), got.end()).size(), 40u) << "every position arrived";
    // A failed attempt is not taken; only an answer slower than the client's time-out (a loaded
    // machine) could bring a batch twice.
    EXPECT_GE(got.size(), 40u);
    EXPECT_GE(attempts(), 7u);
    for (const auto& batch : backend.forwardedBatches()) {
        EXPECT_EQ(batch.query.size(), 1u);
        EXPECT_EQ(batch.query.find("src")->second, kQueryValue);
        EXPECT_EQ(batch.headers.count("Authorization"), 0u);
        for (const auto& [name, value] : batch.headers) {
            EXPECT_NE(name.rfind("X-Quorvel", 0), 0u) << name;
        }
    }
    // The endpoint's 401 was only its answer.
    EXPECT_EQ(TokenClient().readToken(), clientToken);
    EXPECT_TRUE(ModuleKeys().isModuleRegistered());
    EXPECT_EQ(PersistentManager::shared().readBool(Costants::TRACKING_ENABLED_UPDATE), tracking);
    EXPECT_TRUE(emulator.requestsTo("POST", BackendEmulator::kTokenPath).empty());
    EXPECT_TRUE(emulator.requestsTo("GET", BackendContract::kClientAppPath).empty());
    // Neither the header value nor the query value reaches a log line.
    EXPECT_TRUE(
        linesWithAny(everyLogLine(documents()), {kHostKey, kQueryValue, "a%26b", "a&b"}).empty());
}

TEST_F(ForwardingFaultsTest, ResendsStayBoundedWhileTheEndpointIsDown) {
    useEndpoint(backend.hostEndpointUrl());
    emulator.injectFault("POST", BackendContract::kHostEndpointPath, Fault::withStatus(500), 1000);
    for (int n = 0; n < 180; ++n) {
        deliver(n);
        runUntil([] { return false; }, std::chrono::minutes(1));
    }
    // Three hours: each position is tried as it is heard, a minute after the last failure, and
    // nothing more (the doubled wait, 30 s up to 15 minutes, paces only the retries no position
    // asks for).
    EXPECT_LE(attempts(), 181u);
    EXPECT_GE(attempts(), 10u);
    EXPECT_EQ(storedForwardQueue().size(), 180u);
    emulator.clearFaults();
    ASSERT_TRUE(runUntil([] { return storedForwardQueue().empty(); }, std::chrono::hours(1)));
    EXPECT_EQ(accepted(backend).size(), 180u);
}

/// The process is killed at each step of a forward, one launch after another, over the same
/// Documents folder; each launch has an endpoint server of its own, as a separate machine would.
class ForwardingKillTest : public EmulatedBackendTest {
protected:
    // The emulator of the last launch starts after the children have run.
    ForwardingKillTest() : EmulatedBackendTest(Start::inTheTest) {}

    using Steps = std::function<void(BackendEmulator&, const std::function<void()>& killNow)>;

    /// One launch in a process of its own: `steps` run against a fresh endpoint server, then the
    /// process ends at once, without any clean-up (`killNow` ends it earlier, from any thread).
    /// What it leaves in its temporary folder (the server's keys) goes after it. Answers what its
    /// endpoint accepted.
    std::vector<double> launch(const std::string& name, const Steps& steps) {
        const std::string file = documents() + "/" + name + ".accepted";
        const std::string temporary = makeTempDirectory("quorvel-forwarding-launch");
        const ChildRun run = runInChild([&] {
            ::setenv("TMPDIR", temporary.c_str(), 1);
            auto* server = new BackendEmulator;  // never destroyed: the process is killed
            auto* contract = new BackendContract(*server);
            ASSERT_TRUE(server->start()) << "the endpoint server did not start";
            useLocalServer(server->caFile());
            contract->requireHostHeader("X-Host-Key", kHostKey);
            useEndpoint(contract->hostEndpointUrl());
            auto killNow = [contract, file] {
                platform::Files::writeWhole(file, json(accepted(*contract)).dump());
                std::fflush(nullptr);
                ::_exit(0);
            };
            steps(*server, killNow);
            killNow();
        });
        removeTree(temporary);
        EXPECT_TRUE(run.passed()) << name;
        auto text = platform::Files::readWhole(file);
        std::vector<double> out;
        if (text) {
            for (const auto& v : json::parse(*text)) {
                out.push_back(v.get<double>());
            }
        }
        return out;
    }
};

TEST_F(ForwardingKillTest, AKillAtAnyStepLosesNoForwardedPosition) {
    std::map<double, int> taken;
    auto count = [&](const std::vector<double>& lats) {
        for (double l : lats) {
            ++taken[l];
        }
    };
    const std::string path = BackendContract::kHostEndpointPath;
    // Offline, on a device that never enrolled: queued only.
    count(launch("offline", [](BackendEmulator&, const auto&) {
        platform::Reachability::setOverride(false);
        deliver(0);
        deliver(1);
        platform::MainLoop::main().runFor(std::chrono::minutes(5));
    }));
    // The launch sends what was left; the endpoint fails; a new position waits for the retry.
    count(launch("server error", [&](BackendEmulator& server, const auto&) {
        server.injectFault("POST", path, Fault::withStatus(503));
        ForwarderLocation::sharedInstance().resumeForwarding();
        platform::MainLoop::main().runUntilIdle();
        deliver(2);
        platform::MainLoop::main().runFor(std::chrono::seconds(10));
    }));
    // The endpoint refuses the host's key; then no reply ever comes back in time.
    count(launch("refused, then no answer", [&](BackendEmulator& server, const auto&) {
        server.injectFault("POST", path, Fault::withStatus(401));
        server.injectFault("POST", path, Fault::delayed(std::chrono::milliseconds(2500)));
        setClientTimeout(std::chrono::seconds(1));
        ForwarderLocation::sharedInstance().resumeForwarding();
        platform::MainLoop::main().runUntilIdle();
        deliver(3);
        platform::MainLoop::main().runFor(std::chrono::seconds(31));
        platform::MainLoop::main().runUntilIdle();
    }));
    // The endpoint takes the batch, and the process dies before the answer arrives.
    count(launch("in flight", [&](BackendEmulator& server, const std::function<void()>& killNow) {
        server.injectFault("POST", path, Fault::answerLate(std::chrono::seconds(20)));
        ForwarderLocation::sharedInstance().resumeForwarding();
        deliver(4);  // waits behind the open send
        std::thread([&server, killNow] {
            // The route records what it takes before the answer is held back.
            while (server.requestsTo("POST", BackendContract::kHostEndpointPath).empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            killNow();
        }).detach();
        platform::MainLoop::main().runUntilIdle();  // waits for the answer; the kill comes first
    }));
    EXPECT_EQ(storedForwardQueue().size(), 5u);

    // The last launch sends everything still queued.
    startBackend();
    backend.requireHostHeader("X-Host-Key", kHostKey);
    useEndpoint(backend.hostEndpointUrl());  // the host sets its endpoint at every launch
    ForwarderLocation::sharedInstance().resumeForwarding();
    ASSERT_TRUE(platform::MainLoop::main().runUntil([] { return storedForwardQueue().empty(); },
                                                    std::chrono::hours(1)));
    platform::MainLoop::main().runUntilIdle();
    count(accepted(backend));

    for (int n = 0; n <= 4; ++n) {
        EXPECT_GE(taken[lat(n)], 1) << "position " << n << " lost";
    }
    int duplicates = 0;
    for (const auto& [l, times] : taken) {
        duplicates += times - 1;
    }
    EXPECT_EQ(taken.size(), 5u);
    // Positions 0 to 3 went with the send the endpoint took just before the kill, and again.
    EXPECT_EQ(duplicates, 4);
}

}  // namespace
