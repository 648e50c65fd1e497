#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "platform/runtime/Console.h"
#include "support/BackendBases.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using quorvel::BackendSettings;
using quorvel::ConstantPopup;
using quorvel::Costants;
using quorvel::CostantsApi;

// Stored and configured key texts that other components and existing stores rely on, odd
// spellings and letter case included.
TEST(ConstantsTest, KeysKeepTheirExactSpellings) {
    const std::vector<std::pair<std::string, std::string>> pinned = {
        {Costants::DEVICE_TOKEN_PUSH_NOTIFICATION, "QVdeviceTokenRemoteNotifications"},
        {Costants::LAST_ADAPTIVE_SPEED_STORED, "lastAdaptiveSpeeStored"},
        {Costants::CONSENTS_ANALISYS, "QvAnalisys"},
        {Costants::CONSENTS_STATUS, "QvConsentsStatus"},
        {Costants::QV_DAILY_CHECK, "QVDailyCheck"},
        {Costants::QV_EXCEPTIONS, "QVExceptionalCrashes"},
        {Costants::REQUESTED_MOTION_PERMISSION, "QVrequestedMotionActivityPermission"},
        {Costants::NEW_TIME_OVER_THRESHOLD, "timeOverThreshold2.0"},
        {Costants::MODULE_CLIENT_SECRET_ENCRIPTION, "QVModuleClientSecretEn"},
        {Costants::SEMAPHOR_FORWADING_LOCATIONS, "QVSemaphorForwardingLocations"},
        {Costants::OLD_CLIENT_ID, "clientId"},
        {Costants::LABEL, "label"},
        {Costants::ID_MAKE_LAST_GET, "QVIdLastGet"},
        {Costants::QV_LOG_DEBUG_DEVELOPMENT, "QVDebugLogDevelopment"},
        {ConstantPopup::CONSENT_ANALYSIS_TITLE_STANDARD_KEY, "QvConsentAnalisysTitle"},
        {ConstantPopup::PRIVACY_IMAGE_NAME, "QvPrivacyAndConsentImage"},
        {CostantsApi::X_QUORVEL_CLIENT_APP_ID, "X-Quorvel-Client-App-ID"},
        {CostantsApi::INVALID_CLIENT_ID, "Invalid client_id"},
        {CostantsApi::OS_VALUE, "ios"},
    };
    for (const auto& [constant, text] : pinned) {
        EXPECT_EQ(constant, text);
    }
    EXPECT_EQ(Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_DEFAULT,
              "You should Authorize this app to access your location in order to give you a "
              "better service");
}

TEST(ConstantsTest, NumbersAndStatuses) {
    EXPECT_EQ(Costants::SPEED_START_SLC, 25.0 / 3.0);
    EXPECT_EQ(Costants::DEFAULT_ACCURACY, 50.0);
    EXPECT_EQ(Costants::MINIMUM_ACCURACY_ALLOWED, 50.0);
    EXPECT_EQ(Costants::MAXIMUM_HORIZONTAL_ACCURACY, 68.0);
    EXPECT_EQ(Costants::TIME_FOR_RESTART_TRACKER, 900.0);
    EXPECT_EQ(CostantsApi::STATUS_CODE_300, 300);
    EXPECT_EQ(CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE, 4000);
    EXPECT_EQ(CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR, 4004);
    // Both local statuses count as failure under the below-300 rule.
    EXPECT_GE(CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE, CostantsApi::STATUS_CODE_300);
}

TEST(ConstantsTest, DefaultBackendPointsNowhereReal) {
    BackendSettings defaults = CostantsApi::backendSettings();
    for (const std::string& base : {defaults.operationsApiBase, defaults.authorizationServerBase,
                                    defaults.publicApiBase, defaults.crashServiceBase}) {
        EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
        EXPECT_NE(base.find(".invalid"), std::string::npos) << base;
    }
    EXPECT_EQ(defaults.crashAppId.size(), 32u);
    EXPECT_EQ(CostantsApi::API_BASE_URL(), "https://api.quorvel.invalid/v2/");
}

TEST(ConstantsTest, UrlsFollowTheBackendSettings) {
    // A plain test: nothing resets the settings after it, so it puts them back itself.
    const BackendSettings before = CostantsApi::backendSettings();
    BackendSettings settings;
    settings.operationsApiBase = "https://127.0.0.1:8443/";
    settings.authorizationServerBase = "https://127.0.0.1:8444";
    settings.publicApiBase = "https://localhost:8445";
    settings.crashServiceBase = "https://localhost:8446/";
    settings.crashAppId = "0123456789abcdef0123456789abcdef";
    CostantsApi::setBackendSettings(settings);

    EXPECT_EQ(CostantsApi::API_BASE_URL(), "https://127.0.0.1:8443/v2/");
    EXPECT_EQ(CostantsApi::MODULES_URL(), "https://127.0.0.1:8443/v2/modules");
    EXPECT_EQ(CostantsApi::PUSH_MOTION_ACTIVITIES(), CostantsApi::MODULES_URL());
    EXPECT_EQ(CostantsApi::CLIENT_APP_URL(), "https://127.0.0.1:8443/v2/client-app");
    EXPECT_EQ(CostantsApi::ANALITICS_URL(), "https://127.0.0.1:8443/v2/analytics/consent_actions");
    EXPECT_EQ(CostantsApi::REQUEST_TOKEN_URL(), "https://127.0.0.1:8444/oauth2/token");
    EXPECT_EQ(CostantsApi::DEVICES_API_URL(), "https://localhost:8445/v1/devices");
    EXPECT_EQ(CostantsApi::ENTRY_POINT_ANALYTICS_API_URL(), "https://localhost:8445/v1");
    EXPECT_EQ(CostantsApi::backendSettings().crashServiceBase, "https://localhost:8446");
    EXPECT_EQ(CostantsApi::backendSettings().crashAppId, "0123456789abcdef0123456789abcdef");

    // The devices and analytics URLs share one host: moving it moves both.
    settings.publicApiBase = "https://elsewhere.test";
    CostantsApi::setBackendSettings(settings);
    EXPECT_EQ(CostantsApi::DEVICES_API_URL(), "https://elsewhere.test/v1/devices");
    EXPECT_EQ(CostantsApi::ENTRY_POINT_ANALYTICS_API_URL(), "https://elsewhere.test/v1");
    CostantsApi::setBackendSettings(before);
}

// The backend carries the client credentials and the tokens: a base that is not HTTPS is refused,
// said on the console whatever the debug switch, and the base set before stays.
class BackendSettingsTest : public quorvel::test::PlatformTest {};

TEST_F(BackendSettingsTest, ABackendBaseThatIsNotHttpsIsRefusedAndTheOneBeforeStays) {
    const BackendSettings builtIn;
    const std::string httpsOnly =
        "the backend is reached by HTTPS only (a base starts with \"https://\")";
    struct Case {
        std::string given;
        // What the console line shows of it.
        std::string shown;
        std::string why;
    } refused[] = {
        {"http://api.example.org", "http://api.example.org", httpsOnly},
        {"HTTP://api.example.org/", "HTTP://api.example.org/", httpsOnly},
        {"http://user:secret@api.example.org", "http://api.example.org", httpsOnly},
        {"ftp://api.example.org", "ftp://api.example.org", httpsOnly},
        {"api.example.org", "api.example.org", httpsOnly},
        {"https://", "https://", "it names no host"},
        {"https://user:secret@", "https://", "it names no host"},
        {"", "", httpsOnly},
    };
    std::string BackendSettings::*const backend[] = {&BackendSettings::operationsApiBase,
                                                     &BackendSettings::authorizationServerBase,
                                                     &BackendSettings::publicApiBase};
    const char* const names[] = {"operationsApiBase", "authorizationServerBase", "publicApiBase"};
    for (std::size_t field = 0; field < 3; ++field) {
        for (const auto& c : refused) {
            SCOPED_TRACE(std::string(names[field]) + " = " + c.given);
            quorvel::platform::Console::clearCaptured();
            BackendSettings settings;
            settings.operationsApiBase = "https://api.example.org";
            settings.authorizationServerBase = "https://auth.example.org";
            settings.publicApiBase = "https://public.example.org";
            settings.crashServiceBase = "http://crashes.example.org";
            settings.*backend[field] = c.given;
            CostantsApi::setBackendSettings(BackendSettings{});
            CostantsApi::setBackendSettings(settings);

            BackendSettings expected = settings;
            expected.*backend[field] = builtIn.*backend[field];
            EXPECT_EQ(CostantsApi::backendSettings(), expected);
            EXPECT_EQ(quorvel::platform::Console::captured(),
                      std::vector<std::string>{"[Quorvel]: The backend setting " +
                                               std::string(names[field]) + " \"" + c.shown +
                                               "\" is refused: " + c.why + "; it stays \"" +
                                               builtIn.*backend[field] + "\""});
        }
    }
    for (const auto& url : {CostantsApi::API_BASE_URL(), CostantsApi::REQUEST_TOKEN_URL(),
                            CostantsApi::DEVICES_API_URL(), CostantsApi::MODULES_URL()}) {
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    }

    // A later setting of another scheme leaves the base the host set before; the scheme's letter
    // case does not matter.
    BackendSettings own;
    own.operationsApiBase = "HTTPS://Api.Example.org";
    own.authorizationServerBase = "https://auth.example.org:8443";
    own.publicApiBase = "https://public.example.org";
    CostantsApi::setBackendSettings(own);
    quorvel::platform::Console::clearCaptured();
    BackendSettings plain = own;
    plain.authorizationServerBase = "http://auth.example.org";
    CostantsApi::setBackendSettings(plain);
    EXPECT_EQ(CostantsApi::backendSettings(), own);
    EXPECT_EQ(CostantsApi::REQUEST_TOKEN_URL(), "https://auth.example.org:8443/oauth2/token");
    EXPECT_EQ(CostantsApi::API_BASE_URL(), "HTTPS://Api.Example.org/v2/");
    EXPECT_EQ(
        quorvel::test::consoleLinesStartingWith(
            "[Quorvel]: The backend setting authorizationServerBase \"http://auth.example.org\""),
        1u);
}

// One rule for a backend base, the replay's --backend's too (ReplayOptionsTest): each base of the
// table is taken as given (without a trailing "/"), or refused with its reason on the console,
// naming the setting, while the base set before stays.
TEST_F(BackendSettingsTest, EachBackendSettingTakesOrRefusesABaseByTheOneRule) {
    std::string BackendSettings::*const backend[] = {&BackendSettings::operationsApiBase,
                                                     &BackendSettings::authorizationServerBase,
                                                     &BackendSettings::publicApiBase};
    const char* const names[] = {"operationsApiBase", "authorizationServerBase", "publicApiBase"};
    for (std::size_t field = 0; field < 3; ++field) {
        for (const auto& c : quorvel::test::backendBaseCases()) {
            SCOPED_TRACE(std::string(names[field]) + " = " + c.base);
            BackendSettings earlier;
            earlier.*backend[field] = "https://earlier.example.org:8443";
            CostantsApi::setBackendSettings(earlier);
            quorvel::platform::Console::clearCaptured();
            BackendSettings settings = earlier;
            settings.*backend[field] = c.base;
            CostantsApi::setBackendSettings(settings);

            std::string taken = c.base;
            while (!taken.empty() && taken.back() == '/') {
                taken.pop_back();
            }
            EXPECT_EQ(CostantsApi::backendSettings().*backend[field],
                      c.refusal.empty() ? taken : earlier.*backend[field]);
            EXPECT_EQ(quorvel::platform::Console::captured(),
                      c.refusal.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{
                                "[Quorvel]: The backend setting " + std::string(names[field]) +
                                " \"" + c.base + "\" is refused: " + c.refusal +
                                "; it stays \"https://earlier.example.org:8443\""});
        }
    }
}
