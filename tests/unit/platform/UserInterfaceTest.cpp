// The headless user interface: what is on screen, tapping an action, the record of presentations,
// and windows that go away with their last owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/UserInterface.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;

namespace {

// Every test here drives the one shared UserInterface and expects it to begin with no windows and
// no presentations, because counts such as windowCount() and presentations().size() are checked as
// absolute numbers.
class UserInterfaceTest : public quorvel::test::PlatformTest {
protected:
    UserInterface& ui = UserInterface::shared();
    // Each handler made by alert() appends "title:action", so one entry names both the alert and
    // the button that ran; tests that expect no handler to run check that this stays empty.
    std::vector<std::string> events;

    // Adds "No" (Cancel) before "Yes" (Default); the record of a presentation lists actions in the
    // order they were added, and an action added later still comes last, as the first test shows
    // with "Check".
    std::shared_ptr<AlertController> alert(const std::string& title) {
        auto a = std::make_shared<AlertController>(title, "message of " + title,
                                                   AlertControllerStyle::Alert);
        // The handlers capture this, so they may only run while the fixture lives; each alert here
        // is tapped, or dropped, within its test.
        a->addAction({"No", AlertActionStyle::Cancel, [this, title](const AlertAction& action) {
                          events.push_back(title + ":" + action.title());
                      }});
        a->addAction({"Yes", AlertActionStyle::Default, [this, title](const AlertAction& action) {
                          events.push_back(title + ":" + action.title());
                      }});
        return a;
    }

    /// A visible window at `level` whose root presents `a`.
    static std::shared_ptr<Window> windowWith(const std::shared_ptr<AlertController>& a,
                                              double level) {
        auto window = std::make_shared<Window>(Screen::mainBounds());
        auto root = std::make_shared<ViewController>();
        window->setRootViewController(root);
        // The level is set before present(), and the presentation record checked in the first test
        // carries this level.
        window->setWindowLevel(level);
        window->makeKeyAndVisible();
        root->present(a, true, nullptr);
        // The returned pointer is the test's only hold on the window; the later tests release it
        // and then see the window and its alert leave the screen.
        return window;
    }
};

}  // namespace

TEST_F(UserInterfaceTest, TappingAnActionDismissesTheAlertThenRunsItsHandler) {
    auto a = alert("first");
    bool dismissedBeforeHandler = false;
    // The handler looks at the screen while it runs, so dismissedBeforeHandler is true only if the
    // alert is already gone at that moment.
    a->addAction({"Check", AlertActionStyle::Destructive, [&](const AlertAction&) {
                      dismissedBeforeHandler = ui.visibleAlert() == nullptr;
                  }});
    auto window = windowWith(a, kWindowLevelAlert + 1);
    EXPECT_EQ(ui.visibleAlert(), a);
    EXPECT_TRUE(window->isKeyWindow());

    // A title that no action has is refused and changes nothing: the same alert stays up and no
    // handler runs.
    EXPECT_FALSE(ui.tap("Maybe")) << "no such action";
    EXPECT_EQ(ui.visibleAlert(), a);
    EXPECT_TRUE(events.empty());

    // Only the handler of "Check" runs, and it writes to dismissedBeforeHandler, not to events, so
    // events stays empty.
    EXPECT_TRUE(ui.tap("Check"));
    EXPECT_TRUE(dismissedBeforeHandler);
    EXPECT_EQ(ui.visibleAlert(), nullptr);
    EXPECT_EQ(ui.windowCount(), 1u) << "the window stays until its owner lets it go";
    EXPECT_FALSE(ui.tap("Yes")) << "nothing is on screen any more";
    EXPECT_TRUE(events.empty());

    // Each presentation is recorded with what it showed.
    ASSERT_EQ(ui.presentations().size(), 1u);
    const auto& shown = ui.presentations()[0];
    EXPECT_EQ(shown.title, "first");
    EXPECT_EQ(shown.message, "message of first");
    EXPECT_EQ(shown.style, AlertControllerStyle::Alert);
    EXPECT_EQ(shown.actions, (std::vector<std::pair<std::string, AlertActionStyle>>{
                                 {"No", AlertActionStyle::Cancel},
                                 {"Yes", AlertActionStyle::Default},
                                 {"Check", AlertActionStyle::Destructive}}));
    EXPECT_TRUE(shown.animated);
    EXPECT_EQ(shown.windowLevel, kWindowLevelAlert + 1);
    // No time has passed since setup, so the presentation is stamped with the base's default start
    // time.
    EXPECT_EQ(shown.at, quorvel::test::defaultStartTime());
}

TEST_F(UserInterfaceTest, AHandlerThatReleasesTheWindowTakesItOffScreenWithoutAKeyWindowAfter) {
    auto host = std::make_shared<Window>(Screen::mainBounds());
    host->makeKeyAndVisible();
    // The window pointer sits in a heap box that the handler captures by value, so the handler can
    // clear the test's only owner of the window while it is being tapped.
    auto popup = std::make_shared<std::shared_ptr<Window>>();
    auto a = std::make_shared<AlertController>("t", std::nullopt, AlertControllerStyle::Alert);
    std::weak_ptr<AlertController> weakAlert = a;
    a->addAction({"OK", AlertActionStyle::Default, [&, popup](const AlertAction& action) {
                      *popup = nullptr;  // releases the window and what it presents
                      events.push_back(action.title());
                  }});
    *popup = windowWith(a, kWindowLevelAlert + 1);
    // After this reset the alert lives only through the window's root, so weakAlert expires
    // exactly when the window goes.
    a.reset();
    EXPECT_EQ(ui.windowCount(), 2u);
    EXPECT_TRUE(ui.tap("OK"));
    EXPECT_EQ(events, std::vector<std::string>{"OK"}) << "the action outlives its window";
    EXPECT_EQ(ui.windowCount(), 1u);
    EXPECT_TRUE(weakAlert.expired());
    // The host was key before the popup took over; once the popup is released, no window becomes
    // key.
    EXPECT_EQ(ui.keyWindow(), nullptr) << "the host's window is not made key again";
    EXPECT_FALSE(host->isKeyWindow());
}

TEST_F(UserInterfaceTest, TheFrontmostWindowShowsItsAlertAndOnlyOnePresentationAtATime) {
    auto low = alert("low");
    auto high = alert("high");
    auto lowWindow = windowWith(low, kWindowLevelNormal);
    // highWindow is shown after lowWindow but at a higher level; order of showing does not decide
    // which is in front.
    auto highWindow = windowWith(high, kWindowLevelAlert + 1);
    // Shown later but lower: still behind.
    auto later = alert("later");
    // laterWindow's level lies between the other two, so showing it last still leaves high in
    // front.
    auto laterWindow = windowWith(later, kWindowLevelAlert);
    EXPECT_EQ(ui.visibleAlert(), high);

    // A controller that presents already presents nothing more, and nothing is recorded.
    auto extra = alert("extra");
    // highWindow's root already presents high, so this request is dropped and leaves extra without
    // a presenter.
    highWindow->rootViewController()->present(extra, true, nullptr);
    EXPECT_EQ(ui.presentations().size(), 3u);
    EXPECT_EQ(extra->presentingViewController(), nullptr);
    // Nor is an alert presented twice.
    lowWindow->rootViewController()->dismiss(false, nullptr);
    lowWindow->rootViewController()->present(high, false, nullptr);
    EXPECT_EQ(ui.presentations().size(), 3u);

    EXPECT_TRUE(ui.tap("Yes"));
    EXPECT_EQ(events, std::vector<std::string>{"high:Yes"});
    // With high dismissed and low's alert already gone, later, at alert level, is the frontmost
    // alert.
    EXPECT_EQ(ui.visibleAlert(), later);
    laterWindow->setHidden(true);
    EXPECT_EQ(ui.visibleAlert(), nullptr) << "a hidden window shows nothing";
    laterWindow->setHidden(false);
    // The window is made visible again before it is released, so it is the release alone that
    // takes later off the screen.
    laterWindow.reset();
    EXPECT_EQ(ui.visibleAlert(), nullptr);
    EXPECT_FALSE(ui.tap("No"));
}
