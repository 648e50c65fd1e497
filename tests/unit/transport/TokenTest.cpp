// Access tokens: expiry, validity, the "Authorization" values, and how they are kept.
#include <sys/stat.h>

#include "platform/clock/Clock.h"
#include "platform/runtime/Console.h"
#include "support/BackendFixture.h"
#include "support/ConsoleLines.h"
#include "transport/PToken.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::Clock;
using platform::Console;

namespace {

class TokenTest : public FakeBackendTest {
protected:
    std::optional<platform::TimePoint> expiry(const PToken& token) {
        return PersistentManager::shared().readDate(token.keyExpirationDate());
    }
};

TEST_F(TokenTest, ValidUntilTenMinutesBeforeTheBackendsExpiry) {
    const auto start = Clock::now();
    TokenClient().storeToken(tokenReply(3600));

    TokenClient later;  // every instance sees the one stored token
    EXPECT_EQ(expiry(later), start + std::chrono::seconds(3000));
    Clock::advanceTo(start + std::chrono::seconds(3000) - std::chrono::microseconds(1));
    EXPECT_TRUE(later.isTokenValid());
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
        Clock::advanceBy(std::chrono::hours(1));
    }
}

TEST_F(TokenTest, LifetimeThatIsNoWholeNumberLeavesNoExpiryDate) {
    for (const json& expiresIn : {json("3600"), json(3600.5), json(nullptr), json()}) {
        SCOPED_TRACE(expiresIn.dump());
        TokenClient client;
        client.storeToken(tokenReply());  // leaves a date behind
        ASSERT_TRUE(expiry(client));
        json reply = tokenReply();
        if (expiresIn.is_discarded() || expiresIn.is_null()) {
            reply.erase("expires_in");
        } else {
            reply["expires_in"] = expiresIn;
        }
        platform::Console::clearCaptured();
        client.storeToken(reply);

        EXPECT_EQ(client.readToken(), reply);  // stored anyway
        EXPECT_FALSE(expiry(client));
        EXPECT_FALSE(client.isTokenValid());
    }
}

TEST_F(TokenTest, AnExpiryDateOutsideTheCalendarIsNoExpiryDate) {
    // A damaged store: the token's date a fraction of a second after the lowest time there is.
    TokenClient token;
    token.storeToken(tokenReply(3600));
    PersistentManager::shared().storeDate(token.keyExpirationDate(),
                                          platform::TimePoint::min() + platform::Duration(1));
    Console::clearCaptured();
    EXPECT_FALSE(token.isTokenValid());
    EXPECT_EQ(consoleLinesEndingWith("ERROR string date: -9223372036854775807"), 1u);
    EXPECT_EQ(consoleLinesEndingWith("server - expiration date not found"), 1u);
}

TEST_F(TokenTest, DeletedTokenIsGoneWhileItsDateStays) {
    TokenClient token;
    token.storeToken(tokenReply());
    token.deleteToken();
    EXPECT_FALSE(token.readToken());
    EXPECT_TRUE(expiry(token));
    EXPECT_FALSE(token.isTokenValid());
}

TEST_F(TokenTest, ValidityTestsPresenceWhileTheAuthorizationNeedsText) {
    TokenClient token;
    token.storeToken({{"access_token", kAccessToken}, {"expires_in", 3600}});
    EXPECT_FALSE(token.isTokenValid());

    token.storeToken({{"access_token", 42}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    EXPECT_TRUE(token.isTokenValid());
    EXPECT_FALSE(token.getAuthTokenForApiRequest());

    token.storeToken({{"access_token", " a b=="}, {"token_type", "MAC "}, {"expires_in", 3600}});
    EXPECT_EQ(token.getAuthTokenForApiRequest(), "MAC   a b==");
}

TEST_F(TokenTest, TheTwoKindsKeepSeparateTokens) {
    TokenClient().storeToken(tokenReply(3600, "client-token"));
    EXPECT_FALSE(TokenMobileKey().readToken());
    TokenMobileKey().storeToken(tokenReply(3600, "mobile-token"));
    EXPECT_EQ(TokenClient().getAuthTokenForApiRequest(), "Bearer client-token");
    EXPECT_EQ(TokenMobileKey().getAuthTokenForApiRequest(), "Bearer mobile-token");
    EXPECT_EQ(TokenMobileKey().keyStoreToken(), "QVTokenMobileKey");
    EXPECT_EQ(TokenMobileKey().keyExpirationDate(), "QVTokenMobileKeyExpirationDate");
    EXPECT_EQ(TokenClient().keyStoreToken(), "QVTokenClient");
    EXPECT_EQ(TokenClient().keyExpirationDate(), "QVTokenClientExpirationDate");
}

TEST_F(TokenTest, MobileKeyGoesAfterBasicByteForByte) {
    setHostInfoPlist({{"QVMobileKey", "mk:\xc3\xbc/+= x"}, {"QVDebugLogDevelopment", true}});
    EXPECT_EQ(TokenMobileKey().getAuthForTokenRequest(), "Basic mk:\xc3\xbc/+= x");

    setHostInfoPlist({{"QVDebugLogDevelopment", true}});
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
    for (const auto& c : cases) {
        storeRegistration(c.id, c.secret, kDeviceId);
        EXPECT_EQ(TokenClient().getAuthForTokenRequest(), c.expected);
    }
}

TEST_F(TokenTest, ClientCredentialsNeedARegisteredDevice) {
    registerDevice();
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
    EXPECT_FALSE(TokenClient().getAuthForTokenRequest());
}

TEST_F(TokenTest, StoredTokenIsReadableByItsOwnerOnly) {
    TokenClient().storeToken(tokenReply());
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents())) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
