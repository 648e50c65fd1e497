// The permission popups through the headless UI: the explaining popup before the platform's
// dialog (its texts from the host, the framework's table or the defaults; its buttons and what
// each leaves behind), the switches that turn it off, and the denied-permission popup.
#include "ControllerTestSupport.h"
#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "platform/app/Application.h"
#include "platform/files/Files.h"
#include "screens/AlertPopUp.h"
#include "storage/PersistentManager.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AlertActionStyle;
using platform::AuthorizationStatus;
using platform::UserInterface;

namespace {

using Actions = std::vector<std::pair<std::string, AlertActionStyle>>;

const std::string kDefaultMessage = Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_DEFAULT;

class PermissionPopupsTest : public ControllerTest {
protected:
    UserInterface& ui = UserInterface::shared();

    void SetUp() override {
        ControllerTest::SetUp();
        registerDevice();  // undecided authorisation, tracking switched on
    }

    // Creates the parent folder first, taking everything before the last '/', so a path such as
    // ".../Framework.bundle/en.lproj/Localizable.strings" gets its ".../en.lproj" folder before
    // the file is written.
    static void write(const std::string& path, const std::string& text) {
        platform::Files::createDirectories(path.substr(0, path.rfind('/')));
        ASSERT_TRUE(platform::Files::writeWhole(path, text));
    }

    /// The requests for the platform's permission made so far, from the device's event log.
    std::size_t requests(const std::string& kind) const {
        // Counts event-log lines naming the request, one per matching line: "Always" looks for
        // "requestAlwaysAuthorization" and "WhenInUse" for "requestWhenInUseAuthorization", so
        // neither kind counts the other.
        std::size_t n = 0;
        for (const auto& line : sim.eventLog()) {
            n += line.find("request" + kind + "Authorization") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    /// Launches with the permission denied and these entries added to the host's Info.plist.
    void launchDenied(const platform::PlistValue::Dictionary& entries) {
        // Set before the launch, so the first authorisation report the launch produces already
        // says Denied.
        sim.settings().authorization = AuthorizationStatus::Denied;
        auto info = hostInfo();
        // Entries overwrite keys of the same name in the host's info, so a test can replace a
        // default as well as add one.
        for (const auto& [key, value] : entries) {
            info[key] = value;
        }
        setHostInfoPlist(info);
        launch();
    }

    /// The app leaves for the background and comes back.
    static void backgroundAndBack() {
        // Goes straight from Background to Active; the Deny test shows that the popup comes back
        // only on becoming Active, so this pair triggers it once.
        platform::Application::shared().transitionTo(platform::ApplicationState::Background);
        platform::Application::shared().transitionTo(platform::ApplicationState::Active);
    }
};

}  // namespace

TEST_F(PermissionPopupsTest, OkAsksThePlatformAndTheGrantStartsTracking) {
    // The answer the simulated platform dialog gives once promptDelay has passed; the earlier
    // checks run before it can arrive.
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
    launch();  // the first authorisation report finds the permission undecided

    auto alert = ui.visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Localization Permission");
    EXPECT_EQ(alert->message(), kDefaultMessage);
    // presentations() keeps every alert shown so far, so its size counts popups across the whole
    // test.
    ASSERT_EQ(ui.presentations().size(), 1u);
    EXPECT_EQ(ui.presentations()[0].actions,
              (Actions{{"Deny", AlertActionStyle::Cancel}, {"OK", AlertActionStyle::Default}}));
    // The popup's window sits one level above the platform's alert level and becomes key.
    EXPECT_EQ(ui.presentations()[0].windowLevel, platform::kWindowLevelAlert + 1);
    ASSERT_TRUE(windowsPopUp());
    EXPECT_TRUE(windowsPopUp()->isKeyWindow());
    // The flag is already set while the explaining popup is up, before any platform request.
    EXPECT_TRUE(controller().getShowingIosPopup());
    EXPECT_EQ(requests("Always"), 0u) << "nothing is asked before the user answers";
    EXPECT_EQ(counts().starts, 0u);

    EXPECT_TRUE(ui.tap("OK"));
    EXPECT_FALSE(windowsPopUp());
    EXPECT_EQ(ui.windowCount(), 0u);
    // After OK the flag stays set, because the platform's own dialog is now up.
    EXPECT_TRUE(controller().getShowingIosPopup());
    EXPECT_EQ(requests("Always"), 1u);
    EXPECT_EQ(requests("WhenInUse"), 0u);
    EXPECT_TRUE(sim.locationPromptShowing());

    // The user grants "always" on the platform's dialog: the controller hears it and starts.
    runFor(sim.settings().promptDelay + 1.0);
    // Waiting promptDelay plus one second lets the simulated answer arrive and reach the
    // controller as a new report.
    EXPECT_EQ(platform::LocationManager::authorizationStatus(),
              AuthorizationStatus::AuthorizedAlways);
    EXPECT_EQ(counts().starts, 1u);
    EXPECT_EQ(controller().getState(), ManagerLocationDelegate::FOREGROUND);
    EXPECT_EQ(ui.presentations().size(), 1u) << "no popup while the dialog was up";
}

TEST_F(PermissionPopupsTest, DenyLeavesTheFlagSetUntilTheAppHasBeenInTheBackground) {
    launch();
    ASSERT_TRUE(ui.visibleAlert());
    EXPECT_TRUE(ui.tap("Deny"));
    EXPECT_FALSE(windowsPopUp());
    EXPECT_EQ(ui.windowCount(), 0u);
    EXPECT_EQ(requests("Always") + requests("WhenInUse"), 0u);
    EXPECT_TRUE(controller().getShowingIosPopup()) << "Deny keeps the flag";
    // Deny stores nothing; the denied popup, by contrast, stores this key as soon as it is shown.
    EXPECT_FALSE(PersistentManager::shared().containsBooleanKey(Costants::ASKED_POPUP_PERMISSION));

    // Any later undecided report in this stay is turned away.
    controller().handleChangeStatus(AuthorizationStatus::NotDetermined);
    controller().changeState(ManagerLocationDelegate::FOREGROUND);
    // With the flag still set, neither the undecided report nor the move to FOREGROUND shows the
    // popup again.
    EXPECT_EQ(ui.presentations().size(), 1u);

    // Back from the background: asked again, once the app is active (not on entering the
    // background, nor on the way back before it is active).
    auto& app = platform::Application::shared();
    app.transitionTo(platform::ApplicationState::Background);
    EXPECT_EQ(ui.presentations().size(), 1u);
    app.transitionTo(platform::ApplicationState::Inactive);
    EXPECT_EQ(ui.presentations().size(), 1u);
    app.transitionTo(platform::ApplicationState::Active);
    // The Background transition cleared the flag, so becoming Active shows the second popup.
    EXPECT_EQ(ui.presentations().size(), 2u);
    EXPECT_TRUE(ui.visibleAlert());
}

// One case of the popup's texts: whether the host's Info.plist carries a message, whether its
// InfoPlist.strings translates it, and whether the framework bundle with its own
// Localizable.strings is used, with the title, message and cancel word expected; the rows show
// that a host translation beats the host message, which beats the framework's, while title and
// cancel word come only from the framework's table.
struct TextsRow {
    const char* what;
    std::optional<std::string> hostMessage;      // "QVLocationPermissionNotDetermined"
    std::optional<std::string> hostTranslation;  // its InfoPlist.strings entry
    bool frameworkTranslates;                    // a framework table with other words
    std::string title;
    std::string message;
    std::string deny;
};

TEST_F(PermissionPopupsTest, TextsComeFromTheHostTheFrameworkTableOrTheDefaults) {
    const std::vector<TextsRow> rows = {
        {"defaults", std::nullopt, std::nullopt, false, "Localization Permission", kDefaultMessage,
         "Deny"},
        {"host message", "Host message", std::nullopt, false, "Localization Permission",
         "Host message", "Deny"},
        {"host message translated", "Host message", "Host translated message", false,
         "Localization Permission", "Host translated message", "Deny"},
        {"framework words", std::nullopt, std::nullopt, true, "Location access",
         "Framework message", "Not now"},
        {"host message over the framework's", "Host message", std::nullopt, true, "Location access",
         "Host message", "Not now"},
    };
    // A framework bundle written under documents, with an Info.plist carrying the default
    // identifier and an English table that renames the title, the Deny button and the message.
    const std::string framework = documents() + "/Framework.bundle";
    write(framework + "/Info.plist",
          platform::writePropertyListXml(platform::PlistValue(platform::PlistValue::Dictionary{
              {"CFBundleIdentifier", FrameworkBundle::DEFAULT_IDENTIFIER}})));
    write(framework + "/en.lproj/Localizable.strings",
          "\"Localization Permission\" = \"Location access\";\n"
          "\"Deny\" = \"Not now\";\n"
          "\"QVLocationPermissionNotDetermined\" = \"Framework message\";\n");

    // The launch shows the first popup; tapping Deny keeps the flag set, so within the loop only
    // backgroundAndBack brings each row's popup.
    launch();
    ASSERT_TRUE(ui.tap("Deny"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto info = hostInfo();
        if (row.hostMessage) {
            info["QVLocationPermissionNotDetermined"] = *row.hostMessage;
        }
        setHostInfoPlist(info);
        const std::string strings = platform::Bundle::main().path() + "/en.lproj/InfoPlist.strings";
        // An empty file is written when the row has no translation, so the previous row's
        // translation does not carry over.
        write(strings, row.hostTranslation ? "\"QVLocationPermissionNotDetermined\" = \"" +
                                                 *row.hostTranslation + "\";\n"
                                           : std::string());
        // The framework source is chosen per row: the bundle written above, or the built-in
        // resources that give the default words.
        if (row.frameworkTranslates) {
            platform::Bundle::framework().setPath(framework);
        } else {
            platform::Bundle::framework().useBuiltInResources();
        }

        // The count before the round trip, so the check below needs exactly one new presentation
        // per row.
        const auto shown = ui.presentations().size();
        backgroundAndBack();
        ASSERT_EQ(ui.presentations().size(), shown + 1);
        const auto& presentation = ui.presentations().back();
        EXPECT_EQ(presentation.title, row.title);
        EXPECT_EQ(presentation.message, row.message);
        EXPECT_EQ(presentation.actions, (Actions{{row.deny, AlertActionStyle::Cancel},
                                                 {"OK", AlertActionStyle::Default}}));
        // The row's cancel word is tapped, which keeps the flag set for the next row's round trip.
        EXPECT_TRUE(ui.tap(row.deny));
    }
}

// One launch case: which usage descriptions the host declares, the two switches, the app state
// found at launch and the tracking switch, with whether the popup shows, which request follows and
// the log line that proves the path taken.
struct ChainRow {
    const char* what;
    std::vector<std::string> usageKeys;  // of the three location usage descriptions
    bool disablePopUp;
    bool disablePrePopUp;
    platform::ApplicationState appState;
    bool switchOn;
    bool popup;             // the explaining popup is shown
    std::string requested;  // "Always", "WhenInUse" or "" (after OK when there is a popup)
    const char* logLine;
};

// gtest prints a parameter with PrintTo in failure messages; only the row's label is printed.
void PrintTo(const ChainRow& row, std::ostream* out) {
    *out << row.what;
}

class PopupChainTest : public PermissionPopupsTest,
                       public ::testing::WithParamInterface<ChainRow> {};

TEST_P(PopupChainTest, WhatTheUndecidedReportLeadsTo) {
    const auto& row = GetParam();
    auto info = hostInfo();
    // The Always description is removed first, so a row has it only when its usageKeys list it.
    info.erase("NSLocationAlwaysUsageDescription");
    for (const auto& key : row.usageKeys) {
        info[key] = "why";
    }
    info["QVDisablePopUp"] = row.disablePopUp;
    info["QVDisablePrePopUp"] = row.disablePrePopUp;
    info["QVTrackingEnabledUpdate"] = row.switchOn;
    setHostInfoPlist(info);
    // The state the launch will find when its first undecided report arrives.
    platform::Application::shared().setStateSilently(row.appState);

    launch();
    EXPECT_EQ(ui.presentations().size(), row.popup ? 1u : 0u);
    if (row.popup) {
        EXPECT_TRUE(controller().getShowingIosPopup());
        EXPECT_TRUE(ui.tap("OK"));
        EXPECT_FALSE(windowsPopUp());
    }
    // The log line must appear exactly once, which tells apart branches that otherwise show the
    // same popup and request counts.
    EXPECT_EQ(count(row.logLine), 1u) << row.logLine;
    const bool requested = !row.requested.empty();
    EXPECT_EQ(requests("Always"), row.requested == "Always" ? 1u : 0u);
    EXPECT_EQ(requests("WhenInUse"), row.requested == "WhenInUse" ? 1u : 0u);
    // The flag is set when a popup was shown or a request made: for "noPrePopUp" no popup but an
    // Always request gives true, and for "noPopUp" neither gives false.
    EXPECT_EQ(controller().getShowingIosPopup(), row.popup || requested);
}

// In the rows below, "Always" is requested only when the Always description is present,
// "WhenInUse" needs the in-use one with the old one, "inUseOnly" shows nothing and requests
// nothing, "noPrePopUp" skips the popup but still requests, and "noPopUp" does neither and logs
// its warning.
const std::string kAlways = "NSLocationAlwaysUsageDescription";
const std::string kInUse = "NSLocationWhenInUseUsageDescription";
const std::string kMinor = "NSLocationUsageDescription";
constexpr auto Active = platform::ApplicationState::Active;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chain, PopupChainTest,
    ::testing::Values(
        // what, usage keys, popup off, pre-popup off, app state, switch, popup, request, log line
        ChainRow{"always", {kAlways}, false, false, Active, true, true, "Always",
                 "app is in foreground, showing not determined popup"},
        ChainRow{"alwaysAndInUse", {kAlways, kInUse}, false, false, Active, true, true, "Always",
                 "locManager - showAlertNewKindNotDetermined - clicked ok, asking ios permission"},
        ChainRow{"minorAndInUse", {kMinor, kInUse}, false, false, Active, true, true, "WhenInUse",
                 "locManager - showing not determined popup"},
        // The old usage description opens the popup, but nothing can be requested with it.
        ChainRow{"minorOnly", {kMinor}, false, false, Active, true, true, "",
                 "locManager - showing not determined popup"},
        ChainRow{"inUseOnly", {kInUse}, false, false, Active, true, false, "",
                 "locManager - values not found in info.plist file, not requesting permission"},
        ChainRow{"noPrePopUp", {kAlways}, false, true, Active, true, false, "Always",
                 "app is in foreground, showing not determined popup"},
        ChainRow{"noPopUp", {kAlways}, true, false, Active, true, false, "",
                 "[Quorvel]: WARNING: you asked to not show the popup, be sure to call the method "
                 "'requestAlwaysAuthorization()' on your delegate of 'CLLocationManager' class. "
                 "Quorvel will start when the Always Permission will be grant."},
        ChainRow{"inactive", {kAlways}, false, false, platform::ApplicationState::Inactive, true,
                 false, "", "app is in state 1, not showing popup"},
        ChainRow{"background", {kAlways}, false, false, platform::ApplicationState::Background,
                 true, false, "", "app is in state 2, not showing popup"},
        ChainRow{"switchOff", {kAlways}, false, false, Active, false, false, "",
                 "not determined here"}),
    [](const ::testing::TestParamInfo<ChainRow>& info) { return std::string(info.param.what); });
// clang-format on

TEST_F(PermissionPopupsTest, TheDeniedPopupIsShownOnceAndOkLeavesTheFlagSet) {
    // The message comes from the host's QVLocationPermissionDenied entry; the title is fixed.
    launchDenied({{"QVLocationPermissionDenied", "Please allow location in Settings"}});
    auto& store = PersistentManager::shared();
    // False because this host does not set QVGreedinessDeniedPermission.
    EXPECT_FALSE(store.readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED));
    EXPECT_TRUE(ui.presentations().empty()) << "nothing in the framework shows it";

    controller().alertDenied();
    ASSERT_EQ(ui.presentations().size(), 1u);
    const auto& shown = ui.presentations()[0];
    EXPECT_EQ(shown.title, "The application would like access to your location");
    EXPECT_EQ(shown.message, "Please allow location in Settings");
    EXPECT_EQ(shown.actions, (Actions{{"OK", AlertActionStyle::Default}}));
    EXPECT_TRUE(store.readBool(Costants::ASKED_POPUP_PERMISSION)) << "stored when shown";
    // The flag is clear while the denied popup is up and is set only by its OK.
    EXPECT_FALSE(controller().getShowingIosPopup());
    EXPECT_TRUE(ui.tap("OK"));
    EXPECT_TRUE(controller().getShowingIosPopup());
    EXPECT_FALSE(windowsPopUp());

    // The stored ASKED_POPUP_PERMISSION key turns this second call away without a presentation.
    controller().alertDenied();
    EXPECT_EQ(ui.presentations().size(), 1u);
}

TEST_F(PermissionPopupsTest, TheDeniedPopupOfAGreedyHostShowsNothingButStoresTheFlag) {
    // A greedy host gets the greediness flag stored at launch, and alertDenied then stores the
    // asked key but presents nothing.
    launchDenied({{"QVGreedinessDeniedPermission", true}});
    auto& store = PersistentManager::shared();
    EXPECT_TRUE(store.readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED));
    controller().alertDenied();
    EXPECT_TRUE(store.readBool(Costants::ASKED_POPUP_PERMISSION));
    EXPECT_TRUE(ui.presentations().empty());
}

TEST_F(PermissionPopupsTest, TheDeniedPopupDefaultsAndANewWindowReplacesTheOldOne) {
    launchDenied({});
    // Called directly, only so that a popup window exists before the denied popup arrives.
    controller().showAlertNewKindNotDetermined("first", "message");
    // A weak_ptr watches the window without keeping it alive, so its expiry proves the controller
    // let it go.
    std::weak_ptr<platform::Window> first = windowsPopUp();
    controller().alertDenied();
    EXPECT_TRUE(first.expired()) << "the window held before is released";
    ASSERT_EQ(ui.presentations().size(), 2u);
    // With no host entry, the message is the framework's default for a denied permission.
    EXPECT_EQ(ui.presentations()[1].message, Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_DEFAULT);
    EXPECT_EQ(ui.visibleAlert()->title(), "The application would like access to your location");
    EXPECT_EQ(ui.windowCount(), 1u);
}
