// How long the first https exchange of a fresh HTTP client holds the main loop (real clock),
// against the backend emulator on 127.0.0.1: the client reads the authorities it verifies a
// certificate against when its first TLS connection needs them. The time reported is the longest
// the loop was held between two turns of a timer that repeats every millisecond (its period
// included), from the request to its answer, less the time the loop's thread waited for a core.
// Argument 0: the system's authorities alone (the emulator's certificate is refused once its issuer
// was looked for in them, the system's bundle read too); 1: the emulator's authority in a hashed
// folder named by SSL_CERT_DIR, beside the system's (answered); 2: the client given a system whose
// hashed folder holds the emulator's authority, beside this system's bundle (answered by the
// folder); 3: the client given a system of this system's folder and a bundle of this system's and
// the emulator's authorities (answered once the bundle is read). BM_FirstTlsExchangeOfTheProcess
// runs first and once, with argument 1: the process's first TLS connection also sets up what the
// TLS library keeps for all of them.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "backend-emulator/BackendEmulator.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/TlsTrust.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::platform;

namespace {

struct Peer {
    emulator::BackendEmulator emulator;
    /// A folder that holds the emulator's authority under its subject hash, and a bundle of this
    /// system's authorities and the emulator's (in `documents`); empty when they could not be
    /// made.
    std::string hashed;
    std::string bundle;
    std::string documents;
    std::string error;
};

Peer& peer() {
    static Peer* made = [] {
        auto* p = new Peer;
        Clock::useReal();
        Console::setMuted(true);
        p->documents = test::makeTempDirectory("quorvel-bench-tls");
        Files::setDocumentsDirectory(p->documents);
        // What the run made in the temporary folder goes with it.
        std::atexit([] {
            Peer& made = peer();
            made.emulator.stop();
            test::removeTree(made.documents);
            if (!made.hashed.empty()) {
                test::removeTree(made.hashed);
            }
        });
        p->emulator.addRoute("GET", "/ping", emulator::Auth::None,
                             [](const emulator::ReceivedRequest&) {
                                 return emulator::Reply::json(200, {{"ok", true}});
                             });
        if (!p->emulator.start(0, &p->error)) {
            return p;
        }
        auto pem = Files::readWhole(p->emulator.caFile());
        BIO* bio = pem ? BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())) : nullptr;
        X509* certificate =
            bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (certificate != nullptr) {
            const std::string folder = test::makeTempDirectory("quorvel-bench-authorities");
            char name[16];
            std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
            X509_free(certificate);
            if (Files::writeWhole(folder + "/" + name, *pem)) {
                p->hashed = folder;
            }
        }
        if (p->hashed.empty()) {
            p->error = "the emulator's authority cannot be hashed into a folder";
            return p;
        }
        auto system = Files::readWhole(SystemAuthorities::ofThisSystem().bundle);
        const std::string bundle = p->documents + "/authorities.pem";
        if (system && Files::writeWhole(bundle, *system + "\n" + *pem)) {
            p->bundle = bundle;
        } else {
            p->error = "no bundle of this system's authorities and the emulator's can be made";
        }
        return p;
    }();
    return *made;
}

/// The longest the loop was held while a fresh client made one https exchange with `trust` (see
/// the top); empty `error` when the exchange ended as it should.
double heldSeconds(int trust, std::string& error) {
    Peer& p = peer();
    if (!p.error.empty()) {
        error = p.error;
        return 0;
    }
    ::unsetenv("SSL_CERT_FILE");
    if (trust == 1) {
        ::setenv("SSL_CERT_DIR", p.hashed.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_DIR");
    }
    const SystemAuthorities here = SystemAuthorities::ofThisSystem();
    auto client =
        trust == 2 ? std::make_unique<HttpClientTransport>(SystemAuthorities{here.bundle, p.hashed})
        : trust == 3
            ? std::make_unique<HttpClientTransport>(SystemAuthorities{p.bundle, here.folder})
            : std::make_unique<HttpClientTransport>();
    using SteadyClock = std::chrono::steady_clock;
    // The time the loop's thread waited on a run queue (0 where the kernel does not keep it).
    auto queued = [] {
        std::ifstream in("/proc/thread-self/schedstat");
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        return in >> running >> waiting ? static_cast<double>(waiting) / 1e9 : 0.0;
    };
    SteadyClock::time_point last = SteadyClock::now();
    double lastQueued = queued();
    double longest = 0;
    auto turn = [&] {
        const auto now = SteadyClock::now();
        const double waited = queued();
        longest = std::max(
            longest, std::chrono::duration<double>(now - last).count() - (waited - lastQueued));
        last = now;
        lastQueued = waited;
    };
    auto timer =
        MainLoop::main().scheduleTimer(std::chrono::milliseconds(1), true, [&](Timer&) { turn(); });
    bool answered = false;
    TransportReply reply;
    TransportRequest request;
    request.url = p.emulator.baseUrl() + "/ping";
    request.configuration.connectTimeout = std::chrono::seconds(10);
    request.configuration.timeout = std::chrono::seconds(10);
    MainLoop::main().post([&] {
        client->send(request, [&](TransportReply r) {
            reply = std::move(r);
            answered = true;
        });
    });
    MainLoop::main().runUntil([&] { return answered; }, std::chrono::seconds(20));
    turn();
    timer->invalidate();
    client.reset();
    if (!answered) {
        error = "the exchange was not answered";
    } else if (trust == 0 && (reply.status || reply.error.find("certificate was not accepted") ==
                                                  std::string::npos)) {
        error = "the system's authorities did not refuse the emulator: " + reply.error;
    } else if (trust != 0 && reply.status != 200) {
        error = "the emulator's authority did not serve: " + reply.error;
    }
    return longest;
}

void firstTlsExchange(benchmark::State& state) {
    peer();  // the emulator starts untimed
    for (auto _ : state) {
        std::string error;
        const double held = heldSeconds(static_cast<int>(state.range(0)), error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(held);
    }
}

// The process's first exchange runs first and once; fresh clients after it, repeated.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("BM_FirstTlsExchangeOfTheProcess", firstTlsExchange)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FirstTlsExchangeOfAFreshClient", firstTlsExchange)
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Arg(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
