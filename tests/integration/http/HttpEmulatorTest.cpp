// The real HTTP client against the backend emulator on 127.0.0.1 with TLS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend-emulator/BackendEmulator.h"
#include "backend-emulator/Certificates.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/ConsoleLines.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"
#include "support/ThreadTimes.h"

using namespace quorvel::platform;
using namespace quorvel::emulator;
using nlohmann::json;
using quorvel::test::PlatformTest;

namespace {

// Fixture in which each test gets its own emulator on a free loopback port, with a mobile key and
// a client registered. The shared session is pointed at loopback, trusts the emulator's authority,
// and uses generous time-outs, so any test that needs a short time-out lowers it itself.
class HttpEmulatorTest : public PlatformTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the platform it prepares exists before the session below
        // is configured.
        PlatformTest::SetUp();
        // Keys and clients are registered before start(), so the first request already finds them.
        emulator_.addMobileKey("mk-live-123");
        emulator_.addClient("client-7", "s3cr\xc3\xa9t");
        std::string error;
        // Port 0 lets the emulator pick a free port, which baseUrl() and port() report afterwards.
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(emulator_.start(0, &error)) << error;
        quorvel::test::useLoopbackHttp();
        // The emulator's authority is trusted only after start() has succeeded, because caFile()
        // belongs to the running emulator.
        quorvel::test::trustCertificateFile(emulator_.caFile());
        HttpConfiguration config;
        // The connect time-out is 10 s and the time-out for the whole exchange is 20 s. The delay
        // and redirect tests copy this configuration and shorten only the overall time-out.
        config.connectTimeout = std::chrono::seconds(10);
        config.timeout = std::chrono::seconds(20);
        HttpSession::shared().setConfiguration(config);
        // With two languages, the Accept-Language header checked later reads "de;q=1.0, en;q=0.9".
        Bundle::setPreferredLanguages({"de", "en"});
    }
    void TearDown() override {
        // The emulator stops before the base tear-down, while the platform it answered is still in
        // place.
        emulator_.stop();
        PlatformTest::TearDown();
    }

    // Sends and turns the loop until the completion has run.
    HttpResponse call(HttpRequest request) {
        // The completion counter proves that exactly one completion ran, not merely at least one.
        int calls = 0;
        HttpResponse response;
        HttpSession::shared().request(std::move(request), [&](const HttpResponse& r) {
            ++calls;
            response = r;
        });
        // The one-hour bound is measured on the main loop's own clock, not on wall time.
        EXPECT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
        // Draining the loop after the first completion lets a second, stray completion run before
        // the count is checked.
        MainLoop::main().runUntilIdle();
        EXPECT_EQ(calls, 1);
        return response;
    }

    // Builds a form-encoded client-credentials POST to the emulator's token path. The
    // Authorization value is passed on verbatim, so tests can also send malformed values such as
    // "Basic nobody".
    HttpRequest tokenRequest(const std::string& authorization) {
        HttpRequest r;
        r.method = HttpMethod::Post;
        r.url = emulator_.baseUrl() + BackendEmulator::kTokenPath;
        r.parameters = json{{"grant_type", "client_credentials"}};
        r.encoding = ParameterEncoding::UrlForm;
        r.headers["Authorization"] = authorization;
        return r;
    }

    // Only the URL is set, so the method stays at HttpRequest's default. The GET routes in these
    // tests answer that default.
    HttpRequest getRequest(const std::string& path) {
        HttpRequest r;
        r.url = emulator_.baseUrl() + path;
        return r;
    }

    // Each fixture instance owns one emulator, started in SetUp and stopped in TearDown, so
    // requests never carry over from one test to the next.
    BackendEmulator emulator_;
};

// Both kinds of credential in a Basic header get a Bearer token that expires in 3600 s. A wrong
// client secret and an unknown key are refused with different statuses.
TEST_F(HttpEmulatorTest, TokenIsFetchedWithBasicCredentialsOfEitherKind) {
    HttpResponse mobile = call(tokenRequest("Basic mk-live-123"));
    ASSERT_EQ(mobile.status, 200) << mobile.failure;
    ASSERT_TRUE(mobile.json && mobile.json->is_object());
    EXPECT_EQ(mobile.json->at("token_type"), "Bearer");
    EXPECT_EQ(mobile.json->at("expires_in"), 3600);
    EXPECT_FALSE(mobile.json->at("access_token").get<std::string>().empty());
    // rfind with position 0 matches only at the start, so this checks that the status line begins
    // with "HTTP/1.1 200".
    EXPECT_EQ(mobile.statusLine.rfind("HTTP/1.1 200", 0), 0u);

    // Basic of "client-7:s3cré" in UTF-8.
    HttpResponse client = call(tokenRequest("Basic Y2xpZW50LTc6czNjcsOpdA=="));
    ASSERT_EQ(client.status, 200) << client.failure;
    // The known client with a wrong secret gets a 400 carrying an OAuth-style error_description.
    // An unknown credential gets a 401 instead.
    HttpResponse wrongSecret = call(tokenRequest("Basic Y2xpZW50LTc6d3Jvbmc="));
    EXPECT_EQ(wrongSecret.status, 400);
    EXPECT_EQ(wrongSecret.json->at("error_description"), "Invalid client_secret");
    HttpResponse unknownKey = call(tokenRequest("Basic nobody"));
    EXPECT_EQ(unknownKey.status, 401);

    // All four attempts are recorded in the order they were sent, the refused ones included.
    auto received = emulator_.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].header("Authorization"), "Basic mk-live-123");
    EXPECT_EQ(received[0].body, "grant_type=client_credentials");
    EXPECT_EQ(received[0].header("Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    auto tokens = emulator_.issuedTokens();
    // Only the two successful calls issued tokens, so refused credentials leave nothing behind in
    // issuedTokens().
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].kind, TokenKind::MobileKey);
    EXPECT_EQ(tokens[1].kind, TokenKind::Client);
    EXPECT_EQ(tokens[1].principal, "client-7");
    // The first issued token is exactly the one returned to the first call.
    EXPECT_EQ(mobile.json->at("access_token"), tokens[0].accessToken);
}

// Connection reuse depends on the server: a closing server gets a new client port for each call,
// while a persistent one keeps a single connection until it drops a request.
TEST_F(HttpEmulatorTest, CallsShareAConnectionWhenTheServerKeepsItOpen) {
    // By default the emulator closes each connection after its one request.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call(tokenRequest("Basic mk-live-123")).status, 200);
    }
    auto closing = emulator_.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(closing.size(), 3u);
    // A different client port means a new TCP connection for each call.
    EXPECT_NE(closing[0].clientPort, closing[1].clientPort);
    EXPECT_NE(closing[1].clientPort, closing[2].clientPort);

    // A server that keeps connections open gets every call, each answered, on one connection.
    BackendEmulator persistent;
    persistent.addMobileKey("mk-live-123");
    // Persistence is switched on before start(), as with the keys.
    persistent.setPersistentConnections(true);
    std::string error;
    ASSERT_TRUE(persistent.start(0, &error)) << error;
    // The second emulator's authority is trusted the same way as the fixture's, so its TLS
    // handshake is accepted as well.
    quorvel::test::trustCertificateFile(persistent.caFile());
    // Reuses tokenRequest and swaps only the base URL to the second emulator.
    auto callPersistent = [&] {
        HttpRequest r = tokenRequest("Basic mk-live-123");
        r.url = persistent.baseUrl() + BackendEmulator::kTokenPath;
        return call(std::move(r));
    };
    for (int i = 0; i < 3; ++i) {
        HttpResponse reply = callPersistent();
        EXPECT_EQ(reply.status, 200) << reply.failure;
        ASSERT_TRUE(reply.json && reply.json->is_object());
        EXPECT_FALSE(reply.json->at("access_token").get<std::string>().empty());
    }
    auto kept = persistent.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(kept.size(), 3u);
    // A zero port would mean the port was not recorded, which would make the equality checks below
    // hold trivially.
    EXPECT_NE(kept[0].clientPort, 0);
    EXPECT_EQ(kept[0].clientPort, kept[1].clientPort);
    EXPECT_EQ(kept[1].clientPort, kept[2].clientPort);
    // Three accepted calls mean three issued tokens, one per request.
    EXPECT_EQ(persistent.issuedTokens().size(), 3u);

    // The server keeps an unused connection open for longer than the client would reuse it: it
    // never closes one while a request may be on its way on it (a POST written on a connection
    // the server is closing is lost, and the client rightly does not send it again). A call after
    // a few idle seconds goes on the kept connection and is answered.
    static_assert(BackendEmulator::kPersistentIdleSeconds > HttpClientTransport::kMaxIdleSeconds);
    // A real sleep, not loop time, so the connection actually sits idle on both ends before the
    // next call.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(callPersistent().status, 200);
    kept = persistent.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(kept.size(), 4u);
    // The fourth request arrived from the same port as the third, so the idle connection was
    // reused.
    EXPECT_EQ(kept[3].clientPort, kept[2].clientPort);
    EXPECT_EQ(persistent.issuedTokens().size(), 4u);

    // The server took the request on the kept connection and dropped it without an answer: the
    // call ends without a reply and is not sent a second time (the server may have acted on it);
    // the next call is answered on a fresh connection.
    persistent.injectFault("POST", BackendEmulator::kTokenPath, Fault::noReply());
    HttpResponse lost = callPersistent();
    EXPECT_FALSE(lost.status.has_value());
    EXPECT_FALSE(lost.failure.empty());
    kept = persistent.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(kept.size(), 5u);
    // The record marks which injected behaviour the emulator applied to this request.
    EXPECT_EQ(kept[4].fault, "noReply");
    // The dropped request still went over the kept connection.
    EXPECT_EQ(kept[4].clientPort, kept[3].clientPort);
    EXPECT_EQ(callPersistent().status, 200);
    kept = persistent.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(kept.size(), 6u);
    // A different port shows that the client opened a fresh connection after the drop.
    EXPECT_NE(kept[5].clientPort, kept[4].clientPort);
    // Four tokens before the drop plus one after make five, so the dropped request issued none.
    EXPECT_EQ(persistent.issuedTokens().size(), 5u);
    // The client lets go of the connection, so that the server need not wait for it to idle out.
    HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>());
    // Stopped at the end of this test, since the fixture's TearDown stops only emulator_.
    persistent.stop();
}

// A route guarded by client tokens answers with its path capture and the token's principal.
// Foreign, missing, wrong-kind and revoked tokens are refused.
TEST_F(HttpEmulatorTest, CallsCarryTheDefaultHeadersAndTheEmulatorChecksBearerTokens) {
    emulator_.addRoute(
        "GET", "/v2/modules/([^/]+)", Auth::ClientToken, [](const ReceivedRequest& r) {
            return Reply::json(200,
                               {{"id", r.captures.at(0)}, {"client", r.principal.value_or("")}});
        });
    HttpResponse token = call(tokenRequest("Basic Y2xpZW50LTc6czNjcsOpdA=="));
    ASSERT_EQ(token.status, 200) << token.failure;
    std::string bearer = "Bearer " + token.json->at("access_token").get<std::string>();

    HttpRequest request = getRequest("/v2/modules/dev%201");
    request.headers["Authorization"] = bearer;
    // A header set by the caller is sent alongside the session's default headers.
    request.headers["X-Quorvel-Sdk-Version"] = "1.2.0";
    HttpResponse ok = call(request);
    ASSERT_EQ(ok.status, 200) << ok.failure;
    EXPECT_EQ(ok.json->at("id"), "dev 1");
    EXPECT_EQ(ok.json->at("client"), "client-7");

    auto received = emulator_.requestsTo("GET", "/v2/modules/.*");
    ASSERT_EQ(received.size(), 1u);
    // Every default header must reach the server with the same value.
    HttpHeaders expected = HttpSession::shared().defaultHeaders();
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(received[0].header(name), value) << name;
    }
    // Built from the preferred languages set in SetUp, with weights falling from 1.0 to 0.9.
    EXPECT_EQ(received[0].header("Accept-Language"), "de;q=1.0, en;q=0.9");
    EXPECT_EQ(received[0].header("X-Quorvel-Sdk-Version"), "1.2.0");

    // Tokens the emulator did not issue, of the wrong kind, or revoked are refused.
    HttpResponse mobile = call(tokenRequest("Basic mk-live-123"));
    // The three refused values are: a token the emulator never issued, an empty Authorization
    // header, and a mobile-key token, which is the wrong kind for a ClientToken route.
    for (const std::string& authorization :
         {std::string("Bearer made-up"), std::string(),
          "Bearer " + mobile.json->at("access_token").get<std::string>()}) {
        request.headers["Authorization"] = authorization;
        EXPECT_EQ(call(request).status, 401) << authorization;
    }
    // Revocation invalidates tokens that were accepted before, so the client bearer that worked
    // above now gets a 401.
    emulator_.revokeTokens();
    request.headers["Authorization"] = bearer;
    EXPECT_EQ(call(request).status, 401);
}

/// Copies the PEM certificate `pem` into `folder` under its subject hash, as a hashed folder of
/// authorities holds it; answers false when the certificate does not read.
bool addHashedCertificate(const std::string& pem, const std::string& folder) {
    auto bytes = Files::readWhole(pem);
    if (!bytes) {
        return false;
    }
    // The BIO only reads the bytes, and it is freed right after parsing because the X509 object
    // does not depend on it.
    BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
        return false;
    }
    char name[16];
    // The name is the subject hash as eight hex digits plus ".0", the name OpenSSL looks up in a
    // hashed folder. Eight digits, ".0" and the terminator fit easily in 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    // The original PEM bytes are written unchanged, only under the hashed name.
    return Files::writeWhole(folder + "/" + name, *bytes);
}

// SSL_CERT_FILE and SSL_CERT_DIR are tried in each combination: set to the emulator's authority,
// set to a foreign one, empty, missing, and as a list. Only the cases that trust the emulator
// reach it.
TEST_F(HttpEmulatorTest, PeersAreVerifiedAgainstTheSystemStoreOrWhatTheTrustVariablesName) {
    std::string error;
    // A second, unrelated set of certificates whose authority never signed the emulator's
    // certificate.
    auto foreign = makeCertificates(&error);
    ASSERT_TRUE(foreign) << error;
    const std::string folders = quorvel::test::makeTempDirectory("quorvel-trust");
    const std::string hashed = folders + "/hashed";
    const std::string foreignHashed = folders + "/foreign";
    // An empty folder, placed first in the list case so the search has to carry on to the next
    // folder.
    const std::string empty = folders + "/empty";
    for (const auto& folder : {hashed, foreignHashed, empty}) {
        ASSERT_TRUE(Files::createDirectories(folder));
    }
    ASSERT_TRUE(addHashedCertificate(emulator_.caFile(), hashed));
    ASSERT_TRUE(addHashedCertificate(foreign->caCertFile, foreignHashed));
    const std::string missing = folders + "/missing.pem";

    // nullptr: the variable is unset.
    struct Case {
        const char* name;
        const char* file;
        const char* directory;
        bool verified;
    };
    const std::string ca = emulator_.caFile();
    // Folders in SSL_CERT_DIR are separated by colons.
    const std::string list = empty + ":" + hashed;
    // In the empty-file case, verification succeeds through the hashed folder, which shows that an
    // empty SSL_CERT_FILE neither fails nor hides SSL_CERT_DIR.
    const Case cases[] = {
        {"the system's store alone", nullptr, nullptr, false},
        {"the emulator's authority in SSL_CERT_FILE", ca.c_str(), nullptr, true},
        {"a foreign authority in SSL_CERT_FILE", foreign->caCertFile.c_str(), nullptr, false},
        {"an empty SSL_CERT_FILE counts as unset", "", hashed.c_str(), true},
        {"a missing SSL_CERT_FILE", missing.c_str(), nullptr, false},
        {"the emulator's authority in an SSL_CERT_DIR folder", nullptr, hashed.c_str(), true},
        {"SSL_CERT_DIR as a list of folders", nullptr, list.c_str(), true},
        {"a foreign authority in SSL_CERT_DIR", nullptr, foreignHashed.c_str(), false},
        {"the file holds it, the folder does not", ca.c_str(), foreignHashed.c_str(), true},
    };
    // Counts the verified cases so far. The emulator's request count must match it after every
    // case, which shows that refused handshakes never delivered a request.
    std::size_t reached = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or unset in every case, so nothing carries over from the case
        // before.
        for (const auto& [variable, value] :
             {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.directory}}) {
            if (value == nullptr) {
                ::unsetenv(variable);
            } else {
                ::setenv(variable, value, 1);
            }
        }
        HttpResponse r = call(tokenRequest("Basic mk-live-123"));
        // sent is expected to be true in every case, refused ones included.
        EXPECT_TRUE(r.sent);
        if (c.verified) {
            EXPECT_EQ(r.status, 200) << r.failure;
            ++reached;
        } else {
            EXPECT_FALSE(r.status.has_value());
            EXPECT_FALSE(r.json.has_value());
            // A refused peer gives neither a status nor a body, only a failure that mentions the
            // certificate.
            EXPECT_NE(r.failure.find("certificate"), std::string::npos) << r.failure;
        }
        // Nothing reaches the server over a connection that was not verified.
        EXPECT_EQ(emulator_.requestCount(), reached);
    }
    // A variable naming what cannot be read is told on the console, once, by name.
    const auto lines = Console::captured();
    // Only one case names the missing file, so exactly one matching console line is expected.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "HTTP: SSL_CERT_FILE names " + missing + ", which cannot be read"),
              1);
    // The foreign certificates and the temporary folders are removed at the end of the test.
    removeCertificates(*foreign);
    quorvel::test::removeTree(folders);
}

/// The system's folder of authorities, where its bundle lies too (Debian's, as libcurl names it).
const char* const kSystemAuthorities = "/etc/ssl/certs";

/// Gives the calling process (a child: it changes the whole process) mounts of its own, in which
/// `folder` stands in for the system's folder of authorities. Empty once done; otherwise why it
/// cannot be.
std::string replaceSystemAuthorities(const std::string& folder) {
    // Appends strerror(errno), so it must be called right after the failing call, before anything
    // else can change errno.
    auto failed = [](const std::string& what) { return what + " (" + std::strerror(errno) + ")"; };
    // Without the rights for it, a user namespace of its own gives them, where the system allows
    // one.
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    // A plain mount namespace is tried first, which works when the process already has the rights
    // for it.
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return failed(
                "this user may not give a process mounts of its own (unshare; it takes root, "
                "CAP_SYS_ADMIN or user namespaces)");
        }
        // Linux requires setgroups to be denied before an unprivileged process may write gid_map.
        std::ofstream("/proc/self/setgroups") << "deny";
        // Maps root inside the namespace to the caller's own uid, one id only. The gid line does
        // the same for the group.
        std::ofstream("/proc/self/uid_map") << "0 " << user << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << group << " 1";
    }
    // Making every mount private recursively keeps the bind mount below from propagating back to
    // the parent's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("the mounts cannot be made private");
    }
    // Bind-mounts the folder over the system's folder of authorities, so readers of that path see
    // the case's files.
    if (::mount(folder.c_str(), kSystemAuthorities, nullptr, MS_BIND, nullptr) != 0) {
        return failed(std::string("no stand-in for ") + kSystemAuthorities);
    }
    return {};
}

// Each case runs twice in a child process: once with the case folder bind-mounted over the system
// folder, once with it handed to a fresh transport. Machines that cannot mount skip the first
// variant unless every check must run.
TEST_F(HttpEmulatorTest, TheSystemsAuthoritiesAreReadFromItsHashedFolderAndFromItsBundleBesideIt) {
    // Each case in a child process, where a folder of the case's own stands in for the system's
    // (its hashed certificates and its bundle), with a client that has read no authorities yet:
    // mounted over the system's folder, and given to the client as the system's.
    std::string error;
    auto foreign = makeCertificates(&error);
    ASSERT_TRUE(foreign) << error;
    const std::string folders = quorvel::test::makeTempDirectory("quorvel-system-trust");
    const std::string emulatorHashed = folders + "/emulator";
    const std::string foreignHashed = folders + "/foreign";
    ASSERT_TRUE(Files::createDirectories(emulatorHashed));
    ASSERT_TRUE(Files::createDirectories(foreignHashed));
    ASSERT_TRUE(addHashedCertificate(emulator_.caFile(), emulatorHashed));
    ASSERT_TRUE(addHashedCertificate(foreign->caCertFile, foreignHashed));
    const auto emulatorPem = Files::readWhole(emulator_.caFile());
    const auto foreignPem = Files::readWhole(foreign->caCertFile);
    ASSERT_TRUE(emulatorPem && foreignPem);
    // Bundle text that holds no certificate, so a case passes only through the hashed folder.
    const std::string notPem = "not a certificate\n";

    struct Case {
        const char* name;
        /// The authorities the system's folder holds under their hashes.
        std::vector<std::string> hashed;
        /// The text of the system's bundle.
        std::string bundle;
        /// SSL_CERT_DIR; nullptr: unset.
        const char* directory;
        bool verified;
    };
    // Each case sets the hashed authorities, the bundle text, SSL_CERT_DIR and whether
    // verification should succeed. Those with the emulator's authority only in the bundle show
    // that the bundle is read even when the folder holds other certificates.
    const Case cases[] = {
        {"the folder holds the authority; the bundle beside it is not read",
         {emulator_.caFile()},
         notPem,
         nullptr,
         true},
        {"the folder holds a foreign authority: refused",
         {foreign->caCertFile},
         notPem,
         nullptr,
         false},
        {"a folder without hashed certificates: the bundle is read",
         {},
         *emulatorPem,
         nullptr,
         true},
        {"SSL_CERT_DIR names the authority's folder; the system's part comes from its folder",
         {foreign->caCertFile},
         notPem,
         emulatorHashed.c_str(),
         true},
        // An authority added to the bundle without the folder rehashed, as images often add one.
        {"the authority is in the bundle only, beside the folder's: trusted",
         {foreign->caCertFile},
         *foreignPem + *emulatorPem,
         nullptr,
         true},
        {"SSL_CERT_DIR names a foreign folder; the authority is in the system's bundle only: "
         "trusted",
         {foreign->caCertFile},
         *foreignPem + *emulatorPem,
         foreignHashed.c_str(),
         true},
        {"the bundle and the folder hold a foreign authority: refused",
         {foreign->caCertFile},
         *foreignPem,
         nullptr,
         false},
    };
    // Every case twice, first mounted and then given to the client. The pairs refer to the entries
    // of cases, which outlive this vector.
    std::vector<std::pair<const Case&, bool>> both;
    for (const Case& c : cases) {
        both.emplace_back(c, true);
        both.emplace_back(c, false);
    }
    // The server's address as the console line names it.
    const std::string server = "127.0.0.1:" + std::to_string(emulator_.port());
    std::size_t reached = 0;
    std::vector<std::string> skipped;
    int index = 0;
    for (const auto& entry : both) {
        const Case& c = entry.first;
        const bool mounted = entry.second;
        SCOPED_TRACE(std::string(c.name) +
                     (mounted ? " (over the system's folder)" : " (given to the client)"));
        // Each entry gets a fresh folder, so the mounted and given variants never share files.
        const std::string system = folders + "/system-" + std::to_string(index++);
        ASSERT_TRUE(Files::createDirectories(system));
        for (const auto& pem : c.hashed) {
            ASSERT_TRUE(addHashedCertificate(pem, system));
        }
        // The bundle lies beside the hashed files, in the same folder.
        const std::string bundle = system + "/ca-certificates.crt";
        ASSERT_TRUE(Files::writeWhole(bundle, c.bundle));
        // The child process confines unshare, mount, the environment changes and the new transport
        // to itself. An empty returned string means the case ran; otherwise it says why it could
        // not.
        const std::string cannotRun = quorvel::test::runInChildFor<std::string>([&]() {
            // Only the mounted variant needs its own mounts, so the given variant can never fail
            // to run.
            std::string refused = mounted ? replaceSystemAuthorities(system) : std::string();
            if (!refused.empty()) {
                return refused;
            }
            ::unsetenv("SSL_CERT_FILE");
            if (c.directory == nullptr) {
                ::unsetenv("SSL_CERT_DIR");
            } else {
                ::setenv("SSL_CERT_DIR", c.directory, 1);
            }
            // A client that has read no authorities.
            if (mounted) {
                // A fresh loopback transport reads the real system path, which is now the bind
                // mount.
                quorvel::test::useLoopbackHttp();
            } else {
                // The given variant hands the case's bundle and folder to the transport as the
                // system's authorities.
                HttpSession::shared().setTransport(
                    std::make_shared<HttpClientTransport>(SystemAuthorities{bundle, system}));
            }
            // Clears the captured lines, so the count below covers this child only.
            Console::clearCaptured();
            HttpResponse r = call(tokenRequest("Basic mk-live-123"));
            if (c.verified) {
                EXPECT_EQ(r.status, 200) << r.failure;
            } else {
                EXPECT_FALSE(r.status.has_value());
                EXPECT_NE(r.failure.find("certificate was not accepted: "), std::string::npos)
                    << r.failure;
                const auto lines = Console::captured();
                const std::string line = "HTTP: the certificate of " + server +
                                         " was refused: unable to get local issuer certificate";
                EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
            }
            return std::string();
        });
        // Only a refused mount can make cannotRun non-empty.
        if (!cannotRun.empty()) {
            // Depending on the setting, an unrunnable case either fails the test or is collected
            // to be reported as skipped.
            if (quorvel::test::everyCheckMustRun()) {
                ADD_FAILURE() << "this machine cannot run the check: " << cannotRun;
            } else {
                skipped.push_back(std::string(c.name) +
                                  " (over the system's folder): " + cannotRun);
            }
            // A skipped case adds nothing to reached, because it sent no request.
            continue;
        }
        // The emulator runs in this process and counts requests from every child, so reached
        // accumulates across children.
        reached += c.verified ? 1 : 0;
        // Nothing reaches the server over a connection that was not verified.
        EXPECT_EQ(emulator_.requestCount(), reached);
    }
    removeCertificates(*foreign);
    quorvel::test::removeTree(folders);
    if (!skipped.empty()) {
        std::string text;
        for (const auto& s : skipped) {
            text += "\n  " + s;
        }
        // The skip comes after every variant has run and the folders are removed, so the given
        // variants were still checked.
        GTEST_SKIP() << "not run on this machine:" << text;
    }
}

// Injected behaviours queue up per route and apply in order: two 503s, a dropped request, an HTML
// 502, bad JSON, and a 204 with a body. Only after those does the route itself answer.
TEST_F(HttpEmulatorTest, InjectedFaultsReachTheClientAsTheyWouldFromARealServer) {
    emulator_.addRoute("GET", "/v2/client-app", Auth::None, [](const ReceivedRequest&) {
        return Reply::json(200, {{"ok", true}});
    });
    // The count of 2 applies the 503 to the next two requests; each behaviour queued without a
    // count applies once.
    emulator_.injectFault("GET", "/v2/client-app", Fault::withStatus(503), 2);
    emulator_.injectFault("GET", "/v2/client-app", Fault::noReply());
    emulator_.injectFault("GET", "/v2/client-app", Fault::html(502));
    emulator_.injectFault("GET", "/v2/client-app", Fault::malformedJson(200));
    emulator_.injectFault("GET", "/v2/client-app", Fault::withStatus(204, "ignored body"));

    HttpRequest r = getRequest("/v2/client-app");
    for (int i = 0; i < 2; ++i) {
        HttpResponse unavailable = call(r);
        EXPECT_EQ(unavailable.status, 503);
        // The injected status carries a JSON body whose error field is "injected".
        EXPECT_EQ(unavailable.json->at("error"), "injected");
    }
    HttpResponse dropped = call(r);
    EXPECT_FALSE(dropped.status.has_value());
    EXPECT_TRUE(dropped.sent);
    EXPECT_FALSE(dropped.failure.empty());

    HttpResponse html = call(r);
    EXPECT_EQ(html.status, 502);
    EXPECT_FALSE(html.json.has_value());
    // Header names in the response are lower-cased.
    EXPECT_EQ(html.headers.at("content-type"), "text/html");

    HttpResponse malformed = call(r);
    EXPECT_EQ(malformed.status, 200);
    EXPECT_FALSE(malformed.json.has_value());

    HttpResponse noContent = call(r);
    EXPECT_EQ(noContent.status, 204);
    // A 204 yields a JSON null, unlike the HTML and malformed bodies, which yield no JSON at all.
    EXPECT_EQ(noContent.json, json(nullptr));

    HttpResponse normal = call(r);
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.json, (json{{"ok", true}}));
    // Seven requests in all: two 503s, then one each for the drop, the HTML, the bad JSON, the 204
    // and the normal answer.
    EXPECT_EQ(emulator_.requestsTo("GET", "/v2/client-app").size(), 7u);
}

// A GET or a POST after a 302, and a PUT after a 303, go on as GETs, while a 307 keeps the PUT and
// its body. A loop stops after five redirects, an https-to-http redirect is refused, and
// credentials are dropped on a change of origin.
TEST_F(HttpEmulatorTest, RedirectsAreFollowedFiveTimesAtMostAndNeverFromHttpsToHttp) {
    const std::string secure = emulator_.baseUrl();
    // Builds a route handler that answers with the given status and Location. Both are captured by
    // value, because the routes outlive this call.
    auto redirect = [](int status, std::string location) {
        return [status, location](const ReceivedRequest&) {
            Reply reply = Reply::empty(status);
            reply.headers.emplace("Location", location);
            return reply;
        };
    };
    // The "*" method matches any method. The echo reports what the final hop saw.
    emulator_.addRoute("*", "/echo", Auth::None, [](const ReceivedRequest& r) {
        return Reply::json(200, {{"method", r.method},
                                 {"body", r.body},
                                 {"authorization", r.header("Authorization").value_or("")},
                                 {"cookie", r.header("Cookie").value_or("")}});
    });
    emulator_.addRoute("*", "/found", Auth::None, redirect(302, "/echo"));
    // "echo" without a slash resolves against "/see-other" to "/echo".
    emulator_.addRoute("*", "/see-other", Auth::None, redirect(303, "echo"));
    emulator_.addRoute("*", "/temporary", Auth::None, redirect(307, secure + "/echo"));
    emulator_.addRoute("GET", "/loop", Auth::None, redirect(302, "/loop"));
    // The same server under another name: another origin.
    emulator_.addRoute(
        "GET", "/to-localhost", Auth::None,
        redirect(302, "https://localhost:" + std::to_string(emulator_.port()) + "/echo"));

    // A plain HTTP server beside it, which counts what reaches it.
    httplib::Server plain;
    plain.set_tcp_nodelay(true);
    // Atomic, because the handler runs on the plain server's listener thread.
    std::atomic<int> plainHits{0};
    plain.Get("/echo", [&](const httplib::Request&, httplib::Response& res) {
        ++plainHits;
        res.set_content(R"({"method":"GET","body":""})", "application/json");
    });
    // This path redirects from plain http to the emulator's https /echo, not to the plain /echo.
    plain.Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", secure + "/echo");
    });
    // Returns the port, or a value that is not positive when binding fails.
    const int plainPort = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(plainPort, 0);
    std::thread listener([&] { plain.listen_after_bind(); });
    const std::string insecure = "http://127.0.0.1:" + std::to_string(plainPort);
    emulator_.addRoute("GET", "/to-plain", Auth::None, redirect(302, insecure + "/echo"));

    struct Case {
        const char* name;
        HttpMethod method;
        std::string url;
        // The method the final answer saw; nothing when no answer comes.
        const char* echoed;
        // Emulator requests per case, redirect hops included.
        std::size_t emulatorRequests;
        // Whether the final answer saw the caller's Authorization and Cookie: only on the origin
        // (scheme, host, port) they were given for.
        bool credentials = true;
    };
    // "/loop" makes six requests, the first plus five followed redirects, and then ends without an
    // answer. "/to-plain" stops after its one request. The http-to-https case reaches the emulator
    // once, but without the credentials given for the plain origin.
    const Case cases[] = {
        {"a GET follows a 302", HttpMethod::Get, secure + "/found", "GET", 2},
        {"a POST after a 302 goes on as a GET", HttpMethod::Post, secure + "/found", "GET", 2},
        {"a PUT after a relative 303 goes on as a GET", HttpMethod::Put, secure + "/see-other",
         "GET", 2},
        {"a PUT after a 307 stays a PUT with its body", HttpMethod::Put, secure + "/temporary",
         "PUT", 2},
        {"five redirects at most", HttpMethod::Get, secure + "/loop", nullptr, 6},
        {"never from https to http", HttpMethod::Get, secure + "/to-plain", nullptr, 1},
        {"from http to https", HttpMethod::Get, insecure + "/to-secure", "GET", 1, false},
        {"to another host name", HttpMethod::Get, secure + "/to-localhost", "GET", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the request count is per case.
        emulator_.clearRequests();
        HttpRequest r;
        r.method = c.method;
        r.url = c.url;
        // Only non-GET requests carry a body.
        if (c.method != HttpMethod::Get) {
            r.parameters = json{{"n", 1}};
        }
        r.headers["Authorization"] = "Bearer secret";
        r.headers["Cookie"] = "session=1";
        HttpResponse response = call(r);
        EXPECT_EQ(emulator_.requestCount(), c.emulatorRequests);
        if (c.echoed == nullptr) {
            EXPECT_FALSE(response.status.has_value());
            EXPECT_TRUE(response.sent);
            EXPECT_FALSE(response.failure.empty());
            continue;
        }
        ASSERT_EQ(response.status, 200) << response.failure;
        EXPECT_EQ(response.json->at("method"), c.echoed);
        // Only a PUT that stayed a PUT keeps its body; a request turned into a GET arrives with
        // none.
        EXPECT_EQ(response.json->at("body"), c.echoed == std::string("PUT") ? R"({"n":1})" : "");
        EXPECT_EQ(response.json->at("authorization"), c.credentials ? "Bearer secret" : "");
        EXPECT_EQ(response.json->at("cookie"), c.credentials ? "session=1" : "");
    }
    // Zero also after the http-to-https case, which hit the plain server's /to-secure route, not
    // the /echo route that counts.
    EXPECT_EQ(plainHits.load(), 0);
    // The client lets go of its kept connection, so that the server need not wait for it.
    quorvel::test::useLoopbackHttp();
    plain.stop();
    // The listener thread is joined after stop(), before plain and plainHits go out of scope.
    listener.join();
}

TEST_F(HttpEmulatorTest, TokensCarryTheExpiresInAskedFor) {
    // Values are queued per token: a number, a string, and null, which leaves the field out. After
    // the queue is empty the default of 3600 returns.
    emulator_.nextTokenExpiresIn(600);
    emulator_.nextTokenExpiresIn("3600");
    emulator_.nextTokenExpiresIn(nullptr);
    EXPECT_EQ(call(tokenRequest("Basic mk-live-123")).json->at("expires_in"), 600);
    EXPECT_EQ(call(tokenRequest("Basic mk-live-123")).json->at("expires_in"), "3600");
    EXPECT_FALSE(call(tokenRequest("Basic mk-live-123")).json->contains("expires_in"));
    EXPECT_EQ(call(tokenRequest("Basic mk-live-123")).json->at("expires_in"), 3600);
}

TEST_F(HttpEmulatorTest, ADelayBeyondTheClientTimeOutEndsWithoutReplyWhileVirtualTimeStandsStill) {
    // Copies the fixture's configuration and shortens only the overall time-out to 400 ms, well
    // below the 5 s delay.
    HttpConfiguration config = HttpSession::shared().configuration();
    config.timeout = std::chrono::milliseconds(400);
    HttpSession::shared().setConfiguration(config);
    emulator_.injectFault("POST", BackendEmulator::kTokenPath,
                          Fault::delayed(std::chrono::seconds(5)));

    // A timer due in an hour must not fire while the transfer is in flight.
    bool timerFired = false;
    // The timer is due in an hour of loop time.
    MainLoop::main().postAfter(std::chrono::hours(1), [&] { timerFired = true; });
    TimePoint start = Clock::now();
    int calls = 0;
    HttpResponse response;
    TimePoint answeredAt{};
    HttpSession::shared().request(tokenRequest("Basic mk-live-123"), [&](const HttpResponse& r) {
        ++calls;
        response = r;
        answeredAt = Clock::now();
    });
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(2)));
    EXPECT_FALSE(timerFired);
    // The loop's clock did not advance while the client waited in real time, yet the time-out
    // still fired.
    EXPECT_EQ(answeredAt, start);
    EXPECT_FALSE(response.status.has_value());
    EXPECT_NE(response.failure.find("timed out"), std::string::npos) << response.failure;

    // Running the loop for two hours fires the timer. The single completion shows that the late
    // reply from the delayed server caused no second one.
    MainLoop::main().runFor(std::chrono::hours(2));
    EXPECT_TRUE(timerFired);
    EXPECT_EQ(calls, 1);
}

// One second bounds the chain of redirects as a whole, not each hop.
TEST_F(HttpEmulatorTest, TheTimeOutBoundsTheWholeExchangeRedirectsIncluded) {
    HttpConfiguration config = HttpSession::shared().configuration();
    config.timeout = std::chrono::milliseconds(1000);
    HttpSession::shared().setConfiguration(config);
    // Each hop answers in 300 ms, with a redirect to the next: five hops would take 1.5 s.
    emulator_.addRoute("GET", "/slow/([0-9])", Auth::None, [](const ReceivedRequest& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Reply reply = Reply::empty(302);
        // A relative Location of "N+1" resolves against "/slow/N" to the next path, for example
        // "/slow/0" to "/slow/1".
        reply.headers.emplace("Location", std::to_string(std::stoi(r.captures.at(0)) + 1));
        return reply;
    });
    // Time this thread waited for a processor, read before and after the call so it can be
    // subtracted.
    const double queued = quorvel::test::runQueueSeconds();
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response = call(getRequest("/slow/0"));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(response.status.has_value());
    EXPECT_NE(response.failure.find("timed out"), std::string::npos) << response.failure;
    // The call must not end before the one-second time-out.
    EXPECT_GT(took, 0.9);
    // Less the time this thread waited for a processor on a busy machine.
    EXPECT_LT(took - (quorvel::test::runQueueSeconds() - queued), 1.4);
    // Hops start at 0, 300, 600 and 900 ms, so at most four begin before the second is up.
    EXPECT_LE(emulator_.requestsTo("GET", "/slow/.*").size(), 4u);
}

// With only the system store, the emulator's certificate is refused on every call, but the console
// line naming the server and the reason appears only once.
TEST_F(HttpEmulatorTest, ARefusedCertificateIsToldOnTheConsoleNamingTheServerAndWhy) {
    // The system's store does not hold the emulator's authority.
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    const std::string server = "127.0.0.1:" + std::to_string(emulator_.port());
    // Two refused calls, while the console line is expected only once.
    for (int i = 0; i < 2; ++i) {
        HttpResponse refused = call(tokenRequest("Basic mk-live-123"));
        EXPECT_FALSE(refused.status.has_value());
        EXPECT_NE(refused.failure.find("certificate was not accepted: "), std::string::npos)
            << refused.failure;
    }
    EXPECT_EQ(emulator_.requestCount(), 0u);
    // One line, whatever the switches of the framework's own logs say, naming the server and
    // what the verification found.
    const std::string line = "HTTP: the certificate of " + server +
                             " was refused: unable to get local issuer certificate";
    const auto lines = Console::captured();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    // Counts any line with this prefix, so another wording would show up here as well.
    EXPECT_EQ(quorvel::test::consoleLinesStartingWith("HTTP: the certificate of "), 1u);
}

// An https proxy is verified like a server: trusted, it answers the proxied request; at a name its
// certificate lacks, or with its authority untrusted, the call fails and the console names the
// proxy.
TEST_F(HttpEmulatorTest, AnHttpsProxyServesOverTlsVerifiedAsAServerIs) {
    std::string error;
    auto identity = makeCertificates(&error);
    ASSERT_TRUE(identity) << error;
    // A proxy on 127.0.0.1 with a certificate of its own that answers plain requests itself.
    httplib::SSLServer proxy(identity->serverCertFile.c_str(), identity->serverKeyFile.c_str());
    std::atomic<int> proxied{0};
    // The handler echoes request.path. For the proxied request this is the full target URL, as the
    // expectation below shows.
    proxy.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        ++proxied;
        response.set_content(json{{"target", request.path}}.dump(), "application/json");
    });
    const int port = proxy.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { proxy.listen_after_bind(); });
    // The same proxy at an address its certificate does not name.
    httplib::SSLServer misnamed(identity->serverCertFile.c_str(), identity->serverKeyFile.c_str());
    misnamed.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++proxied;
        response.set_content("{}", "application/json");
    });
    const int misnamedPort = misnamed.bind_to_any_port("127.0.0.2");
    ASSERT_GT(misnamedPort, 0);
    std::thread misnamedListener([&] { misnamed.listen_after_bind(); });
    // The real client without the loopback guard: only the proxy on loopback is connected to.
    HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>());
    const std::string proxyUrl = "https://127.0.0.1:" + std::to_string(port);
    ::setenv("http_proxy", proxyUrl.c_str(), 1);
    // Names under .invalid never resolve, so this target can only be reached through the proxy.
    const std::string target = "http://backend.quorvel.invalid/v2/client-app";

    // Only the proxy's authority is trusted now, which is why the direct call to the emulator
    // below fails.
    quorvel::test::trustCertificateFile(identity->caCertFile);
    HttpRequest viaProxy;
    viaProxy.url = target;
    // A plain request, the transport's first: the proxy is still verified by these authorities.
    HttpResponse trusted = call(viaProxy);
    HttpResponse served = call(getRequest("/"));  // loopback: not proxied
    ::setenv("http_proxy", ("https://127.0.0.2:" + std::to_string(misnamedPort)).c_str(), 1);
    HttpResponse wrongName = call(viaProxy);
    ::setenv("http_proxy", proxyUrl.c_str(), 1);
    // The proxy's authority not trusted: its certificate is refused, and the console says whose.
    quorvel::test::trustCertificateFile(emulator_.caFile());
    HttpResponse refused = call(viaProxy);
    ::unsetenv("http_proxy");

    EXPECT_FALSE(served.status.has_value()) << "the emulator's authority was not trusted";
    EXPECT_EQ(trusted.status, 200) << trusted.failure;
    EXPECT_EQ(trusted.json, (json{{"target", target}}));
    EXPECT_FALSE(refused.status.has_value());
    EXPECT_NE(refused.failure.find("the proxy's certificate was not accepted"), std::string::npos)
        << refused.failure;
    EXPECT_EQ(
        quorvel::test::consoleLinesStartingWith("HTTP: the certificate of the proxy 127.0.0.1:" +
                                                std::to_string(port) + " was refused: "),
        1u);
    // A certificate that does not name the proxy's address: the failure and the console say so.
    const std::string mismatch =
        "no alternative certificate subject name matches target host name '127.0.0.2'";
    EXPECT_FALSE(wrongName.status.has_value());
    EXPECT_EQ(wrongName.failure,
              "the request failed: the proxy's certificate was not accepted: " + mismatch);
    EXPECT_EQ(quorvel::test::consoleLinesEqualTo(
                  "HTTP: the certificate of the proxy 127.0.0.2:" + std::to_string(misnamedPort) +
                  " was refused: " + mismatch),
              1u);
    // Only the trusted call reached a handler; the misnamed proxy was refused during the TLS
    // handshake.
    EXPECT_EQ(proxied.load(), 1);
    HttpSession::shared().setTransport(nullptr);
    proxy.stop();
    listener.join();
    misnamed.stop();
    misnamedListener.join();
    removeCertificates(*identity);
}

// The emulator reports idle only after every route has returned and its answer is out. A request
// still being handled is recorded as not handled.
TEST_F(HttpEmulatorTest, TheEmulatorIsIdleOnlyOnceNoRequestIsStillBeingAnswered) {
    // entered signals that the route has started; release holds the route until the checks are
    // done.
    std::promise<void> entered;
    std::promise<void> release;
    // A shared_future, so the route can wait on it from the server's thread.
    std::shared_future<void> released = release.get_future().share();
    emulator_.addRoute("POST", "/slow", Auth::None, [&](const ReceivedRequest&) {
        entered.set_value();
        released.wait();
        return Reply::json(201, json::object());
    });
    // With nothing received, the emulator is idle at once.
    EXPECT_TRUE(emulator_.waitUntilIdle(std::chrono::milliseconds(0)));

    int status = 0;
    // The client runs on its own thread with httplib directly, leaving this thread free to check
    // the emulator while the route blocks.
    std::thread client([&] {
        httplib::SSLClient c("127.0.0.1", emulator_.port());
        c.set_ca_cert_path(emulator_.caFile().c_str());
        if (auto reply = c.Post("/slow", "{}", "application/json")) {
            status = reply->status;
        }
    });
    const bool handling =
        entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // While the route still handles the request, the emulator is not idle, and the request is
    // recorded as not yet answered.
    const bool idleWhileHandling = emulator_.waitUntilIdle(std::chrono::milliseconds(0));
    // The snapshot is taken before the route is released.
    auto slow = emulator_.requestsTo("POST", "/slow");
    // Releases the route and joins the client before any ASSERT can return, since a joinable
    // std::thread destroyed would end the process.
    release.set_value();
    client.join();
    ASSERT_TRUE(handling) << "the request never reached its route";
    EXPECT_FALSE(idleWhileHandling);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_FALSE(slow[0].handled);

    // Idle once the answer is out and the connection closed; the record then says so.
    EXPECT_TRUE(emulator_.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(status, 201);
    slow = emulator_.requestsTo("POST", "/slow");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_TRUE(slow[0].handled);
    EXPECT_EQ(slow[0].answeredStatus, 201);
}

TEST_F(HttpEmulatorTest, MultipartUploadIsParsedByTheEmulator) {
    emulator_.addRoute("POST", "/api/2/apps/([0-9a-f]+)/crashes/upload", Auth::None,
                       [](const ReceivedRequest& r) {
                           return Reply::json(201, {{"files", r.files.size()}});
                       });
    std::string path = documents() + "/QVLogs.log";
    // CRLF and bare LF are mixed with 70000 bytes, and the upload must arrive byte for byte.
    std::string content = "Package: com.example.host\r\nCrashed: yes\n" + std::string(70000, 'x');
    ASSERT_TRUE(Files::writeWhole(path, content));
    int calls = 0;
    HttpResponse response;
    UploadRequest upload;
    upload.url = emulator_.baseUrl() + "/api/2/apps/0123abcd/crashes/upload";
    upload.filePath = path;
    upload.fieldName = "log";
    // Upload completes through the main loop, as request() does.
    HttpSession::shared().upload(upload, [&](const HttpResponse& r) {
        ++calls;
        response = r;
    });
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
    ASSERT_EQ(response.status, 201) << response.failure;
    EXPECT_EQ(response.json->at("files"), 1);

    auto received = emulator_.requestsTo("POST", "/api/2/apps/.*");
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].files.size(), 1u);
    const UploadedFile& file = received[0].files[0];
    EXPECT_EQ(file.name, "log");
    EXPECT_EQ(file.filename, "QVLogs.log");
    // The content type the emulator recorded for the .log file.
    EXPECT_EQ(file.contentType, "text/plain");
    EXPECT_EQ(file.content, content);
    EXPECT_TRUE(received[0].header("User-Agent").has_value());
}

TEST_F(HttpEmulatorTest, DumpListsWhatWasReceived) {
    call(tokenRequest("Basic mk-live-123"));
    // %26 is the encoded "&" inside the value of x.
    call(getRequest("/nowhere?x=1%262"));
    json dump = emulator_.dump();
    ASSERT_EQ(dump.size(), 2u);
    EXPECT_EQ(dump[0]["method"], "POST");
    EXPECT_EQ(dump[0]["path"], "/oauth2/token");
    EXPECT_EQ(dump[0]["body"], "grant_type=client_credentials");
    EXPECT_TRUE(dump[0]["headers"].contains("User-Agent"));
    EXPECT_EQ(dump[1]["path"], "/nowhere");
    // The dump keeps the raw query, while param() decodes it to "1&2".
    EXPECT_EQ(dump[1]["query"], "x=1%262");
    EXPECT_EQ(emulator_.requests()[1].param("x"), "1&2");

    std::string file = documents() + "/dump.json";
    ASSERT_TRUE(emulator_.writeDump(file));
    // The written file parses back to exactly the in-memory dump.
    EXPECT_EQ(json::parse(*Files::readWhole(file)), dump);
}

}  // namespace
