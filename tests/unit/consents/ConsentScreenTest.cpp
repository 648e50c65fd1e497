// The consent screen as a user meets it: presented over the host's visible controller, driven by
// taps and toggles, storing the consents, answering the presenter, posting the visit's analytics
// and closing itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "consent_screens/ConsentsManager.h"
#include "consent_screens/VisibleViewController.h"
#include "consents/ConsentsStatus.h"
#include "facade/Quorvel.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "support/BackendFixture.h"

using namespace quorvel;
using namespace quorvel::platform;
using nlohmann::json;

namespace {

const std::string kAnalyticsUrl = quorvel::test::kOperationsApi + "/v2/analytics/consent_actions";

// The endpoint that receives one analytics record per showing of the screen. postedAnalytics()
// filters the fake backend's requests by this URL, and it is the only URL the fixture answers
// besides token requests.
class ConsentScreenTest : public quorvel::test::FakeBackendTest {
protected:
    // Each test starts with token requests answered, analytics posts answered with 201, and a key,
    // visible window whose root is a plain controller. Tests expect the screen to be presented
    // over that root and expect topViewController() to return to it once the screen closes.
    void SetUp() override {
        FakeBackendTest::SetUp();
        answerTokenRequests();
        // Every analytics post gets a 201 with an empty JSON object, so the screen's posting never
        // meets an error reply in these tests.
        fake->on(HttpMethod::Post, kAnalyticsUrl, FakeReply::json(201, json::object()));
        // Several tests reset or replace this window to leave the host with nothing visible. Then
        // they rebuild it with the same three steps to make the screen presentable again.
        window = std::make_shared<Window>(Screen::mainBounds());
        root = std::make_shared<ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }

    /// The analytics records posted so far, oldest first.
    std::vector<json> postedAnalytics() const {
        // Parses every recorded POST body to the analytics URL as JSON, in the order the fake
        // received them. A body that is not JSON makes json::parse throw, which fails the test.
        // The fake keeps requests across cases within a test, so callers compare counts taken
        // before and after.
        std::vector<json> out;
        for (const auto& r : fake->requestsMatching(HttpMethod::Post, kAnalyticsUrl)) {
            out.push_back(json::parse(r.body));
        }
        return out;
    }

    // Each tick runs the main loop for three seconds. That is why the expected timestamps in the
    // trail test are three seconds apart, and why a tick between steps gives each action its own
    // later time.
    static void tick() { MainLoop::main().runFor(std::chrono::seconds(3)); }

    /// The lines of `out` (standard output captured) that say whether a trail was handed over.
    static std::vector<std::string> handedOverLines(const std::string& out) {
        // Keeps only lines that are exactly "true" or "false", in order, and ignores everything
        // else printed. A result of {"true"} therefore means exactly one such line was printed
        // during the capture.
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line == "true" || line == "false") {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The shared UI driver. Tests use it to tap, toggle and scroll views, read the presentation
    // trace, the refusal reason and opened URLs, and find the top controller. Its state carries
    // across cases unless cleared.
    UserInterface& ui = UserInterface::shared();
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
};

/// Each view of a record as (page, actions).
std::vector<std::pair<int, std::vector<int>>> pagesAndActions(const json& record) {
    // Flattens a record to (view id, action ids) in posted order. A view without an "actions" key
    // gives an empty list. A missing "views" or "id" makes at() throw. For example, views [{id 0,
    // actions [{id 1}]}, {id 1}] become {{0,{1}},{1,{}}}.
    std::vector<std::pair<int, std::vector<int>>> out;
    for (const auto& view : record.at("views")) {
        std::vector<int> actions;
        if (view.contains("actions")) {
            for (const auto& a : view.at("actions")) {
                actions.push_back(a.at("id").get<int>());
            }
        }
        out.emplace_back(view.at("id").get<int>(), actions);
    }
    return out;
}

}  // namespace

// Runs each user path through one showing. It checks the stored and persisted consents, a single
// completion holding a fresh map, dismissal after that completion, one posted record with the
// expected entry point and trail, and one "true" line on standard output.
TEST_F(ConsentScreenTest, ScenariosStoreTheChoiceAnswerOnceSendTheTrailAndClose) {
    // switchesOnly chooses showConsents (the switches page alone) over showCompleteConsents (the
    // privacy page first). customization and analysis are the values expected to be stored and
    // answered. trail is the expected pagesAndActions of the posted record.
    struct Case {
        std::string name;
        bool switchesOnly;
        std::vector<std::string> steps;  // a button id to tap, or "c"/"a" to toggle a switch
        bool customization, analysis;
        std::vector<std::pair<int, std::vector<int>>> trail;
    };
    // Each visit to a page adds one (page, actions) entry, so "more, back, accept" gives three
    // entries on pages 0, 1 and 0. Toggling a switch on and off logs two actions but stores false.
    // The switches-only path opens on page 1 with no page-0 entry.
    const std::vector<Case> cases = {
        {"accept", false, {"acceptButton"}, true, true, {{0, {3}}}},
        {"more, analysis on, save",
         false,
         {"moreInfoButton", "a", "saveButton"},
         false,
         true,
         {{0, {1}}, {1, {7, 4}}}},
        {"more, back, accept",
         false,
         {"moreInfoButton", "backbutton", "acceptButton"},
         true,
         true,
         {{0, {1}}, {1, {2}}, {0, {3}}}},
        {"switches alone: customization on, save",
         true,
         {"c", "saveButton"},
         true,
         false,
         {{1, {5, 4}}}},
        {"a switch on and off again changes nothing",
         false,
         {"moreInfoButton", "c", "c", "saveButton"},
         false,
         false,
         {{0, {1}}, {1, {5, 6, 4}}}},
        {"terms link, then accept",
         false,
         {"termButton", "acceptButton"},
         true,
         true,
         {{0, {0, 3}}}},
    };
    // The manager is a singleton, and the same screen controller is handed back by
    // privacyController() for every showing across cases.
    auto& manager = ConsentsManager::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both consents are cleared before each case, so the switches start off and the stored
        // values afterwards come only from this case's steps.
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, false}, {ConsentItem::analisys, false}});
        // Clears the trace so the index lookups below see only this case's "completion" and
        // dismiss lines.
        ui.clearTrace();
        int calls = 0;
        std::shared_ptr<ConsentsMap> answer;
        // Counts calls, keeps the map, and writes "completion" into the UI trace so its order
        // against the dismissal can be checked.
        auto completion = [&](std::shared_ptr<ConsentsMap> map) {
            ++calls;
            answer = map;
            ui.record("completion");
        };
        // Both entry points return true when the screen is presented. The choice also sets the
        // record's entryPointId: 1 for the switches alone, 0 otherwise.
        ASSERT_TRUE(c.switchesOnly ? manager.showConsents(completion)
                                   : manager.showCompleteConsents(completion));
        auto screen = manager.privacyController();
        ASSERT_EQ(ui.topViewController(), screen);
        EXPECT_EQ(screen->modalPresentationStyle(), ModalPresentationStyle::FullScreen);
        // The page shown and the back button follow the entry point; the switches show the
        // stored consents.
        EXPECT_EQ(screen->constraintLeading->constant(),
                  c.switchesOnly ? 0.0 : Screen::mainBounds().width);
        // With the switches shown alone there is no privacy page to go back to, so the back button
        // is hidden only in that mode.
        EXPECT_EQ(screen->backbutton->isHidden(), c.switchesOnly);
        EXPECT_FALSE(screen->customizationSwitch->isOn());
        EXPECT_FALSE(screen->analisysSwitch->isOn());

        const auto before = postedAnalytics().size();
        // Standard output is captured only around this case's steps, so exactly one handed-over
        // line is expected per showing.
        testing::internal::CaptureStdout();
        for (const auto& step : c.steps) {
            // The tick comes before every step, so each action is stamped at a later time than the
            // page opening or the previous action.
            tick();
            if (step == "c" || step == "a") {
                // toggle and tapView return false when the UI refuses the touch, for example when
                // the view is covered or off-screen. That keeps a step aimed at the wrong page
                // from passing silently.
                EXPECT_TRUE(ui.toggle(step == "c" ? "customizationSwitch" : "analisysSwitch"));
            } else {
                EXPECT_TRUE(ui.tapView(step)) << step;
            }
        }
        settle();
        // The trail handed over, said on the process's standard output.
        EXPECT_EQ(handedOverLines(testing::internal::GetCapturedStdout()),
                  std::vector<std::string>{"true"});

        // Exactly one completion per showing, whichever button ended it.
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->get(ConsentItem::customization), c.customization);
        EXPECT_EQ(answer->get(ConsentItem::analisys), c.analysis);
        // The answer must be a separate map object from the live one in ConsentsStatus, so later
        // changes to stored consents don't alter what the host was given.
        EXPECT_NE(answer, ConsentsStatus::shared().getConsentsMap())
            << "a new map, not the live one";
        EXPECT_EQ(ConsentsStatus::shared().getValue(ConsentItem::customization), c.customization);
        EXPECT_EQ(ConsentsStatus::shared().getValue(ConsentItem::analisys), c.analysis);
        // The choice must also reach persistent storage under these two keys, not only the
        // in-memory status.
        EXPECT_EQ(PersistentManager::shared().readBool("QvCustomization"), c.customization);
        EXPECT_EQ(PersistentManager::shared().readBool("QvAnalisys"), c.analysis);

        // Closed after the completion ran.
        EXPECT_EQ(ui.topViewController(), root);
        // The lambda returns the line's index, or trace.size() when the line is absent. A missing
        // "completion" therefore fails the first comparison, and a missing dismiss line fails the
        // second.
        const auto& trace = ui.trace();
        auto at = [&](const std::string& line) {
            return std::find(trace.begin(), trace.end(), line) - trace.begin();
        };
        EXPECT_LT(at("completion"), at("dismiss ConsentsViewController animated=1"));
        EXPECT_LT(at("dismiss ConsentsViewController animated=1"), static_cast<long>(trace.size()));

        const auto posted = postedAnalytics();
        // One new record per showing. before was counted after presenting, so any earlier
        // showing's record is excluded.
        ASSERT_EQ(posted.size(), before + 1);
        const json& record = posted.back();
        EXPECT_EQ(record.at("flowVersion"), 1);
        // The entry point follows the call used: 1 for showConsents, 0 for showCompleteConsents.
        EXPECT_EQ(record.at("entryPointId"), c.switchesOnly ? 1 : 0);
        EXPECT_EQ(pagesAndActions(record), c.trail);
        // The device id in the record must equal the value stored under QvUIID.
        EXPECT_EQ(record.at("device").at("id"), PersistentManager::shared().readString("QvUIID"));
        EXPECT_EQ(record.at("device").at("appName"), "com.example.host");
    }
    // openedURLs() accumulates across all cases. Only the terms case taps termButton, so exactly
    // one opened URL, the default privacy URL, is expected.
    EXPECT_EQ(ui.openedURLs(),
              std::vector<std::string>{ConsentsViewController::DEFAULT_PRIVACY_URL});
}

// Compares a whole record field by field. The overall start is when the screen was shown and the
// end is the save. Each page's end equals the next page's start. Every action carries the time of
// the tick before it. A missing value is sent as an empty string, never as null.
TEST_F(ConsentScreenTest, TheTrailCarriesPageAndActionTimesInOrderAndNoNulls) {
    // A host bundle without a build version.
    setHostInfoPlist(test::hostInfoWithMobileKey(test::kMobileKey, test::kBundleId, "2.0.1"));
    auto& manager = ConsentsManager::shared();
    ASSERT_TRUE(manager.showCompleteConsents([](std::shared_ptr<ConsentsMap>) {}));
    tick();  // 09:00:03
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    tick();  // 09:00:06
    ASSERT_TRUE(ui.toggle("analisysSwitch"));
    tick();  // 09:00:09
    ASSERT_TRUE(ui.tapView("saveButton"));
    settle();
    const auto posted = postedAnalytics();
    ASSERT_EQ(posted.size(), 1u);
    // The times follow the three ticks: the page change at three seconds, the toggle at six, and
    // the save at nine. value_or("?") turns a missing stored id into a mismatch instead of an
    // exception.
    const json expected = {{"flowVersion", 1},
                           {"entryPointId", 0},
                           {"startedAt", "2026-03-02T09:00:00Z"},
                           {"endedAt", "2026-03-02T09:00:09Z"},
                           {"device",
                            {{"id", PersistentManager::shared().readString("QvUIID").value_or("?")},
                             {"appName", "com.example.host"},
                             {"appVersion", ""}}},
                           {"views",
                            {{{"id", 0},
                              {"startedAt", "2026-03-02T09:00:00Z"},
                              {"endedAt", "2026-03-02T09:00:03Z"},
                              {"actions", {{{"id", 1}, {"timestamp", "2026-03-02T09:00:03Z"}}}}},
                             {{"id", 1},
                              {"startedAt", "2026-03-02T09:00:03Z"},
                              {"endedAt", "2026-03-02T09:00:09Z"},
                              {"actions",
                               {{{"id", 7}, {"timestamp", "2026-03-02T09:00:06Z"}},
                                {{"id", 4}, {"timestamp", "2026-03-02T09:00:09Z"}}}}}}}};
    EXPECT_EQ(posted[0], expected);
    // The device id must be a non-empty string of exactly 36 characters.
    EXPECT_EQ(posted[0].at("device").at("id").get<std::string>().size(), 36u);
}

// Shows that taps arriving after the screen has already answered are ignored. A showing requested
// while the screen is up is queued behind it and reuses the same controller. Once the queue
// drains, the screen takes taps again.
TEST_F(ConsentScreenTest, ASecondTapBeforeTheScreenClosesIsIgnored) {
    auto& manager = ConsentsManager::shared();
    int calls = 0;
    ASSERT_TRUE(manager.showCompleteConsents([&](std::shared_ptr<ConsentsMap>) { ++calls; }));
    auto screen = manager.privacyController();
    // Two touches delivered before the dismissal: the second reaches the controller directly.
    testing::internal::CaptureStdout();
    // Calling the tap handlers directly bypasses the UI driver's hit testing. This stands in for
    // touches already delivered before the dismissal. Only the first may answer, post a record and
    // print the handed-over line.
    screen->tapAccept(*screen->acceptButton);
    screen->tapAccept(*screen->acceptButton);
    screen->tapSave(*screen->saveButton);
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(postedAnalytics().size(), 1u);
    EXPECT_EQ(handedOverLines(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"true"});

    // Another showing asked for while the screen is on display waits: the showing on display
    // keeps its completion and its record, and the next one is shown once the screen has closed.
    int other = 0;
    // The screen closed in the settle above, so this showing is presented at once. The
    // showConsents request right after it arrives while the screen is up, and it must be accepted
    // but queued.
    ASSERT_TRUE(manager.showCompleteConsents([&](std::shared_ptr<ConsentsMap>) { ++calls; }));
    EXPECT_TRUE(manager.showConsents([&](std::shared_ptr<ConsentsMap>) { ++other; }));
    // The waiting switches-only request does not reconfigure the screen on display: its mode flag
    // stays false until the first showing has closed.
    EXPECT_FALSE(screen->showConsents);
    EXPECT_TRUE(ui.tapView("acceptButton"));
    // Accepting answers only the first showing. The queued completion has not run, and the same
    // controller is now on top in switches-only mode for the waiting request.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ui.topViewController(), screen);
    EXPECT_TRUE(screen->showConsents);
    // Saving on the re-shown screen answers the queued request, closes the screen and posts its
    // own record. That makes three records: the first showing plus one each for the two here.
    EXPECT_TRUE(ui.tapView("saveButton"));
    settle();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(ui.topViewController(), root);
    EXPECT_EQ(postedAnalytics().size(), 3u);

    // The next showing takes taps again.
    ASSERT_TRUE(manager.showConsents([&](std::shared_ptr<ConsentsMap>) { ++calls; }));
    EXPECT_TRUE(ui.tapView("saveButton"));
    EXPECT_EQ(calls, 3);
}

// Shows that a second showing of the reused controller starts on the page its entry point asks
// for, shows the switches as stored, and opens a new trail holding only the opening page.
TEST_F(ConsentScreenTest, EveryShowingResetsPageAndSwitchesAndStartsANewTrail) {
    auto& manager = ConsentsManager::shared();
    // Analysis is stored on before the first showing, so the later switch states prove they are
    // read from storage rather than kept from the last showing.
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    ASSERT_TRUE(manager.showCompleteConsents([](std::shared_ptr<ConsentsMap>) {}));
    auto screen = manager.privacyController();
    // Moving to the switches page animates over half a second and then lays out. The trace's last
    // two lines show that order.
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    EXPECT_EQ(screen->constraintLeading->constant(), 0.0);
    EXPECT_EQ(ui.trace().back(), "layout");
    EXPECT_EQ(ui.trace()[ui.trace().size() - 2], "animate 0.5");
    // Customization goes from off to on and analysis from on to off; saving stores both.
    ASSERT_TRUE(ui.toggle("customizationSwitch"));
    ASSERT_TRUE(ui.toggle("analisysSwitch"));
    ASSERT_TRUE(ui.tapView("saveButton"));
    EXPECT_TRUE(ConsentsStatus::shared().getValue(ConsentItem::customization));
    EXPECT_FALSE(ConsentsStatus::shared().getValue(ConsentItem::analisys));

    // Back on the privacy page with the stored states, the same controller, a fresh trail.
    tick();
    ASSERT_TRUE(manager.showCompleteConsents([](std::shared_ptr<ConsentsMap>) {}));
    EXPECT_EQ(manager.privacyController(), screen);
    EXPECT_EQ(screen->constraintLeading->constant(), Screen::mainBounds().width);
    EXPECT_FALSE(screen->backbutton->isHidden());
    EXPECT_TRUE(screen->customizationSwitch->isOn());
    EXPECT_FALSE(screen->analisysSwitch->isOn());
    // The fresh trail holds one view, the page the screen opened on, with nothing carried over
    // from the previous showing.
    ASSERT_TRUE(screen->itemAnalysis.has_value());
    EXPECT_EQ(screen->itemAnalysis->views.size(), 1u);
    EXPECT_EQ(screen->itemAnalysis->startedAt, "2026-03-02T09:00:03Z");
    // The screen allows only portrait, and its notice text is scrolled back to the top on each
    // showing.
    EXPECT_EQ(screen->supportedInterfaceOrientations(), kOrientationMaskPortrait);
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), 0u);
}

// Checks which controller receives the screen: it follows presented controllers to the last one,
// goes into a navigation controller's pushed top, and for a tab root takes the selected child.
// After accepting, that controller presents nothing.
TEST_F(ConsentScreenTest, TheScreenGoesOverTheControllerTheUserSees) {
    struct Case {
        std::string name;
        // Builds the hierarchy for the case and returns the controller that
        // visibleViewController() should find and that should present the screen.
        std::function<std::shared_ptr<ViewController>()> arrange;  // answers the expected one
    };
    const std::vector<Case> cases = {
        {"a plain root", [&] { return root; }},
        {"root presents a controller that presents a third",
         [&] {
             // A chain of presentations: the third controller, presented by the second, is the one
             // the user sees.
             auto second = std::make_shared<ViewController>();
             auto third = std::make_shared<ViewController>();
             root->present(second, false, nullptr);
             second->present(third, false, nullptr);
             return third;
         }},
        {"a navigation root presenting nothing",
         [&] {
             auto top = std::make_shared<ViewController>();
             // A navigation root with a pushed controller: the pushed controller on top is
             // expected, not the navigation controller.
             auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
             nav->pushViewController(top);
             window->setRootViewController(nav);
             return top;
         }},
        {"a tab root whose selected child is a navigation controller",
         [&] {
             // Here the selected tab is a navigation controller holding only its root child. The
             // expected controller is the navigation controller itself.
             auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
             auto tabs = std::make_shared<TabBarController>();
             tabs->setViewControllers({std::make_shared<ViewController>(), nav});
             tabs->setSelectedIndex(1);
             window->setRootViewController(tabs);
             return std::shared_ptr<ViewController>(nav);
         }},
    };
    auto& manager = ConsentsManager::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, so presentations or navigation stacks left by the previous
        // case do not affect the lookup.
        root = std::make_shared<ViewController>();
        window->setRootViewController(root);
        auto expected = c.arrange();
        EXPECT_EQ(visibleViewController(), expected);
        ASSERT_TRUE(manager.showCompleteConsents([](std::shared_ptr<ConsentsMap>) {}));
        // The screen hangs off the expected controller, and accepting removes it, leaving nothing
        // presented there.
        EXPECT_EQ(expected->presentedViewController(), manager.privacyController());
        ASSERT_TRUE(ui.tapView("acceptButton"));
        EXPECT_EQ(expected->presentedViewController(), nullptr);
    }
}

// With no key window, or a key window without a root controller, a facade call logs the error once
// in each of two formats. It answers on a later turn rather than inside the call, and it leaves
// the facade able to present once a window exists.
TEST_F(ConsentScreenTest, WithNothingVisibleTheFacadeCanAskAgainLater) {
    auto quorvel = Quorvel::sharedInstance();
    // Settles once after getting the shared instance, before the window is removed, so the checks
    // below see only this call's effects.
    settle();
    // Releasing the only window leaves no key window, so no controller can be found to present
    // over.
    window.reset();  // no key window
    Console::clearCaptured();
    int calls = 0;
    quorvel->showPrivacyPolicyAndSetWithCompletion([&](std::shared_ptr<ConsentsMap>) { ++calls; });
    EXPECT_EQ(
        quorvel::test::consoleLinesContaining("[QV-logErrors] - ERROR - Top viewController is nil"),
        1u);
    EXPECT_EQ(quorvel::test::consoleLinesContaining("[Quorvel]: Top viewController is nil"), 1u);
    // The completion must not run inside the host's call. It runs only after the settle.
    EXPECT_EQ(calls, 0) << "answered on a later turn";
    settle();
    EXPECT_EQ(calls, 1);

    // A key window without a root controller: the same.
    auto bare = std::make_shared<Window>(Screen::mainBounds());
    // A key, visible window that has no root controller counts as nothing visible, giving a second
    // "nil" log line.
    bare->makeKeyAndVisible();
    quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
        [&](std::shared_ptr<ConsentsMap>) { ++calls; });
    EXPECT_EQ(quorvel::test::consoleLinesContaining("[Quorvel]: Top viewController is nil"), 2u);
    settle();
    EXPECT_EQ(calls, 2);
    // Releases the bare window before the host's window is rebuilt as the key window.
    bare.reset();

    // Once the host shows a window, the same call presents the screen; while it is up, another
    // call waits and is shown once it has closed.
    window = std::make_shared<Window>(Screen::mainBounds());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    std::optional<bool> granted;
    // The dialogue's block receives a single bool. The switches call made right after it waits
    // behind the dialogue's screen.
    quorvel->showConsentDialogAndSetWithCompletion([&](bool g) { granted = g; });
    quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
        [&](std::shared_ptr<ConsentsMap>) { ++calls; });
    // Saving with only analysis on still reports granted as true, and getConsentStatus() is true
    // afterwards. The waiting switches call is untouched until the first screen has closed.
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    ASSERT_TRUE(ui.toggle("analisysSwitch"));
    ASSERT_TRUE(ui.tapView("saveButton"));
    EXPECT_EQ(granted, true);
    EXPECT_EQ(calls, 2) << "waiting while the first screen was up";
    EXPECT_TRUE(quorvel->getConsentStatus());
    // The waiting switches screen is now up and answers on save.
    EXPECT_TRUE(ui.tapView("saveButton"));
    EXPECT_EQ(calls, 3);

    // Closed, the screen can be asked for again.
    quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
        [&](std::shared_ptr<ConsentsMap>) { ++calls; });
    EXPECT_TRUE(ui.tapView("saveButton"));
    EXPECT_EQ(calls, 4);
}

namespace {

/// The host's three calls that show the consent screen.
enum class HostCall { privacy, switches, dialog };

/// Makes `call` through the facade; its block appends what it hears to `heard`: "c<0|1> a<0|1>"
/// for a map, "granted <0|1>" for the dialogue.
void ask(Quorvel& quorvel, HostCall call, const std::shared_ptr<std::vector<std::string>>& heard) {
    // Formats a map as "c<0|1> a<0|1>", or "null" if the facade passes no map. This lets each case
    // compare everything a block heard as plain strings.
    auto map = [heard](std::shared_ptr<ConsentsMap> m) {
        heard->push_back(!m ? "null"
                            : std::string("c") + (m->get(ConsentItem::customization) ? "1" : "0") +
                                  " a" + (m->get(ConsentItem::analisys) ? "1" : "0"));
    };
    switch (call) {
        case HostCall::privacy:
            quorvel.showPrivacyPolicyAndSetWithCompletion(map);
            break;
        case HostCall::switches:
            quorvel.showPrivacyPolicySwitchesAndSetWithCompletion(map);
            break;
        case HostCall::dialog:
            // The dialogue's block gets a bool, recorded as "granted 1" or "granted 0".
            quorvel.showConsentDialogAndSetWithCompletion([heard](bool granted) {
                heard->push_back(std::string("granted ") + (granted ? "1" : "0"));
            });
            break;
    }
}

}  // namespace

// Host calls made while a screen is up are shown one after another, in the order asked, once the
// current one closes. Each is answered once, and each shown screen posts its own record with the
// entry point of its call.
TEST_F(ConsentScreenTest, AHostCallWhileTheScreenIsUpIsShownOnceItClosesAndAnsweredOnce) {
    // The taps "refuse" (both switches left off), "accept" and "analysis" (only analysis on),
    // whichever page the screen is on.
    struct Case {
        // calls[0] is on display when the others are made. choices has one entry per screen
        // actually shown, so it can be shorter than calls. heard holds the expected strings for
        // each call's block.
        std::string name;
        std::vector<HostCall> calls;       // the first is on display, the others asked meanwhile
        std::vector<std::string> choices;  // one per screen shown, in order
        std::vector<std::vector<std::string>> heard;  // per call
    };
    // In the accepted-screen case there is one choice for two calls. After analysis is granted,
    // the waiting dialogue is not shown and its block hears "granted 1". The last case's dialogue,
    // refused first, hears "granted 0".
    const std::vector<Case> cases = {
        {"privacy page up, the switches asked",
         {HostCall::privacy, HostCall::switches},
         {"refuse", "analysis"},
         {{"c0 a0"}, {"c0 a1"}}},
        {"switches up, the privacy page asked",
         {HostCall::switches, HostCall::privacy},
         {"refuse", "accept"},
         {{"c0 a0"}, {"c1 a1"}}},
        {"the privacy page asked twice",
         {HostCall::privacy, HostCall::privacy},
         {"accept", "accept"},
         {{"c1 a1"}, {"c1 a1"}}},
        {"the dialogue asked while a refused screen is up",
         {HostCall::privacy, HostCall::dialog},
         {"refuse", "analysis"},
         {{"c0 a0"}, {"granted 1"}}},
        // Granted meanwhile, the dialogue is no longer asked for: it is not shown, its block
        // hears the consents as they stand.
        {"the dialogue asked while an accepted screen is up",
         {HostCall::switches, HostCall::dialog},
         {"analysis"},
         {{"c0 a1"}, {"granted 1"}}},
        {"two calls waiting, shown in the order asked",
         {HostCall::dialog, HostCall::switches, HostCall::privacy},
         {"refuse", "analysis", "accept"},
         {{"granted 0"}, {"c0 a1"}, {"c1 a1"}}},
    };
    auto quorvel = Quorvel::sharedInstance();
    settle();
    // The controller is fetched once after the facade exists. Every screen shown in every case
    // must be this same object.
    auto screen = ConsentsManager::shared().privacyController();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both consents are cleared per case, so each expected answer follows only from this
        // case's choices.
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, false}, {ConsentItem::analisys, false}});
        const auto posted = postedAnalytics().size();
        // One heard list per call, shared with its block through a shared_ptr so the block can
        // outlive the ask() call that created it.
        std::vector<std::shared_ptr<std::vector<std::string>>> heard;
        for (const auto call : c.calls) {
            heard.push_back(std::make_shared<std::vector<std::string>>());
            ask(*quorvel, call, heard.back());
        }
        std::vector<int> entries;  // the page each screen shown opened on
        for (const auto& choice : c.choices) {
            ASSERT_EQ(ui.topViewController(), screen) << "a screen for " << choice;
            // The page the screen opened on is read from the leading constraint before any tap. It
            // becomes the entry the record is checked against.
            const bool onSwitches = screen->constraintLeading->constant() == 0.0;
            entries.push_back(onSwitches ? 1 : 0);
            // Accept exists only on the privacy page. Refuse and analysis both finish on the
            // switches page, reached via more information when needed.
            if (choice == "accept") {
                ASSERT_FALSE(onSwitches);
                ASSERT_TRUE(ui.tapView("acceptButton"));
            } else {
                if (!onSwitches) {
                    ASSERT_TRUE(ui.tapView("moreInfoButton"));
                }
                if (choice == "analysis") {
                    ASSERT_TRUE(ui.toggle("analisysSwitch"));
                }
                ASSERT_TRUE(ui.tapView("saveButton"));
            }
            settle();
        }
        // After all choices, nothing more may be on top: every waiting call has been shown or
        // answered.
        EXPECT_EQ(ui.topViewController(), root) << "nothing more shown";
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(*heard[i], c.heard[i]) << "call " << i;
        }
        // Each screen shown opened on the page its call asks for and sent its own record.
        const auto records = postedAnalytics();
        // One record per screen shown. A dialogue answered without being shown posts none.
        ASSERT_EQ(records.size(), posted + c.choices.size());
        for (std::size_t i = 0; i < c.choices.size(); ++i) {
            EXPECT_EQ(records[posted + i].at("entryPointId"), entries[i]);
            // The switches call opens on page 1 and both the privacy and dialogue calls open on
            // page 0. Records keep the order the screens were shown.
            EXPECT_EQ(entries[i], c.calls[i] == HostCall::switches ? 1 : 0);
        }
    }
    // Nothing holds the facade back: a later call shows the screen.
    auto later = std::make_shared<std::vector<std::string>>();
    ask(*quorvel, HostCall::switches, later);
    ASSERT_EQ(ui.topViewController(), screen);
    ASSERT_TRUE(ui.tapView("saveButton"));
    settle();
    EXPECT_EQ(later->size(), 1u);
}

// With nothing visible, every host call answers later with the consents as they stand, posts no
// record, and does not hold later calls back.
TEST_F(ConsentScreenTest, WithNothingVisibleEveryHostCallHearsTheConsentsAsTheyStandOnALaterTurn) {
    struct Case {
        std::string name;
        HostCall call;
        bool customization, analysis;  // as they stand
        std::string heard;
    };
    const std::vector<Case> cases = {
        {"the privacy page", HostCall::privacy, true, false, "c1 a0"},
        {"the switches", HostCall::switches, false, true, "c0 a1"},
        {"the dialogue", HostCall::dialog, false, false, "granted 0"},
    };
    auto quorvel = Quorvel::sharedInstance();
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored consents are set to the case's values, which the blocks must hear unchanged
        // since no screen is shown.
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, c.customization}, {ConsentItem::analisys, c.analysis}});
        window.reset();
        Console::clearCaptured();
        const auto posted = postedAnalytics().size();
        auto heard = std::make_shared<std::vector<std::string>>();
        // Two calls on the same turn: the second neither waits for the first nor is dropped.
        ask(*quorvel, c.call, heard);
        ask(*quorvel, c.call, heard);
        EXPECT_TRUE(heard->empty()) << "never from inside the host's call";
        EXPECT_EQ(quorvel::test::consoleLinesContaining("[Quorvel]: Top viewController is nil"),
                  2u);
        settle();
        EXPECT_EQ(*heard, std::vector<std::string>(2, c.heard));
        EXPECT_EQ(postedAnalytics().size(), posted) << "no screen, no record";

        // The window back, the next call shows the screen.
        window = std::make_shared<Window>(Screen::mainBounds());
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        // Back with a window and cleared consents, a single call must present the screen. It is
        // ended by save on the switches page and by accept otherwise.
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, false}, {ConsentItem::analisys, false}});
        heard->clear();
        ask(*quorvel, c.call, heard);
        ASSERT_EQ(ui.topViewController(), ConsentsManager::shared().privacyController());
        ASSERT_TRUE(ui.tapView(c.call == HostCall::switches ? "saveButton" : "acceptButton"));
        settle();
        EXPECT_EQ(heard->size(), 1u);
    }
}

// Runs the refusal path twice: once with the window kept and once with the window removed from
// inside the host's block.
TEST_F(ConsentScreenTest, TheHostsBlockCanAskForTheSwitchesPageAfterARefusal) {
    // The host's block of a refused screen asks for the switches page while the screen is still
    // on display: it is shown once the first has closed, and its block hears the choice, once.
    // When the host has also taken its window away, nothing can be shown: the block hears the
    // consents as they stand, and a later call shows the screen again.
    auto quorvel = Quorvel::sharedInstance();
    settle();
    for (const bool windowGone : {false, true}) {
        SCOPED_TRACE(windowGone ? "the window taken away" : "the window kept");
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, false}, {ConsentItem::analisys, false}});
        const auto posted = postedAnalytics().size();
        Console::clearCaptured();
        int first = 0;
        std::vector<std::shared_ptr<ConsentsMap>> second;
        // The block runs as the screen answers. It optionally drops the window, then asks for the
        // switches page only when no consent was granted.
        quorvel->showPrivacyPolicyAndSetWithCompletion([&](std::shared_ptr<ConsentsMap> map) {
            ++first;
            if (windowGone) {
                window.reset();
            }
            // containsValue(true) is false only when both consents are off, as after saving with
            // both switches untouched.
            if (!map->containsValue(true)) {
                quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
                    [&](std::shared_ptr<ConsentsMap> chosen) { second.push_back(chosen); });
            }
        });
        ASSERT_TRUE(ui.tapView("moreInfoButton"));
        ASSERT_TRUE(ui.tapView("saveButton"));  // both left off
        settle();
        EXPECT_EQ(first, 1);
        auto screen = ConsentsManager::shared().privacyController();
        // With the window kept, the request from the block waits until the screen closes. It is
        // then shown on the switches page with back hidden, and its answer and second record, with
        // entry point 1, follow the save.
        if (!windowGone) {
            ASSERT_TRUE(second.empty());
            ASSERT_EQ(ui.topViewController(), screen);
            EXPECT_EQ(screen->constraintLeading->constant(), 0.0) << "the switches page";
            EXPECT_TRUE(screen->backbutton->isHidden());
            ASSERT_TRUE(ui.toggle("analisysSwitch"));
            ASSERT_TRUE(ui.tapView("saveButton"));
            settle();
            ASSERT_EQ(second.size(), 1u);
            EXPECT_FALSE(second[0]->get(ConsentItem::customization));
            EXPECT_TRUE(second[0]->get(ConsentItem::analisys));
            EXPECT_EQ(ui.topViewController(), root);
            const auto records = postedAnalytics();
            ASSERT_EQ(records.size(), posted + 2);
            EXPECT_EQ(records[posted].at("entryPointId"), 0);
            EXPECT_EQ(records[posted + 1].at("entryPointId"), 1);
        } else {
            ASSERT_EQ(second.size(), 1u);
            EXPECT_FALSE(second[0]->containsValue(true));
            EXPECT_EQ(quorvel::test::consoleLinesContaining("[Quorvel]: Top viewController is nil"),
                      1u);
            EXPECT_EQ(postedAnalytics().size(), posted + 1);
            // Nothing holds the facade back: the next call shows the screen.
            window = std::make_shared<Window>(Screen::mainBounds());
            window->setRootViewController(root);
            window->makeKeyAndVisible();
            int later = 0;
            quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
                [&](std::shared_ptr<ConsentsMap>) { ++later; });
            ASSERT_TRUE(ui.tapView("saveButton"));
            settle();
            EXPECT_EQ(later, 1);
            EXPECT_EQ(second.size(), 1u);
        }
        // The first block ran exactly once, even though it made a new request from inside itself.
        EXPECT_EQ(first, 1);
    }
}

// Touches on controls of the page not in view are refused with a reason and change nothing: no
// answer, no stored consent, no opened URL, no switch change, no trail action. The page in view
// can still close the screen.
TEST_F(ConsentScreenTest, OnlyThePageOnScreenTakesTouches) {
    struct Case {
        std::string name;
        bool switchesOnly;
        std::vector<std::string> before;  // taps that lead to the page under test
        std::vector<std::pair<std::string, std::string>> refused;  // view, reason
    };
    // Substrings expected in lastRefusal(). The privacy page's controls are covered by the
    // switches container, while the switches page's controls lie outside the window when the
    // privacy page is in view.
    const std::string covered = "is covered by \"viewConsents\"";
    const std::string outside = "lies outside the window";
    const std::vector<Case> cases = {
        {"privacy page",
         false,
         {},
         {{"saveButton", outside},
          {"backbutton", outside},
          {"customizationSwitch", outside},
          {"analisysSwitch", outside}}},
        {"switches page after more information",
         false,
         {"moreInfoButton"},
         {{"acceptButton", covered},
          {"moreInfoButton", covered},
          {"termButton", covered},
          {"privacyTextView", covered}}},
        {"privacy page after back",
         false,
         {"moreInfoButton", "backbutton"},
         {{"saveButton", outside}, {"analisysSwitch", outside}}},
        {"switches page alone",
         true,
         {},
         {{"acceptButton", covered},
          {"moreInfoButton", covered},
          {"termButton", covered},
          {"backbutton", "is hidden"}}},
    };
    auto& manager = ConsentsManager::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        auto completion = [&](std::shared_ptr<ConsentsMap>) { ++calls; };
        ASSERT_TRUE(c.switchesOnly ? manager.showConsents(completion)
                                   : manager.showCompleteConsents(completion));
        auto screen = manager.privacyController();
        for (const auto& step : c.before) {
            ASSERT_TRUE(ui.tapView(step)) << step << ": " << ui.lastRefusal();
        }
        // Snapshots the trail and the opened URLs so the refused touches can be shown to add
        // nothing to either.
        const auto trail = screen->itemAnalysis->views;
        const auto opened = ui.openedURLs().size();
        for (const auto& [view, reason] : c.refused) {
            SCOPED_TRACE(view);
            // Switches are toggled, the notice is tried through its privacy link, and everything
            // else is tapped. All interactions must return false.
            const bool done = view.find("Switch") != std::string::npos ? ui.toggle(view)
                              : view == "privacyTextView"
                                  ? ui.tapLink(view, ConsentsViewController::DEFAULT_PRIVACY_URL)
                                  : ui.tapView(view);
            EXPECT_FALSE(done);
            EXPECT_NE(ui.lastRefusal().find(reason), std::string::npos) << ui.lastRefusal();
        }
        // Nothing happened: no answer, no consent, the same trail, the switches as shown.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(ui.openedURLs().size(), opened);
        EXPECT_FALSE(ConsentsStatus::shared().getValue(ConsentItem::customization));
        EXPECT_FALSE(ConsentsStatus::shared().getValue(ConsentItem::analisys));
        EXPECT_FALSE(screen->customizationSwitch->isOn());
        EXPECT_FALSE(screen->analisysSwitch->isOn());
        EXPECT_EQ(screen->itemAnalysis->views.size(), trail.size());
        EXPECT_EQ(ui.topViewController(), screen);

        // The way out the page offers still works; it stores nothing granted.
        const bool onSwitches = screen->constraintLeading->constant() == 0.0;
        if (onSwitches) {
            ASSERT_TRUE(ui.tapView("saveButton")) << ui.lastRefusal();
        } else {
            ASSERT_TRUE(ui.tapView("moreInfoButton")) << ui.lastRefusal();
            ASSERT_TRUE(ui.tapView("saveButton")) << ui.lastRefusal();
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ui.topViewController(), root);
        // Once the screen is dismissed, its buttons cannot be touched through the UI.
        EXPECT_FALSE(ui.tapView("saveButton")) << "a closed screen takes no touch";
        settle();
    }
}

// Scrolling of the notice is limited to its length and refused while the switches page covers it.
// The offset is kept through closing and reset to 0 only when the screen is shown again, from
// either entry point.
TEST_F(ConsentScreenTest, TheNoticeShowsFromItsStartAtEveryShowing) {
    auto& manager = ConsentsManager::shared();
    ASSERT_TRUE(manager.showCompleteConsents([](std::shared_ptr<ConsentsMap>) {}));
    auto screen = manager.privacyController();
    const std::size_t length = screen->privacyTextView->text().size();
    // The text must be longer than 40 characters, so a 40-character scroll lands inside it.
    ASSERT_GT(length, 40u);
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), 0u);

    // The user reads down the notice, then leaves through the switches page.
    ASSERT_TRUE(ui.scrollText("privacyTextView", 40)) << ui.lastRefusal();
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), 40u);
    EXPECT_EQ(ui.trace().back(), "scroll privacyTextView 40");
    // Asking to scroll past the end leaves the offset at the text's length.
    ASSERT_TRUE(ui.scrollText("privacyTextView", length + 100));
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), length) << "no further than its end";
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    EXPECT_FALSE(ui.scrollText("privacyTextView", 0)) << "covered by the switches page";
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), length);
    ASSERT_TRUE(ui.tapView("saveButton"));
    // Closing the screen does not reset the offset; the reset belongs to the next showing.
    EXPECT_EQ(screen->privacyTextView->scrollOffset(), length);

    // The next showing, on either page, shows the notice from its start.
    for (const bool switchesOnly : {false, true}) {
        SCOPED_TRACE(switchesOnly ? "switches alone" : "complete dialogue");
        tick();
        // Pushes the offset to the end before each showing, so the reset to 0 can be seen in both
        // passes.
        screen->privacyTextView->scrollRangeToVisible(length, 0);
        auto completion = [](std::shared_ptr<ConsentsMap>) {};
        ASSERT_TRUE(switchesOnly ? manager.showConsents(completion)
                                 : manager.showCompleteConsents(completion));
        EXPECT_EQ(screen->privacyTextView->scrollOffset(), 0u);
        ASSERT_TRUE(ui.tapView(switchesOnly ? "saveButton" : "acceptButton"));
    }
}

TEST_F(ConsentScreenTest, AScreenBuiltFromItsStoredFormWorksLikeThePresentersOrIsNotBuilt) {
    // The framework's layout with one outlet left out.
    const auto layout =
        Bundle::framework().contentsOfResource(ConsentsViewController::LAYOUT_NAME, "layout");
    ASSERT_TRUE(layout);
    auto withoutOutlet = json::parse(*layout);
    ASSERT_TRUE(withoutOutlet.at("outlets").contains("saveButton"));
    withoutOutlet.at("outlets").erase("saveButton");
    ASSERT_FALSE(Bundle::main().path().empty());
    ASSERT_TRUE(Files::writeWhole(Bundle::main().path() + "/ConsentsViewController.layout",
                                  withoutOutlet.dump()));

    // A coder names a layout and a bundle. why is the text expected in the log when building
    // fails; empty means the screen must be built.
    struct Case {
        std::string name;
        Coder coder;
        std::string why;  // empty: the screen is built
    };
    const std::vector<Case> cases = {
        {"the framework's layout", {ConsentsViewController::LAYOUT_NAME, &Bundle::framework()}, ""},
        {"no such layout", {"NoSuchLayout", &Bundle::framework()}, "NoSuchLayout"},
        {"no bundle", {ConsentsViewController::LAYOUT_NAME, nullptr}, "no bundle"},
        {"a layout without an outlet",
         {ConsentsViewController::LAYOUT_NAME, &Bundle::main()},
         "saveButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console::clearCaptured();
        // decode returns nullptr when the layout cannot be found or is incomplete. Each failure
        // logs one "Could not load the layout" line that names the cause.
        auto screen = ViewController::decode<ConsentsViewController>(c.coder);
        if (!c.why.empty()) {
            EXPECT_EQ(screen, nullptr);
            EXPECT_EQ(quorvel::test::consoleLinesContaining("Could not load the layout"), 1u);
            EXPECT_EQ(quorvel::test::consoleLinesContaining(c.why), 1u);
            continue;
        }
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(quorvel::test::consoleLinesContaining("Could not load the layout"), 0u);
        // Every field at its initial value, the view loaded and configured.
        EXPECT_TRUE(screen->isViewLoaded());
        EXPECT_EQ(screen->stringUrl, ConsentsViewController::DEFAULT_PRIVACY_URL);
        EXPECT_FALSE(screen->closure);
        EXPECT_FALSE(screen->itemAnalysis.has_value());
        EXPECT_FALSE(screen->showConsents);
        EXPECT_FALSE(screen->urlSetted.has_value());
        EXPECT_TRUE(screen->dictionaryOfStrings.has_value());
        EXPECT_EQ(screen->acceptButton->title(), "Accept");

        // Shown and answered as the presenter's screen is.
        std::optional<std::pair<bool, bool>> answer;
        // Configures the screen as the presenter would: a completion, an analysis manager for the
        // switches page, and true. The screen then hides the back button, as when the switches are
        // shown alone.
        screen->inject(
            [&](std::shared_ptr<ConsentsMap> map) {
                answer = {map->get(ConsentItem::customization), map->get(ConsentItem::analisys)};
            },
            ConsentAnalysisManager(getRawValue(ConsentViewItem::consentView)), true);
        // Presented directly on the root, bypassing the manager. Toggling analysis and saving must
        // answer, store and dismiss as a manager-shown screen does.
        root->present(screen, true, nullptr);
        ASSERT_EQ(ui.topViewController(), screen);
        EXPECT_TRUE(screen->backbutton->isHidden());
        ASSERT_TRUE(ui.toggle("analisysSwitch")) << ui.lastRefusal();
        ASSERT_TRUE(ui.tapView("saveButton")) << ui.lastRefusal();
        EXPECT_EQ(answer, std::make_pair(false, true));
        EXPECT_TRUE(ConsentsStatus::shared().getValue(ConsentItem::analisys));
        EXPECT_EQ(ui.topViewController(), root);
    }
}

// Only 0 and 1 convert to a page, and converting back gives the same raw value. Values like 2^32
// and 2^32+1, whose low 32 bits equal 0 and 1, must be rejected rather than truncated to a page.
TEST(ConsentViewItemTest, RawValuesNameTheTwoPagesAndNothingElse) {
    EXPECT_EQ(getRawValue(ConsentViewItem::privacyView), 0);
    EXPECT_EQ(getRawValue(ConsentViewItem::consentView), 1);
    const std::vector<std::pair<std::int64_t, std::optional<ConsentViewItem>>> cases = {
        {0, ConsentViewItem::privacyView},
        {1, ConsentViewItem::consentView},
        {2, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        // The low bits of a wide number are not taken for a page.
        {std::int64_t{1} << 32, std::nullopt},
        {(std::int64_t{1} << 32) + 1, std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(consentViewItemFromRawValue(raw), expected);
        if (expected) {
            EXPECT_EQ(getRawValue(*expected), raw);
        }
    }
}
