// The consent screen against the backend emulator: a showing answered by the user reaches the
// backend's consent-analytics resource as its trail (pages, actions, times) with the
// installation's id, before any enrolment, under the mobile key's token; the enrolment that
// follows carries the same id.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "consent_screens/ConsentsManager.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/clock/Clock.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

// Extends the framework backend fixture with a key, visible window that has an empty root view
// controller, created before each test so the consent screens have a window to appear in.
class ConsentScreenBackendTest : public FrameworkBackendTest {
protected:
    void SetUp() override {
        FrameworkBackendTest::SetUp();
        window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
        window->setRootViewController(std::make_shared<platform::ViewController>());
        window->makeKeyAndVisible();
    }

    // The shared pointer keeps the window alive for the whole test.
    std::shared_ptr<platform::Window> window;
};

}  // namespace

// Drives each case through the consent screen, then checks the newest analytics record against a
// trail built from the case's own views.
TEST_F(ConsentScreenBackendTest, EachShowingReachesTheBackendAsItsTrail) {
    using Actions = std::vector<std::pair<int, int>>;  // (action, seconds into the showing)
    // One page of the trail: its id, its start and end in seconds from the showing's start, and
    // the actions taken on it.
    struct View {
        int id, start, end;
        Actions actions;
    };
    struct Case {
        std::string name;
        bool switchesOnly;
        std::vector<std::string> steps;  // a button to tap or a switch to toggle, 5 s apart
        bool customization, analysis;
        std::vector<View> views;
    };
    // In the first case each step comes 5 s after the last, so the taps land at 5, 10 and 15 s,
    // and each view ends at the time of the action that left it.
    const std::vector<Case> cases = {
        {"more, back, accept",
         false,
         {"moreInfoButton", "backbutton", "acceptButton"},
         true,
         true,
         {{0, 0, 5, {{1, 5}}}, {1, 5, 10, {{2, 10}}}, {0, 10, 15, {{3, 15}}}}},
        {"switches alone: analysis off, save",
         true,
         {"analisysSwitch", "saveButton"},
         true,
         false,
         {{1, 0, 10, {{8, 5}, {4, 10}}}}},
    };
    auto& ui = platform::UserInterface::shared();
    auto& loop = platform::MainLoop::main();
    auto& manager = ConsentsManager::shared();
    // Counts the records already checked. Each showing must add one, so the wait below and back()
    // pick the newest record.
    std::size_t records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = platform::Clock::now();
        // Formats a whole-second offset from the showing's start in the same way the expected
        // record writes its times.
        auto time = [&](int s) {
            return QVDateFormatter::stringFromDate(start + std::chrono::seconds(s));
        };
        std::shared_ptr<ConsentsMap> answer;
        // The completion stores the answer; the test asserts it has run by the time the steps
        // finish.
        auto completion = [&](std::shared_ptr<ConsentsMap> map) { answer = std::move(map); };
        // switchesOnly picks the switches screen, which the record marks as entry point 1; the
        // complete flow is entry point 0.
        ASSERT_TRUE(c.switchesOnly ? manager.showConsents(completion)
                                   : manager.showCompleteConsents(completion));
        for (const auto& step : c.steps) {
            loop.runFor(std::chrono::seconds(5));
            // Step names containing Switch are toggled and all others are tapped; the step name is
            // printed on failure.
            EXPECT_TRUE(step.find("Switch") != std::string::npos ? ui.toggle(step)
                                                                 : ui.tapView(step))
                << step;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->get(ConsentItem::customization), c.customization);
        EXPECT_EQ(answer->get(ConsentItem::analisys), c.analysis);

        ASSERT_TRUE(runUntil([&] { return backend.consentAnalytics().size() > records; }));
        ++records;
        const json record = backend.consentAnalytics().back().at("record");
        json views = json::array();
        for (const auto& v : c.views) {
            json view = {{"id", v.id}, {"startedAt", time(v.start)}, {"endedAt", time(v.end)}};
            for (const auto& [action, t] : v.actions) {
                view["actions"].push_back({{"id", action}, {"timestamp", time(t)}});
            }
            views.push_back(view);
        }
        // The device id comes from the stored QvUIID value; without it, the fallback ? makes the
        // comparison fail.
        const json expected = {
            {"flowVersion", 1},
            {"entryPointId", c.switchesOnly ? 1 : 0},
            {"startedAt", time(0)},
            {"endedAt", time(c.views.back().end)},
            {"device",
             {{"id", PersistentManager::shared().readString("QvUIID").value_or("?")},
              {"appName", kBundleId},
              {"appVersion", "201"}}},
            {"views", views}};
        EXPECT_EQ(record, expected);
    }
    // Every record must have arrived while no module was registered.
    EXPECT_FALSE(ModuleKeys().isModuleRegistered()) << "sent before any enrolment";
    // One POST per showing is expected; a repeated send would raise the count.
    EXPECT_EQ(received("POST", "/v2/analytics/consent_actions"), cases.size()) << "no retry";

    // The enrolment that follows carries the same installation id in the module document.
    std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
    // Waits until the registering procedure clears its registeringModule flag.
    ASSERT_TRUE(runUntil([] { return !RegisteringProcedure::registeringModule; }));
    const auto posts = emulator.requestsTo("POST", emulator::BackendContract::kModulesPath);
    ASSERT_EQ(posts.size(), 1u);
    // The id sent with the first showing must equal the module document's sdkGeneratedId.
    const json device = backend.consentAnalytics().front().at("record").at("device");
    EXPECT_EQ(posts[0].json().at("sdkGeneratedId"), device.at("id"));
}
