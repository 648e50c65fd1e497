// The backend pipeline's own cost over the in-process fake transport: token check, standard
// headers, queue, executor and reply convention, from request to callback; and 1,000 calls made
// without a token, replayed after one token fetch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"
#include "transport/PModuleConnection.h"

using namespace quorvel;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

const std::string kTokenUrl = "https://auth.test/oauth2/token";
const std::string kCallUrl = "https://api.test/v2/modules/dev-1";

// Connection exists so the benchmarks can build a PModuleConnection with no arguments, over a
// TokenClient of its own held through a shared pointer.
class Connection : public PModuleConnection {
public:
    Connection() : PModuleConnection(std::make_shared<TokenClient>()) {}
};

// The fake is kept beside the connection so that each benchmark can clear and inspect the requests
// it recorded.
struct Setup {
    std::shared_ptr<platform::FakeHttpTransport> fake;
    Connection connection;
};

Setup& setup() {
    // Built once per process. All settings, stored credentials and the device ID are written
    // before `new Setup` constructs the Connection, and the Setup is never deleted, so later
    // benchmarks reuse the same connection and fake.
    static Setup* s = [] {
        platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9));
        platform::Console::setMuted(true);
        // The folder is static because std::atexit takes a plain function: the lambda cannot
        // capture anything, but it can name a static variable.
        static const std::string documents = test::makeTempDirectory("quorvel-bench");
        platform::Files::setDocumentsDirectory(documents);
        std::atexit([] { test::removeTree(documents); });
        CostantsApi::setBackendSettings(
            {"https://api.test", "https://auth.test", "https://public.test"});
        platform::Reachability::setOverride(true);
        Encryption().setEncriptedValue("client-1", Costants::MODULE_CLIENT_ID,
                                       Costants::MODULE_CLIENT_ID_ENCRIPTION);
        Encryption().setEncriptedValue("secret-1", Costants::MODULE_CLIENT_SECRET,
                                       Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
        PersistentManager::shared().storeString(Costants::DEVICE_ID, "dev-1");
        // The day's daily operations already ran: a token reply runs only the pipeline measured.
        PersistentManager::shared().storeInt(
            Costants::QV_DAILY_CHECK, platform::Clock::localFields(platform::Clock::now()).day);
        auto* made = new Setup;
        made->fake = std::make_shared<platform::FakeHttpTransport>();
        made->fake->on(
            HttpMethod::Post, kTokenUrl,
            FakeReply::json(
                200, {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 3600}}));
        // Every call to the module answers 200 with a small JSON body, so each call costs the
        // same.
        made->fake->on(HttpMethod::Post, kCallUrl + "*", FakeReply::json(200, {{"ok", true}}));
        platform::HttpSession::shared().setTransport(made->fake);
        return made;
    }();
    return *s;
}

// One body is shared by every request, so building it stays out of the timed loop.
const nlohmann::json kBody = {{"items", {{{"lat", 45.07}, {"lng", 7.68}, {"accuracy", 12.5}}}}};

// The callback only counts answers through the reference, so `answered` must outlive the main loop
// run that delivers the replies. Each call also passes its index `i`.
void issue(Connection& connection, std::size_t& answered, int count) {
    for (int i = 0; i < count; ++i) {
        connection.request(
            HttpMethod::Post, kCallUrl, kBody,
            [&answered](std::optional<nlohmann::json>, std::int64_t) { ++answered; }, i);
    }
}

// Calls with a valid token, from request to callback.
void BM_CallWithValidToken(benchmark::State& state) {
    Setup& s = setup();
    // A valid token is stored before timing begins, so the calls should not queue behind a token
    // fetch.
    TokenClient().storeToken(
        {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    const auto batch = static_cast<int>(state.range(0));
    std::size_t answered = 0;
    for (auto _ : state) {
        issue(s.connection, answered, batch);
        // Replies are delivered only while the main loop runs. Clearing the recorded requests
        // keeps the fake's log from growing across iterations.
        platform::MainLoop::main().runUntilIdle();
        s.fake->clearRequests();
    }
    // Each call must be answered exactly once. For example, 10 iterations with a batch of 100 must
    // give exactly 1,000 answers.
    if (answered != static_cast<std::size_t>(state.iterations() * batch)) {
        state.SkipWithError("a call was not answered exactly once");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CallWithValidToken)->Arg(1)->Arg(100);

// The pipeline alone: from request to the hand-off to the HTTP client (replies run untimed).
void BM_RequestToHandOff(benchmark::State& state) {
    Setup& s = setup();
    TokenClient().storeToken(
        {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    std::size_t answered = 0;
    for (auto _ : state) {
        issue(s.connection, answered, 100);
        // Only issuing the 100 requests is timed; running the loop and clearing requests fall
        // outside the measurement.
        state.PauseTiming();
        platform::MainLoop::main().runUntilIdle();
        s.fake->clearRequests();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RequestToHandOff);

// 1,000 calls made without a token: queued, one token request, replayed oldest first.
void BM_ThousandQueuedCallsAfterOneTokenFetch(benchmark::State& state) {
    Setup& s = setup();
    std::size_t answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The token is deleted again before each iteration, so every run queues all 1,000 calls
        // and needs its own fetch. `answered` is reset so the check below applies to this
        // iteration alone.
        TokenClient().deleteToken();
        s.fake->clearRequests();
        answered = 0;
        state.ResumeTiming();
        issue(s.connection, answered, 1000);
        platform::MainLoop::main().runUntilIdle();
        // The check passes only when all 1,000 calls were answered and exactly one POST went to
        // the token URL.
        if (answered != 1000 || s.fake->requestsMatching(HttpMethod::Post, kTokenUrl).size() != 1) {
            state.SkipWithError("expected one token fetch and 1,000 answers");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandQueuedCallsAfterOneTokenFetch)->Unit(benchmark::kMillisecond);

}  // namespace
