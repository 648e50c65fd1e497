// Layout files: a controller's views built from a bundle's layout, its outlets and actions
// connected, and a layout that leaves out what the controller needs refused at load.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/ui/LayoutLoader.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;

namespace {

/// A controller with two outlets (a label and a switch) and one action.
class TwoOutletController : public ViewController {
public:
    using ViewController::ViewController;
    // Null until the layout is loaded and its outlets are connected.
    std::shared_ptr<Label> title;
    std::shared_ptr<Switch> option;
    // One entry per action: the selector plus "on" or "off" for the sending switch's state.
    std::vector<std::string> performed;

    // Returns false for an unknown name, or when the object is of the wrong class. With a Label
    // bound to "option", this gives the WrongKind load error.
    bool setOutlet(const std::string& name, const std::shared_ptr<Object>& object) override {
        if (name == "title") {
            title = std::dynamic_pointer_cast<Label>(object);
            return title != nullptr;
        }
        if (name == "option") {
            option = std::dynamic_pointer_cast<Switch>(object);
            return option != nullptr;
        }
        return false;
    }
    // The loader checks these lists at load; anything left unconnected becomes a load error, as in
    // the MissingOutlet and MissingAction cases.
    std::vector<std::string> requiredOutlets() const override { return {"title", "option"}; }
    std::vector<std::string> requiredActions() const override { return {"changed:"}; }
    // Only "changed:" is accepted, which is why a layout wiring "other:" is refused.
    bool respondsToSelector(const std::string& s) const override { return s == "changed:"; }
    void performAction(const std::string& selector, Object& sender) override {
        auto* control = dynamic_cast<Switch*>(&sender);
        // A switch that is on records "changed:on"; a sender that is not a Switch always records
        // "off".
        performed.push_back(selector + (control && control->isOn() ? "on" : "off"));
    }
};

class LayoutLoaderTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        // Base setup runs first, then the host bundle gets an identifier.
        PlatformTest::SetUp();
        setHostInfoPlist({{"CFBundleIdentifier", "com.example.layouts"}});
    }
    /// Writes the layout `name` into the host bundle.
    static void writeLayout(const std::string& name, const std::string& json) {
        // Layouts live at "<bundle path>/<name>.layout". An ASSERT in this void helper returns
        // only from the helper, not from the calling test.
        ASSERT_TRUE(Files::writeWhole(Bundle::main().path() + "/" + name + ".layout", json));
    }
    /// A controller loaded from layout `name`, presented on a key window.
    std::shared_ptr<TwoOutletController> present(const std::string& name) {
        // A new window on each call, kept in a member so it stays alive and tests can hide it
        // later.
        window = std::make_shared<Window>(Screen::mainBounds());
        window->setRootViewController(std::make_shared<ViewController>());
        window->makeKeyAndVisible();
        // Presenting on a plain root controller makes this controller the top view controller
        // (checked by the first test).
        auto controller = std::make_shared<TwoOutletController>(name, &Bundle::main());
        window->rootViewController()->present(controller, false, nullptr);
        return controller;
    }
    std::shared_ptr<Window> window;
};

/// Views nested `levels` deep: the label and the switch of the controller are the deepest.
std::string nestedViews(int levels) {
    std::string open;
    std::string close;
    // Runs levels-2 times. The inner View and the leaf controls make up the other two levels: with
    // levels = 4 there are two wrappers, the inner View, then the Label and Switch. Values below 2
    // add no wrappers.
    for (int i = 2; i < levels; ++i) {
        open += R"({"class": "View", "subviews": [)";
        close += "]}";
    }
    return R"({"view": )" + open +
           R"({"class": "View", "subviews": [{"class": "Label", "id": "t"},
                                              {"class": "Switch", "id": "s"}]})" +
           close + R"(, "outlets": {"title": "t", "option": "s"},
           "actions": [{"sender": "s", "event": "valueChanged", "selector": "changed:"}]})";
}

// The eight-digit colour includes alpha: "#FF000080" must load as bytes 255, 0, 0, 128.
const std::string kComplete = R"({
  "view": {"class": "View", "id": "root", "subviews": [
    {"class": "Label", "id": "t", "text": "Hello", "textColor": "#FF000080"},
    {"class": "Switch", "id": "s", "on": true, "hidden": false}]},
  "outlets": {"title": "t", "option": "s"},
  "actions": [{"sender": "s", "event": "valueChanged", "selector": "changed:"}]})";

}  // namespace

TEST_F(LayoutLoaderTest, ALayoutConnectsOutletsAndActionsAndTheDriverUsesThem) {
    writeLayout("Complete", kComplete);
    auto controller = present("Complete");
    EXPECT_FALSE(controller->loadError().has_value());
    ASSERT_TRUE(controller->title);
    EXPECT_EQ(controller->title->text(), "Hello");
    EXPECT_EQ(controller->title->textColor(), Color::fromBytes(255, 0, 0, 128));
    ASSERT_TRUE(controller->option);
    EXPECT_TRUE(controller->option->isOn());

    auto& ui = UserInterface::shared();
    EXPECT_EQ(ui.topViewController(), controller);
    // Lookup by id returns the same object the outlet holds.
    EXPECT_EQ(ui.find<Label>("t"), controller->title);
    // Changing the state from code must leave performed empty.
    controller->option->setOn(false, false);
    EXPECT_TRUE(controller->performed.empty()) << "a state set from code sends no event";
    // The toggle turns the switch from off to on, so exactly one "changed:on" is recorded.
    EXPECT_TRUE(ui.toggle("s"));
    EXPECT_FALSE(ui.tapView("s")) << "a switch is no button";
    EXPECT_FALSE(ui.toggle("missing"));
    EXPECT_EQ(controller->performed, std::vector<std::string>{"changed:on"});
    controller->option->setHidden(true);
    // Hiding the switch makes toggle refuse it.
    EXPECT_FALSE(ui.toggle("s")) << "a hidden control cannot be touched";
}

TEST_F(LayoutLoaderTest, ALayoutWithoutWhatTheControllerNeedsFailsAtLoad) {
    struct Case {
        std::string name;
        std::string json;
        std::string reason;
    };
    // Each case gives a layout name, its contents, and a fragment that the load error must
    // contain. NoFile has empty contents, so no file is written for it.
    const std::vector<Case> cases = {
        {"NoFile", "", "has no layout"},
        {"NotJson", "{\"view\": ", "not a layout object"},
        {"MissingOutlet",
         R"({"view": {"class": "View", "subviews": [{"class": "Switch", "id": "s"}]},
             "outlets": {"option": "s"},
             "actions": [{"sender": "s", "event": "valueChanged", "selector": "changed:"}]})",
         "the outlet \"title\" is not connected"},
        {"MissingAction",
         R"({"view": {"class": "View", "subviews": [
               {"class": "Label", "id": "t"}, {"class": "Switch", "id": "s"}]},
             "outlets": {"title": "t", "option": "s"}})",
         "the action \"changed:\" is not connected"},
        {"WrongKind",
         R"({"view": {"class": "View", "subviews": [
               {"class": "Label", "id": "t"}, {"class": "Label", "id": "s"}]},
             "outlets": {"title": "t", "option": "s"}})",
         "no outlet \"option\" of that kind"},
        {"UnknownAction",
         R"({"view": {"class": "View", "subviews": [
               {"class": "Label", "id": "t"}, {"class": "Switch", "id": "s"}]},
             "outlets": {"title": "t", "option": "s"},
             "actions": [{"sender": "s", "event": "valueChanged", "selector": "other:"}]})",
         "no action \"other:\""},
        {"BadColour", R"({"view": {"class": "Label", "id": "t", "textColor": "red"}})",
         "is not a #RRGGBB"},
        // Nesting is bounded before anything recurses over it.
        {"DeepJson", R"({"view": )" + std::string(20000, '[') + std::string(20000, ']') + "}",
         "not a layout object"},
        {"DeepViews", nestedViews(20000), "not a layout object"},
        {"ViewsBeyondTheBound", nestedViews(kMaxLayoutViewDepth + 1),
         "views nest deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.json.empty()) {
            writeLayout(c.name, c.json);
        }
        auto controller = std::make_shared<TwoOutletController>(c.name, &Bundle::main());
        // The controller is loaded without being presented. A failure is recorded in loadError,
        // and view() falls back to an empty view.
        controller->loadViewIfNeeded();
        ASSERT_TRUE(controller->loadError().has_value());
        EXPECT_NE(controller->loadError()->find(c.reason), std::string::npos)
            << *controller->loadError();
        EXPECT_TRUE(controller->view().subviews().empty()) << "an empty view stands in";
    }
}

// This test loads a layout exactly at the bound, and the previous test refuses one a level deeper;
// together they fix the limit.
TEST_F(LayoutLoaderTest, ViewsNestedUpToTheBoundLoad) {
    writeLayout("Deepest", nestedViews(kMaxLayoutViewDepth));
    auto controller = present("Deepest");
    ASSERT_FALSE(controller->loadError().has_value()) << *controller->loadError();
    EXPECT_TRUE(controller->title);
    EXPECT_TRUE(controller->option);
}

TEST_F(LayoutLoaderTest, AnAddressInATextViewOpensOnlyWhenTheUserTapsIt) {
    writeLayout("Notice", R"({
  "view": {"class": "View", "id": "root", "subviews": [
    {"class": "Label", "id": "t"}, {"class": "Switch", "id": "s"},
    {"class": "TextView", "id": "notice",
     "text": "Read https://a.test/terms?x=1, or (http://b.test/faq). Not ftp://c.test nor https://"}]},
  "outlets": {"title": "t", "option": "s"},
  "actions": [{"sender": "s", "event": "valueChanged", "selector": "changed:"}]})");
    auto controller = present("Notice");
    ASSERT_FALSE(controller->loadError().has_value()) << *controller->loadError();
    auto& ui = UserInterface::shared();
    auto notice = ui.find<TextView>("notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->links(),
              (std::vector<std::string>{"https://a.test/terms?x=1", "http://b.test/faq"}));
    // A baseline count, so the checks count only the URLs opened in this test.
    const auto opened = ui.openedURLs().size();
    EXPECT_FALSE(ui.tapLink("notice", "ftp://c.test"));
    // A URL that is not among the view's links is refused even though it is well formed.
    EXPECT_FALSE(ui.tapLink("notice", "https://elsewhere.test"));
    EXPECT_EQ(ui.openedURLs().size(), opened) << "nothing opens on its own";
    EXPECT_TRUE(ui.tapLink("notice", "http://b.test/faq"));
    ASSERT_EQ(ui.openedURLs().size(), opened + 1);
    EXPECT_EQ(ui.openedURLs().back(), "http://b.test/faq");
    notice->setHidden(true);
    // Hiding the text view makes even a known link untappable.
    EXPECT_FALSE(ui.tapLink("notice", "http://b.test/faq"));
}

// Subviews that come later lie on top. "cover" therefore hides "covered", while "overLabel", being
// a label, lets touches reach "underLabel". "clipped" sits at x = 150 inside a 100-wide parent.
// The constraint gives "slider" an x of 375, pushing it and its children off screen.
TEST_F(LayoutLoaderTest, AFingerReachesOnlyTheFrontmostViewInsideTheWindowThatNothingHides) {
    writeLayout("Reach", R"({
  "view": {"class": "View", "id": "root", "frame": [0, 0, 375, 812], "subviews": [
    {"class": "Label", "id": "t", "frame": [0, 0, 10, 10]},
    {"class": "Switch", "id": "s", "frame": [200, 300, 60, 30]},
    {"class": "Button", "id": "covered", "frame": [0, 0, 100, 100]},
    {"class": "View", "id": "cover", "frame": [0, 0, 200, 200]},
    {"class": "Button", "id": "underLabel", "frame": [0, 300, 100, 100]},
    {"class": "Label", "id": "overLabel", "frame": [0, 300, 100, 100]},
    {"class": "Button", "id": "offscreen", "frame": [400, 0, 50, 50]},
    {"class": "View", "id": "hiddenPage", "hidden": true, "frame": [0, 450, 375, 100],
     "subviews": [{"class": "Button", "id": "inHidden", "frame": [0, 0, 50, 50]}]},
    {"class": "View", "id": "clip", "frame": [0, 560, 100, 100],
     "subviews": [{"class": "Button", "id": "clipped", "frame": [150, 0, 50, 50]}]},
    {"class": "View", "id": "slider", "frame": [0, 700, 375, 100],
     "subviews": [{"class": "Button", "id": "slid", "frame": [0, 0, 50, 50]},
                  {"class": "TextView", "id": "notice", "text": "See https://a.test/x",
                   "frame": [100, 0, 200, 50]}]}]},
  "constraints": [{"id": "lead", "constant": 375, "leadingOf": "slider"}],
  "outlets": {"title": "t", "option": "s"},
  "actions": [{"sender": "s", "event": "valueChanged", "selector": "changed:"}]})");
    auto controller = present("Reach");
    ASSERT_FALSE(controller->loadError().has_value()) << *controller->loadError();
    auto& ui = UserInterface::shared();
    struct Case {
        std::string view;
        std::string refusal;  // empty: the tap is done
    };
    const std::vector<Case> cases = {
        {"s", "\"s\" is no button"},
        {"covered", "\"covered\" is covered by \"cover\""},
        {"underLabel", ""},  // a label lets the touch through
        {"offscreen", "\"offscreen\" lies outside the window"},
        {"inHidden", "\"inHidden\" lies in \"hiddenPage\", which is hidden"},
        {"clipped", "\"clipped\" lies outside \"clip\""},
        {"slid", "\"slid\" lies outside the window"},  // its page is placed off screen
        {"missing", "the screen on top has no view \"missing\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        // The trace is cleared so that its size reflects only this tap.
        ui.clearTrace();
        EXPECT_EQ(ui.tapView(c.view), c.refusal.empty());
        EXPECT_EQ(ui.lastRefusal(), c.refusal);
        // An accepted tap adds exactly one trace entry.
        EXPECT_EQ(ui.trace().size(), c.refusal.empty() ? 1u : 0u) << "a refused tap does nothing";
    }
    // The link sits inside the slider, so it is out of the window too.
    EXPECT_FALSE(ui.tapLink("notice", "https://a.test/x"));
    EXPECT_EQ(ui.lastRefusal(), "\"notice\" lies outside the window");

    // The layout's constraint placed the page past the window's right edge; a constraint at 0
    // brings it on screen, and what it holds can be reached.
    auto slider = ui.findView("slider");
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->frame(), (Rect{375, 700, 375, 100}));
    LayoutConstraint leading;
    // A default constraint places the slider's leading edge at 0. Its frame moves from x = 375 to
    // x = 0, and "slid" and the link become reachable.
    leading.placeLeadingOf(slider);
    EXPECT_EQ(slider->frame(), (Rect{0, 700, 375, 100}));
    EXPECT_TRUE(ui.tapView("slid"));
    EXPECT_TRUE(ui.tapLink("notice", "https://a.test/x"));

    // A hidden key window, and no key window: nothing can be touched.
    window->setHidden(true);
    // With the key window hidden, even a visible switch is refused, and the refusal names the
    // window.
    EXPECT_FALSE(ui.toggle("s"));
    EXPECT_EQ(ui.lastRefusal(), "the key window is hidden, so \"s\" is not on screen");
    window->setHidden(false);
    EXPECT_TRUE(ui.toggle("s"));
    // A successful touch clears the last refusal.
    EXPECT_TRUE(ui.lastRefusal().empty());
}
