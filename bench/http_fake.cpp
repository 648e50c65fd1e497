// Requests per second through the HTTP session and the in-process fake transport: encoding,
// default headers, the fake's routing, reply reading and the completion on the main loop.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "support/FakeHttpTransport.h"

using namespace quorvel::platform;

namespace {

// Builds the fake once per process, in the initializer of a function-local static: it sets virtual
// time and preferred languages, registers the two routes, and installs the fake into the shared
// session. Later calls only return the same instance.
std::shared_ptr<FakeHttpTransport> installFake() {
    static std::shared_ptr<FakeHttpTransport> fake = [] {
        Clock::useVirtual(Clock::fromUtc(2026, 3, 2, 9));
        Bundle::setPreferredLanguages({"en", "it"});
        auto f = std::make_shared<FakeHttpTransport>();
        // The `*` stands where BM_JsonPost's URL has dev-1.
        f->on(HttpMethod::Post, "https://api.test/v2/modules/*/positions",
              FakeReply::json(201, {{"items", nlohmann::json::array({{{"id", "p1"}}})}}));
        f->on(HttpMethod::Post, "https://auth.test/oauth2/token",
              FakeReply::json(
                  200, {{"access_token", "abc"}, {"token_type", "Bearer"}, {"expires_in", 3600}}));
        HttpSession::shared().setTransport(f);
        return f;
    }();
    return fake;
}

// Each timed iteration queues `batch` requests and then drains the main loop once. A batch of 100
// is therefore answered in one pass rather than one pass per request.
void sendBatch(benchmark::State& state, const HttpRequest& request) {
    const auto batch = static_cast<int>(state.range(0));
    std::size_t answered = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // The completion captures `answered` by reference, so it must run before sendBatch
            // returns; the runUntilIdle call inside the loop makes sure of that.
            HttpSession::shared().request(
                request, [&](const HttpResponse& r) { answered += r.status.has_value() ? 1 : 0; });
        }
        MainLoop::main().runUntilIdle();
        // Called inside the timed loop, so this step's cost is counted in every iteration.
        installFake()->clearRequests();
    }
    // Counts requests rather than iterations: 50 iterations at Arg(100) report 5000 items.
    state.SetItemsProcessed(state.iterations() * batch);
    benchmark::DoNotOptimize(answered);
}

void BM_JsonPost(benchmark::State& state) {
    installFake();
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = "https://api.test/v2/modules/dev-1/positions";
    request.parameters = {
        {"items", nlohmann::json::array({{{"latitude", 45.07},
                                          {"longitude", 7.68},
                                          {"accuracy", 12.5},
                                          {"date", "2026-03-02T09:00:00.000Z"}}})}};
    request.headers = {{"Authorization", "Bearer abc"}, {"X-Quorvel-Sdk-Version", "1.2.0"}};
    sendBatch(state, request);
}
BENCHMARK(BM_JsonPost)->Arg(1)->Arg(100);

void BM_FormTokenRequest(benchmark::State& state) {
    installFake();
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = "https://auth.test/oauth2/token";
    request.parameters = {{"grant_type", "client_credentials"}};
    // This request is form-encoded, unlike BM_JsonPost, which leaves `encoding` unset.
    request.encoding = ParameterEncoding::UrlForm;
    request.headers = {{"Authorization", "Basic bWs="}};
    sendBatch(state, request);
}
BENCHMARK(BM_FormTokenRequest)->Arg(100);

}  // namespace
