// Access tokens: expiry, validity, the "Authorization" values, and how they are kept.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/clock/Clock.h"
#include "platform/coredata/CoreData.h"
#include "platform/credentials/ProtectedValues.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"
#include "storage/CoreDataController.h"
#include "support/BackendFixture.h"
#include "support/ConsoleLines.h"
#include "transport/PModuleConnection.h"
#include "transport/PToken.h"
#include "unit/storage/StoreFixtureValues.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::Clock;
using platform::Console;

namespace {

class TokenTest : public FakeBackendTest {
protected:
    // Reads the expiry date straight from the shared store under the token's own date key,
    // bypassing the token's validity logic, so the tests can compare the exact instant that was
    // written.
    std::optional<platform::TimePoint> expiry(const PToken& token) {
        return PersistentManager::shared().readDate(token.keyExpirationDate());
    }

    /// The value the store holds under the token's key, as it is kept.
    static std::optional<json> stored(const PToken& token) {
        return PersistentManager::shared().readDictionary(token.keyStoreToken());
    }
    // True only when the stored value is a string that ProtectedValues accepts as sealed; a token
    // kept as a clear JSON dictionary, or no value at all, gives false.
    static bool storedProtected(const PToken& token) {
        auto value = stored(token);
        return value && value->is_string() &&
               platform::ProtectedValues::isSealed(value->get<std::string>());
    }

    /// The files of the Documents folder (the store, its -wal and -shm, the key file, the log
    /// files) that hold one of `texts`, with the text found.
    std::vector<std::string> filesHolding(const std::vector<std::string>& texts) const {
        // Each hit is recorded as "file: text", so an empty result means no file held any text,
        // and a failing comparison with an empty vector lists where each one was found.
        std::vector<std::string> found;
        // Only the folder's direct entries are searched; the iterator does not descend into
        // subfolders.
        for (const auto& entry : std::filesystem::directory_iterator(documents())) {
            std::ifstream in(entry.path(), std::ios::binary);
            // The whole file is read as raw bytes, so text sitting in binary pages, including
            // around NUL bytes, is still found.
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            for (const auto& text : texts) {
                if (bytes.find(text) != std::string::npos) {
                    found.push_back(entry.path().filename().string() + ": " + text);
                }
            }
        }
        return found;
    }
};

TEST_F(TokenTest, ValidUntilTenMinutesBeforeTheBackendsExpiry) {
    // The clock is fake and only moves when the test moves it, so exact instants can be compared.
    const auto start = Clock::now();
    TokenClient().storeToken(tokenReply(3600));

    TokenClient later;  // every instance sees the one stored token
    // A 3600-second lifetime keeps 3000 seconds: the expiry is set ten minutes before the
    // backend's own.
    EXPECT_EQ(expiry(later), start + std::chrono::seconds(3000));
    // One microsecond before the stored date the token still counts as valid.
    Clock::advanceTo(start + std::chrono::seconds(3000) - std::chrono::microseconds(1));
    EXPECT_TRUE(later.isTokenValid());
    // At the exact stored instant it is no longer valid, so the bound is exclusive.
    Clock::advanceTo(start + std::chrono::seconds(3000));
    EXPECT_FALSE(later.isTokenValid());
}

TEST_F(TokenTest, ShortLifetimesKeepHalfOfThemselves) {
    struct Case {
        json expiresIn;
        std::int64_t validSeconds;
    } cases[] = {{1200, 600}, {600, 300}, {60, 30}, {1, 1}, {0, 0}, {-30, -30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiresIn.dump());
        const auto start = Clock::now();
        TokenMobileKey token;
        token.storeToken(tokenReply(c.expiresIn));
        EXPECT_EQ(expiry(token), start + std::chrono::seconds(c.validSeconds));
        EXPECT_EQ(token.isTokenValid(), c.validSeconds > 0);
        // Moves time on so that each case starts at a new instant, and its expected date differs
        // from the date the previous case left.
        Clock::advanceBy(std::chrono::hours(1));
    }
}

TEST_F(TokenTest, LifetimeThatIsNoWholeNumberLeavesNoExpiryDate) {
    // A string, a fraction and both null forms are tried; json() is also null, so the last two
    // take the branch that removes "expires_in" entirely.
    for (const json& expiresIn : {json("3600"), json(3600.5), json(nullptr), json()}) {
        SCOPED_TRACE(expiresIn.dump());
        TokenClient client;
        client.storeToken(tokenReply());  // leaves a date behind
        // Proves a date exists beforehand, so the check below shows that storing the reply removed
        // it rather than never writing one.
        ASSERT_TRUE(expiry(client));
        json reply = tokenReply();
        if (expiresIn.is_discarded() || expiresIn.is_null()) {
            reply.erase("expires_in");
        } else {
            reply["expires_in"] = expiresIn;
        }
        platform::Console::clearCaptured();
        client.storeToken(reply);

        // The reply is stored as given even though its lifetime is unusable; only the date is left
        // out.
        EXPECT_EQ(client.readToken(), reply);  // stored anyway
        EXPECT_FALSE(expiry(client));
        // With no date, the token is not valid even though it is present.
        EXPECT_FALSE(client.isTokenValid());
    }
}

TEST_F(TokenTest, AnExpiryDateOutsideTheCalendarIsNoExpiryDate) {
    // A damaged store: the token's date a fraction of a second after the lowest time there is.
    TokenClient token;
    token.storeToken(tokenReply(3600));
    // Writes the out-of-range date directly to the store, bypassing storeToken, so only reading it
    // can reject it.
    PersistentManager::shared().storeDate(token.keyExpirationDate(),
                                          platform::TimePoint::min() + platform::Duration(1));
    Console::clearCaptured();
    EXPECT_FALSE(token.isTokenValid());
    // The logged number is the stored tick count, one above the lowest value the time type holds;
    // it is reported once as a date that cannot be parsed.
    EXPECT_EQ(consoleLinesEndingWith("ERROR string date: -9223372036854775807"), 1u);
    // Then the date is treated as missing, which makes the token invalid.
    EXPECT_EQ(consoleLinesEndingWith("server - expiration date not found"), 1u);
}

TEST_F(TokenTest, DeletedTokenIsGoneWhileItsDateStays) {
    TokenClient token;
    token.storeToken(tokenReply());
    // Only the token entry is removed; the expiry date key is left in place.
    token.deleteToken();
    EXPECT_FALSE(token.readToken());
    // The date survives the deletion, yet validity below is still false because no token is
    // present.
    EXPECT_TRUE(expiry(token));
    EXPECT_FALSE(token.isTokenValid());
}

TEST_F(TokenTest, ValidityTestsPresenceWhileTheAuthorizationNeedsText) {
    TokenClient token;
    // No token_type is given, so the token is not valid even with a lifetime.
    token.storeToken({{"access_token", kAccessToken}, {"expires_in", 3600}});
    EXPECT_FALSE(token.isTokenValid());

    // A numeric access_token counts as present, so the token is valid.
    token.storeToken({{"access_token", 42}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    EXPECT_TRUE(token.isTokenValid());
    // The Authorization value needs both fields as text, so the number gives none.
    EXPECT_FALSE(token.getAuthTokenForApiRequest());

    token.storeToken({{"access_token", " a b=="}, {"token_type", "MAC "}, {"expires_in", 3600}});
    // No trimming is done. "MAC " ends in a space, a space separator follows it, and " a b=="
    // begins with one, which gives three spaces in a row.
    EXPECT_EQ(token.getAuthTokenForApiRequest(), "MAC   a b==");
}

TEST_F(TokenTest, TheTwoKindsKeepSeparateTokens) {
    // Each temporary instance reads and writes through the shared store, so a new instance sees
    // what an earlier one stored.
    TokenClient().storeToken(tokenReply(3600, "client-token"));
    EXPECT_FALSE(TokenMobileKey().readToken());
    TokenMobileKey().storeToken(tokenReply(3600, "mobile-token"));
    EXPECT_EQ(TokenClient().getAuthTokenForApiRequest(), "Bearer client-token");
    EXPECT_EQ(TokenMobileKey().getAuthTokenForApiRequest(), "Bearer mobile-token");
    // The four distinct key names are what keep the two kinds apart in the one store.
    EXPECT_EQ(TokenMobileKey().keyStoreToken(), "QVTokenMobileKey");
    EXPECT_EQ(TokenMobileKey().keyExpirationDate(), "QVTokenMobileKeyExpirationDate");
    EXPECT_EQ(TokenClient().keyStoreToken(), "QVTokenClient");
    EXPECT_EQ(TokenClient().keyExpirationDate(), "QVTokenClientExpirationDate");
}

TEST_F(TokenTest, MobileKeyGoesAfterBasicByteForByte) {
    setHostInfoPlist({{"QVMobileKey", "mk:\xc3\xbc/+= x"}, {"QVDebugLogDevelopment", true}});
    // The configured mobile key follows "Basic " exactly as configured, with no Base64 step and no
    // escaping of its non-ASCII bytes or symbols.
    EXPECT_EQ(TokenMobileKey().getAuthForTokenRequest(), "Basic mk:\xc3\xbc/+= x");

    setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    // Without a QVMobileKey entry there is no value to send, and the result is empty rather than a
    // bare "Basic".
    EXPECT_FALSE(TokenMobileKey().getAuthForTokenRequest());
}

TEST_F(TokenTest, ClientCredentialsAreBase64OfIdColonSecretInUtf8) {
    struct Case {
        std::string id, secret, expected;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"test", "123\xc2\xa3", "Basic dGVzdDoxMjPCow=="},
        {"abc", "de", "Basic YWJjOmRl"},
        {"ab", "cd", "Basic YWI6Y2Q="},
    };
    // The padding follows the UTF-8 length of "id:secret". "Aladdin:open sesame" is 19 bytes,
    // which leaves 1 over a multiple of 3 and so gives "==". "test:123" plus a two-byte sequence
    // is 10 bytes, which also gives "==". "abc:de" is 6 bytes and needs no padding. "ab:cd" is 5
    // bytes and gives one "=".
    for (const auto& c : cases) {
        // Each case overwrites the registration stored by the previous one.
        storeRegistration(c.id, c.secret, kDeviceId);
        EXPECT_EQ(TokenClient().getAuthForTokenRequest(), c.expected);
    }
}

TEST_F(TokenTest, ClientCredentialsNeedARegisteredDevice) {
    registerDevice();
    // Only the device id is removed after registering, so the other registration values remain;
    // without the id, no credentials are produced.
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
    EXPECT_FALSE(TokenClient().getAuthForTokenRequest());
}

TEST_F(TokenTest, TokensAreStoredProtectedAndReadBackAsTheyCame) {
    const std::vector<std::string> secrets = {"at-client-Qw81", "at-mobile-Zx27", "at-nested-Lp55"};
    // The second reply holds non-ASCII text, a negative zero, an unsigned value of 2^53+1 that a
    // double cannot hold exactly, and nested objects, including an empty one.
    const json replies[] = {
        tokenReply(3600, secrets[0]),
        {{"access_token", secrets[1]},
         {"token_type", "Bearer"},
         {"expires_in", 7200},
         {"scope", "caf\xc3\xa9 \xe2\x82\xac"},
         {"numbers", {1.0, -0.0, 9007199254740993ULL, -3, 2.5}},
         {"nested", {{"inner", {{"secret", secrets[2]}}}, {"empty", json::object()}}}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump());
        TokenClient client;
        TokenMobileKey mobile;
        // The same reply goes under both kinds, and each one is checked on its own key.
        for (PToken* token : std::initializer_list<PToken*>{&client, &mobile}) {
            token->storeToken(reply);
            EXPECT_TRUE(storedProtected(*token)) << token->keyStoreToken();
            auto read = token->readToken();
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, reply);
            // Equality on json treats 1.0 and 1 as the same value, so this separate check confirms
            // that each number kept its kind through sealing.
            EXPECT_TRUE(platform::sameStoredValue(*read, reply)) << "kinds of numbers kept";
            EXPECT_EQ(token->getAuthTokenForApiRequest(),
                      "Bearer " + reply["access_token"].get<std::string>());
            EXPECT_TRUE(token->isTokenValid());
        }
    }
    // Neither the store, its write-ahead log and index, nor the key file beside them holds any.
    EXPECT_TRUE(std::filesystem::exists(platform::ProtectedValues::keyFilePath()));
    EXPECT_TRUE(std::filesystem::exists(CoreDataController::storePath() + "-wal"));
    EXPECT_EQ(filesHolding(secrets), std::vector<std::string>{});
    // A token fetched before is not shown either.
    EXPECT_EQ(filesHolding({kAccessToken}), std::vector<std::string>{});
}

TEST_F(TokenTest, AClearDictionaryOfAnEarlierVersionIsSealedAtItsFirstReadLeavingNoTrace) {
    // An earlier version kept every token it was given in the clear. This launch finds the file it
    // left (its pages of 4096 bytes, its token), with the last tokens it stored in the write-ahead
    // log: short and long ones of both kinds, each replacing the one before.
    platform::resetProcessState(platform::ResetDepth::Objects);
    const std::string path = CoreDataController::storePath();
    for (const char* file : {"", "-wal", "-shm"}) {
        // The old -wal and -shm files are removed too, so none of their pages are applied to the
        // copied fixture.
        std::filesystem::remove(path + file);
    }
    std::filesystem::copy_file(testDataPath("store-790dc76.sqlite"), path);
    std::vector<std::string> earlier = {"fixture-token"};
    auto& store = PersistentManager::shared();
    std::string lastClient, lastMobile;
    // Six rounds of both kinds give tokens from a few bytes up to 7500 padding characters at i =
    // 5. The longest are larger than a 4096-byte page, and each one replaces the previous one in
    // the write-ahead log.
    for (int i = 0; i < 6; ++i) {
        for (const char* kind : {"client", "mobile"}) {
            const std::string token = "earlier-" + std::string(kind) + "-" + std::to_string(i) +
                                      std::string(static_cast<std::size_t>(i) * 1500, 'x') +
                                      "-end-" + kind + std::to_string(i);
            // Both the first 16 and the last 10 characters are searched, so a token split across
            // pages is still caught at either end.
            earlier.push_back(token.substr(0, 16));
            earlier.push_back(token.substr(token.size() - 10));
            // Written through the store directly, as a clear dictionary, which is how the earlier
            // version kept tokens.
            store.storeDictionary(
                kind == std::string("client") ? "QVTokenClient" : "QVTokenMobileKey",
                tokenReply(3600, token));
            (kind == std::string("client") ? lastClient : lastMobile) = token;
        }
    }
    // The files must hold the old text before any read, otherwise the empty results below would
    // prove nothing.
    ASSERT_FALSE(filesHolding(earlier).empty()) << "the files hold the earlier tokens";

    // Still read as they are, and sealed at that first read, though neither is stored again:
    // none of their bytes is left in any file.
    EXPECT_EQ(TokenClient().readToken(), tokenReply(3600, lastClient));
    EXPECT_EQ(TokenMobileKey().getAuthTokenForApiRequest(), "Bearer " + lastMobile);
    // Reading alone has replaced the clear value with a sealed one.
    EXPECT_TRUE(storedProtected(TokenClient()));
    EXPECT_TRUE(storedProtected(TokenMobileKey()));
    // Even superseded copies in the log and the fixture's own token are gone.
    EXPECT_EQ(filesHolding(earlier), std::vector<std::string>{});
    EXPECT_EQ(TokenClient().readToken(), tokenReply(3600, lastClient));
    EXPECT_EQ(TokenMobileKey().readToken(), tokenReply(3600, lastMobile));

    // The next store replaces one, and a removal (an unauthorised device) the other.
    TokenClient().storeToken(tokenReply(3600, "new-client-Vq02"));
    EXPECT_TRUE(storedProtected(TokenClient()));
    // The client write has not touched the mobile token, which still reads as before.
    EXPECT_EQ(TokenMobileKey().readToken(), tokenReply(3600, lastMobile)) << "not replaced yet";
    TokenMobileKey().deleteToken();
    EXPECT_FALSE(TokenMobileKey().readToken());
    EXPECT_EQ(TokenClient().readToken(), tokenReply(3600, "new-client-Vq02"));
    earlier.push_back("new-client-Vq02");
    EXPECT_EQ(filesHolding(earlier), std::vector<std::string>{});

    // Nothing else of the file changed, and the next launch reads the same.
    auto othersAsTheyWere = [] {
        auto& now = PersistentManager::shared();
        bool same = true;
        for (const auto& [key, value] : test::fixture::strings()) {
            same = same && now.readString(key) == value;
        }
        for (const auto& [key, value] : test::fixture::ints()) {
            same = same && now.readInt(key) == value;
        }
        for (const auto& [key, value] : test::fixture::dictionaries()) {
            same = same && (key == "QVTokenClient" || now.readDictionary(key) == value);
        }
        return same;
    };
    EXPECT_TRUE(othersAsTheyWere());
    // A child process starting from a fresh state acts as the next launch and must read the same
    // values from the same files.
    EXPECT_TRUE(test::runInChildFor<bool>([&othersAsTheyWere] {
        platform::resetProcessState(platform::ResetDepth::ChildStart);
        return othersAsTheyWere();
    }));
    // The next launch can open the token sealed in this one, so the key file written here
    // persists.
    EXPECT_EQ(test::runInChildFor<std::string>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return TokenClient().getAuthTokenForApiRequest().value_or("none");
              }),
              "Bearer new-client-Vq02");
}

TEST_F(TokenTest, WithoutAKeyFileTheTokenIsKeptForThisLaunchOnly) {
    // The Documents folder takes no new file (the store's files are there already): no key file
    // can be made.
    platform::CoreDataFaults::refuseFiles(documents(), platform::FileRefusal::ReadOnlyFolder);
    Console::clearCaptured();
    TokenClient().storeToken(tokenReply(3600, "this-launch-Rt61"));
    TokenClient().storeToken(tokenReply(3600, "this-launch-Rt62"));
    const std::string keyFile = platform::ProtectedValues::keyFilePath();
    // Two stores are made, yet the missing key file is reported only once.
    EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: The key file " + keyFile +
                                  " cannot be made (Permission denied): what is sealed in this "
                                  "launch cannot be opened by the next one"),
              1u);
    // The token is still sealed, under a key held only in this process.
    EXPECT_TRUE(storedProtected(TokenClient()));
    EXPECT_EQ(TokenClient().getAuthTokenForApiRequest(), "Bearer this-launch-Rt62");
    // The shared prefix matches both tokens.
    EXPECT_EQ(filesHolding({"this-launch-Rt6"}), std::vector<std::string>{});

    // The next launch reads no token (a new one is fetched), and says why.
    EXPECT_EQ(test::runInChildFor<std::vector<std::size_t>>([keyFile] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  Console::clearCaptured();
                  // Both checks must hold: the token does not read, and it is not valid.
                  const bool none = !TokenClient().readToken() && !TokenClient().isTokenValid();
                  return std::vector<std::size_t>{
                      none ? 1u : 0u,
                      consoleLinesEqualTo(
                          "[Quorvel]: The stored access token (QVTokenClient) cannot be read: it "
                          "was sealed under a key this installation no longer has: the key file " +
                          keyFile + " is missing; a new one is fetched")};
              }),
              (std::vector<std::size_t>{1u, 1u}));
}

TEST_F(TokenTest, AStoredTokenThatCannotBeReadIsFetchedAgainOnce) {
    class Connection : public PModuleConnection {
    public:
        // Gives the connection a fresh TokenClient, which reads the one shared stored token.
        Connection() : PModuleConnection(std::make_shared<TokenClient>()) {}
    };
    registerDevice();
    answerTokenRequests();
    const std::string modules = kModules + "/*";
    fake->on(platform::HttpMethod::Get, modules, platform::FakeReply::json(200, json::object()));
    const std::string keyFile = platform::ProtectedValues::keyFilePath();
    const std::string lost =
        "it was sealed under a key this installation no longer has: the key file " + keyFile;
    struct Case {
        const char* what;
        // Done, before this launch reads it, to what the launch before left.
        std::function<void()> damage;
        std::string why;
    } cases[] = {
        {"damaged bytes",
         [] {
             auto& store = PersistentManager::shared();
             std::string sealed = store.readDictionary("QVTokenClient")->get<std::string>();
             // Swaps the middle character between 'A' and 'B', so the sealed bytes always change
             // whatever that character was.
             sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
             store.storeDictionary("QVTokenClient", sealed);
         },
         "its bytes are damaged (they do not open under the key they name)"},
        {"the key file lost", [&] { std::filesystem::remove(keyFile); }, lost + " is missing"},
        {"another key in the key file",
         [&] { std::ofstream(keyFile, std::ios::trunc) << std::string(32, 'k'); },
         lost + " holds another key"},
        {"a key file cut short", [&] { std::ofstream(keyFile, std::ios::trunc) << "short"; },
         lost + " holds 5 bytes, not a key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The launch before stored a token; this launch finds it damaged.
        std::filesystem::remove(keyFile);
        ASSERT_TRUE(test::runInChild([] {
                        platform::resetProcessState(platform::ResetDepth::ChildStart);
                        // Stores in a separate process, so this process holds no key or token in
                        // memory from it.
                        TokenClient().storeToken(tokenReply(3600, "earlier-Kd40"));
                    }).passed());
        c.damage();
        Console::clearCaptured();
        // Counted before the calls, because earlier cases have already sent token requests.
        const std::size_t tokensBefore =
            fake->requestsMatching(platform::HttpMethod::Post, kAuthServer + "/oauth2/token")
                .size();
        Connection connection;
        std::shared_ptr<ReplyRecord> first, second;
        connection.request(platform::HttpMethod::Get, kModules + "/a", std::nullopt,
                           recorder(first));
        await(first);
        connection.request(platform::HttpMethod::Get, kModules + "/b", std::nullopt,
                           recorder(second));
        await(second);

        // One new token, which both calls carry; the unreadable one is said once.
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(second->status, 200);
        // Exactly one token request for two calls: the second call uses the token that the first
        // one fetched.
        EXPECT_EQ(fake->requestsMatching(platform::HttpMethod::Post, kAuthServer + "/oauth2/token")
                      .size(),
                  tokensBefore + 1);
        const auto sent = fake->requestsMatching(platform::HttpMethod::Get, modules);
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2].headers.at("Authorization"), "Bearer " + kAccessToken);
        EXPECT_EQ(sent.back().headers.at("Authorization"), "Bearer " + kAccessToken);
        EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: The stored access token (QVTokenClient) cannot "
                                      "be read: " +
                                      c.why + "; a new one is fetched"),
                  1u);
        // The unreadable token's text never reaches the console.
        EXPECT_EQ(consoleLinesContaining("earlier-Kd40"), 0u);
        EXPECT_TRUE(storedProtected(TokenClient()));
        // The newly fetched token is stored sealed and reads back as a whole.
        EXPECT_EQ(TokenClient().readToken(), tokenReply());
    }
    EXPECT_EQ(logLinesWithAny({"earlier-Kd40", kAccessToken}), std::vector<std::string>{});
}

TEST_F(TokenTest, BackendBasesOfPlainHttpAreRefusedAndTheCredentialsGoOverHttps) {
    class Connection : public PModuleConnection {
    public:
        Connection() : PModuleConnection(std::make_shared<TokenClient>()) {}
    };
    registerDevice();
    answerTokenRequests();
    fake->on(platform::HttpMethod::Get, kModules + "/*",
             platform::FakeReply::json(200, json::object()));
    Console::clearCaptured();
    // Each of the three plain-HTTP bases is refused on its own, and the HTTPS bases already set
    // stay in use.
    setBackendHosts("http://api.test", "http://auth.test", "http://public.test");
    EXPECT_EQ(consoleLinesContaining(" is refused: the backend is reached by HTTPS only"), 3u);

    Connection connection;
    std::shared_ptr<ReplyRecord> answer;
    connection.request(platform::HttpMethod::Get, kModules + "/a", std::nullopt, recorder(answer));
    await(answer);
    EXPECT_EQ(answer->status, 200);
    // Exactly two requests are sent: a token request, then the module call.
    ASSERT_EQ(fake->requests().size(), 2u);
    EXPECT_EQ(fake->requests()[0].url, kAuthServer + "/oauth2/token");
    // rfind at position 0 tests a prefix, so the token request carries Basic credentials.
    EXPECT_EQ(fake->requests()[0].headers.at("Authorization").rfind("Basic ", 0), 0u);
    EXPECT_EQ(fake->requests()[1].url, kModules + "/a");
    for (const auto& request : fake->requests()) {
        EXPECT_EQ(request.url.rfind("https://", 0), 0u) << request.url;
    }
}

TEST_F(TokenTest, StoredTokenIsReadableByItsOwnerOnly) {
    TokenClient().storeToken(tokenReply());
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents())) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // No group or other permission bits may be set on any file in the folder.
        EXPECT_EQ(info.st_mode & 077, 0u) << entry.path();
        ++files;
    }
    // At least one file must have been checked, otherwise the loop would pass vacuously.
    EXPECT_GT(files, 0);
}

}  // namespace
