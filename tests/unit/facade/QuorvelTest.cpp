// The facade: length limits in user-perceived characters, the device-id block, the consent
// screens' guards, the debug switch and the session label.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/Costants.h"
#include "base/TextLength.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/Log.h"
#include "facade/Quorvel.h"
#include "motion/QVActivityDelegate.h"
#include "platform/app/Application.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "registration/Callbacks.h"
#include "registration/RegisteringProcedure.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "unit/facade/FacadeFixture.h"

namespace quorvel::test {
namespace {

// Concatenates `times` copies of `unit`, and gives an empty string when `times` is zero or less.
// With a multi-code-point character, 64 copies run to far more bytes than 64, so the limits below
// are checked in characters and not in bytes.
std::string repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

// Writes the encrypted client id and secret, then the device id. The tests below then treat the
// device as registered: sharedInstance reports this id at once, and enableDebug gets past the
// registration check to the authorization line.
void registerDevice(const std::string& deviceId) {
    Encryption().setEncriptedValue("client-id", Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    Encryption().setEncriptedValue("client-secret", Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    PersistentManager::shared().storeString(Costants::DEVICE_ID, deviceId);
}

class QuorvelTest : public FacadeTest {};

// Its one override does nothing. Only the class matters: the activity test looks it up through
// platform::classOf and finds its registrations under "HostApp.ActivityWatcher".
class ActivityWatcher : public QVActivityDelegate {
public:
    void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity>,
                                      std::shared_ptr<QVMotionActivity>) override {}
};
// The activity test dereferences platform::classOf<ActivityWatcher>() without checking it, so this
// class is registered here at namespace scope.
QV_REGISTER_CLASS(ActivityWatcher);

// Characters made of several code points: each counts as one.
const std::vector<std::pair<const char*, std::string>> kCharacters = {
    {"ascii", "a"},
    {"flag", "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB9"},  // regional indicators I T
    {"zwj family",
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
     "\x91\xA6"},
    {"combining marks", "e\xCC\x81\xCC\xA3"},  // e, acute, dot below
    {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
};

// Each entry of kCharacters must count as one, and three copies as three. The second check shows
// that a boundary also falls between two copies of the same character, not only inside each one.
TEST(TextLengthTest, CountsExtendedGraphemeClusters) {
    for (const auto& [name, character] : kCharacters) {
        SCOPED_TRACE(name);
        EXPECT_EQ(graphemeClusterCount(character), 1u);
        EXPECT_EQ(graphemeClusterCount(repeat(character, 3)), 3u);
    }
    EXPECT_EQ(graphemeClusterCount(""), 0u);
    // CR followed by LF is one cluster, so a Windows line end counts as one character.
    EXPECT_EQ(graphemeClusterCount("\r\n"), 1u);
    // The literal is split because 'b' is a hex digit: written as "a\xFFb" it would become part of
    // the escape. The expected 3 is a, the ill-formed byte on its own, and b.
    EXPECT_EQ(graphemeClusterCount(std::string("a\xFF"
                                               "b")),
              3u)
        << "ill-formed byte: one each";
}

// For every character, 64 copies are stored and read back unchanged, and 65 are refused. The limit
// is the same for a single ASCII letter and for a family of several joined code points.
TEST_F(QuorvelTest, CustomIdAcceptsSixtyFourCharactersAndRefusesSixtyFive) {
    auto quorvel = Quorvel::sharedInstance();
    for (const auto& [name, character] : kCharacters) {
        SCOPED_TRACE(name);
        const std::string accepted = repeat(character, 64);
        EXPECT_TRUE(quorvel->setCustomId(accepted));
        EXPECT_EQ(quorvel->getCustomId(), accepted);

        // Clears the captured console before each attempt, so the count below sees only this
        // iteration's refusal line. Without it, the count would grow by one on every pass of the
        // loop.
        platform::Console::clearCaptured();
        EXPECT_FALSE(quorvel->setCustomId(repeat(character, 65)));
        EXPECT_EQ(quorvel->getCustomId(), accepted) << "a refused id changes nothing";
        EXPECT_EQ(count("[Quorvel]: The customId is too long, maximum allowed is: 64. Not setting "
                        "the customId."),
                  1u);
    }
    // An empty id is within the limit: it is accepted and read back as empty.
    EXPECT_TRUE(quorvel->setCustomId(""));
    EXPECT_EQ(quorvel->getCustomId(), "");
}

// The session label has the same rule at 10000 characters. A refused label leaves the one accepted
// just before in place.
TEST_F(QuorvelTest, LabelAcceptsTenThousandCharactersAndRefusesOneMore) {
    auto quorvel = Quorvel::sharedInstance();
    for (const auto& [name, character] : kCharacters) {
        SCOPED_TRACE(name);
        const std::string accepted = repeat(character, 10000);
        EXPECT_TRUE(quorvel->setLabelSession(accepted));
        EXPECT_EQ(quorvel->getLabelSession(), accepted);
        EXPECT_FALSE(quorvel->setLabelSession(repeat(character, 10001)));
        EXPECT_EQ(quorvel->getLabelSession(), accepted);
    }
    // nullopt is accepted and clears the label. getLabelSession then answers nullopt, not an empty
    // string.
    EXPECT_TRUE(quorvel->setLabelSession(std::nullopt));
    EXPECT_EQ(quorvel->getLabelSession(), std::nullopt);
}

TEST_F(QuorvelTest, LabelPatchesTheModuleOnlyOnARealChange) {
    // The backend stores what each sync sends, so that every sync sends only what changed.
    useFakeBackend();
    enrol();
    // The fake answers each module PATCH by echoing its body as the stored module. This gives the
    // backend the state that each later sync is compared against.
    fake->on(platform::HttpMethod::Patch, kModules + "/" + kDeviceId,
             [](const platform::TransportRequest& r) {
                 return platform::FakeReply::json(200, nlohmann::json::parse(r.body));
             });
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    // One label given to setLabelSession, and whether exactly one module sync must follow it.
    struct Step {
        std::optional<std::string> label;
        bool patched;
    };
    // The steps run in order, and each expectation depends on the label left by the step before.
    // For example, "" after "trip" is a change and so is nullopt after "", which shows that an
    // empty label and no label are distinct values.
    const std::vector<Step> steps = {
        {std::nullopt, false},  // none stored, none given
        {"trip", true},
        {"trip", false},  // the same text again
        {"", true},       // an empty text is a label
        {std::nullopt, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label.value_or("nil"));
        // Clears the recorded requests so that each step counts only the syncs it caused itself.
        fake->clearRequests();
        EXPECT_TRUE(quorvel->setLabelSession(step.label));
        runUntilIdle();
        EXPECT_EQ(backendCalls("module sync"), step.patched ? 1u : 0u);
        EXPECT_EQ(quorvel->getLabelSession(), step.label);
    }
    quorvel->setLabelSession("kept until reset");
    runUntilIdle();
    fake->clearRequests();
    // Clears both the requests and the console just before the reset, so the two checks below see
    // only what resetLabel did.
    platform::Console::clearCaptured();
    quorvel->resetLabel();
    runUntilIdle();
    EXPECT_EQ(quorvel->getLabelSession(), std::nullopt);
    EXPECT_TRUE(backendCalls().empty()) << "a reset patches nothing";
    EXPECT_TRUE(debugLines().empty()) << "a reset tells the host nothing";
}

// The device id is already stored, so the block runs synchronously, exactly once, before
// sharedInstance returns. No block is left waiting in Callbacks::deviceId.
TEST_F(QuorvelTest, DeviceIdBlockOfARegisteredDeviceIsCalledBeforeSharedInstanceReturns) {
    registerDevice("device-42");
    std::vector<std::string> heard;
    auto quorvel = Quorvel::sharedInstance([&](const std::string& id) { heard.push_back(id); });
    EXPECT_EQ(heard, std::vector<std::string>{"device-42"});
    EXPECT_FALSE(static_cast<bool>(Callbacks::deviceId));
    EXPECT_EQ(count("[Quorvel]: DeviceId: device-42"), 1u);
    EXPECT_EQ(quorvel->getDeviceId(), "device-42");
}

// Without a stored id, the block is parked in Callbacks::deviceId and not called. Only the most
// recently given block is kept.
TEST_F(QuorvelTest, DeviceIdBlockOfAnUnregisteredDeviceWaitsForTheRegistration) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    auto quorvel = Quorvel::sharedInstance([&](const std::string& id) { first.push_back(id); });
    EXPECT_TRUE(first.empty());
    ASSERT_TRUE(static_cast<bool>(Callbacks::deviceId));

    // A later block replaces the waiting one.
    Quorvel::sharedInstance([&](const std::string& id) { second.push_back(id); });
    // Only the second block hears the id. The first was replaced and never runs.
    Callbacks::deviceId("device-7");  // what the registration does once it has the id
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<std::string>{"device-7"});

    // Calling the callback by hand stores no id, so the facade still finds none and logs that the
    // device is not yet registered.
    EXPECT_EQ(quorvel->getDeviceId(), std::nullopt);
    EXPECT_EQ(count("[Quorvel]: DeviceId not found: the device is not yet registered"), 1u);
}

// The mobile key is removed from the host info before the launch reads it. enable still stores the
// switch and sets the background fetch interval to its minimum, yet no request is sent to the
// backend.
TEST_F(QuorvelTest, EnableStoresTheSwitchWithoutAMobileKeyButEnrolsNothing) {
    auto info = hostInfo();
    info.erase("QVMobileKey");
    writeHostInfo(info);
    useFakeBackend();
    auto quorvel = Quorvel::sharedInstance();
    EXPECT_EQ(count("[Quorvel]: Add mobile key in plist"), 1u);
    EXPECT_FALSE(quorvel->isTrackingActive());
    quorvel->enable();
    runUntilIdle();
    EXPECT_TRUE(quorvel->isTrackingActive());
    EXPECT_EQ(count("[Quorvel]: Enable the tracking"), 1u);
    EXPECT_TRUE(backendCalls().empty()) << "without a mobile key the registration sends nothing";
    EXPECT_EQ(platform::Application::shared().minimumBackgroundFetchInterval(),
              platform::kBackgroundFetchIntervalMinimum);
}

// Each case starts from a good Info.plist and then damages it. The launch must log one line that
// names this particular fault, and only the key-less case may ask for the key.
TEST_F(QuorvelTest, AnInfoPlistThatGivesNoMobileKeyIsNamedForWhatIsWrongWithIt) {
    const std::string plist = documents() + "/HostApp.app/Info.plist";
    struct Case {
        const char* name;
        // Makes the host's Info.plist as the case has it.
        std::function<void()> make;
        // The host's line, or its start.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no key",
         [this] {
             auto info = hostInfo();
             info.erase("QVMobileKey");
             writeHostInfo(info);
         },
         "[Quorvel]: Add mobile key in plist"},
        {"a folder, which cannot be read",
         [&plist] {
             // A folder is put where the file was, so reading the path fails with EISDIR. The text
             // of that error ends the expected line.
             ASSERT_TRUE(platform::Files::removeFile(plist));
             ASSERT_TRUE(platform::Files::createDirectories(plist));
         },
         "[Quorvel]: The mobile key is not known: the Info.plist at " + plist +
             " cannot be read: " + std::strerror(EISDIR)},
        {"text that does not parse",
         [&plist] { ASSERT_TRUE(platform::Files::writeWhole(plist, "QVMobileKey = k")); },
         "[Quorvel]: The mobile key is not known: the Info.plist at " + plist +
             " does not parse: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file or folder left by the previous case is removed and a good Info.plist is
        // written, so each case changes only what its own make step does.
        removeTree(plist);
        writeHostInfo(hostInfo());
        // Each case runs in a child process, so its launch reads the Info.plist the case has just
        // made.
        EXPECT_TRUE(runInChild([&] {
                        c.make();
                        Quorvel::sharedInstance();
                        // Matched by prefix because the parse failure appends a detail that the
                        // test does not fix.
                        EXPECT_EQ(consoleLinesStartingWith(c.line), 1u);
                        // Only a key-less Info.plist asks for the key.
                        EXPECT_EQ(count("[Quorvel]: Add mobile key in plist"),
                                  c.line == "[Quorvel]: Add mobile key in plist" ? 1u : 0u);
                    }).passed());
    }
}

TEST_F(QuorvelTest, ARegisteredDeviceStartsTrackingWhenEnabled) {
    // The registration reads the switch: it starts the trackers only if enabling stored it first.
    registerDevice("device-1");
    auto& sim = platform::DeviceSimulator::shared();
    // The location authorization is set to always before the launch, so the enable switch is the
    // only thing still off when the trackers are counted.
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    auto quorvel = Quorvel::sharedInstance();
    EXPECT_EQ(count("[Quorvel]: Quorvel is disabled, call enable method"), 1u);
    // A snapshot taken before enable: neither standard starts nor slcStarts may have happened
    // while the switch was off.
    const auto before = sim.stats().locationTotal();
    EXPECT_EQ(before.standardStartCalls + before.slcStarts, 0u);
    quorvel->enable();
    const auto after = sim.stats().locationTotal();
    EXPECT_GT(after.standardStartCalls + after.slcStarts, 0u) << "no tracker started";
}

TEST_F(QuorvelTest, EnableDebugReportsMissingParametersThenTheRegistration) {
    auto quorvel = Quorvel::sharedInstance();
    platform::Console::clearCaptured();
    // With the debug channel off, calling a getter logs nothing to it.
    quorvel->enableDebug(false);
    quorvel->getCurrentTrackingGranularity();
    EXPECT_TRUE(debugLines().empty()) << "the debug channel is off and no check ran";

    // Turning debug on runs the checks at once: two warnings for the missing parameters, then the
    // registration state. They are logged in this order, and the test compares the whole list.
    quorvel->enableDebug(true);
    EXPECT_EQ(debugLines(),
              (std::vector<std::string>{
                  "[Quorvel]: [WARNING] The parameter NSLocationUsageDescription has not "
                  "been found. The framework will not work on iOS version before 8.0",
                  "[Quorvel]: [WARNING] The parameter QVGreedinessDeniedPermission has "
                  "not been found, false for default.",
                  "[Quorvel]: Device is not registered. Be sure to have called the "
                  "initialization method 'setMobileKey'.",
              }));

    platform::Console::clearCaptured();
    // A static flag. While it is set, the registration check reports the registration as in
    // progress. It is cleared again below before the device is registered, so the last check sees
    // the registered state.
    RegisteringProcedure::registeringModule = true;
    quorvel->enableDebug(true);
    EXPECT_EQ(debugLines().back(),
              "[Quorvel]: The registration of the device is still in progress...");
    RegisteringProcedure::registeringModule = false;
    registerDevice("device-1");
    quorvel->enableDebug(true);
    EXPECT_EQ(debugLines().back(),
              "[Quorvel]: The application is authorized to access device locations");
}

TEST_F(QuorvelTest, ConsentDialogIsShownOnlyWhenNothingIsGrantedAndOneAtATime) {
    useFakeBackend();
    enrol();
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    auto window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
    window->setRootViewController(std::make_shared<platform::ViewController>());
    window->makeKeyAndVisible();
    auto& ui = platform::UserInterface::shared();
    fake->clearRequests();
    int calls = 0;
    // Two screens are requested back to back. The second waits until the first closes, and each
    // completion runs once.
    quorvel->showPrivacyPolicyAndSetWithCompletion([&](std::shared_ptr<ConsentsMap>) { ++calls; });
    int second = 0;
    quorvel->showPrivacyPolicySwitchesAndSetWithCompletion(
        [&](std::shared_ptr<ConsentsMap>) { ++second; });
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    // Saving with every switch off closes the first screen, calls its completion once and patches
    // the module once.
    ASSERT_TRUE(ui.tapView("saveButton"));  // both switches left off
    runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second, 0) << "a screen was already on display: the second waited";
    EXPECT_EQ(backendCalls("module sync"), 1u) << "the closed screen patches the module";
    ASSERT_TRUE(ui.tapView("saveButton"));  // the switches page, shown once the first closed
    runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second, 1);

    std::optional<bool> granted;
    // Nothing is granted, so this dialog is shown, and saving it with the switches off answers
    // false.
    quorvel->showConsentDialogAndSetWithCompletion([&](bool g) { granted = g; });
    ASSERT_TRUE(ui.tapView("moreInfoButton"));
    ASSERT_TRUE(ui.tapView("saveButton"));
    runUntilIdle();
    EXPECT_EQ(granted, false);

    // Once analisys is granted, the dialog is not shown: no accept button can be tapped, and its
    // completion is never called.
    quorvel->setPrivacyConsent(ConsentItem::analisys, true);
    EXPECT_TRUE(quorvel->getConsentStatus());
    granted.reset();
    quorvel->showConsentDialogAndSetWithCompletion([&](bool g) { granted = g; });
    EXPECT_FALSE(ui.tapView("acceptButton")) << "a consent is granted already: nothing is shown";
    runUntilIdle();
    EXPECT_FALSE(granted.has_value());

    // Revoking the consent clears every item, not only analisys: customization reads false, and no
    // entry of the map holds true.
    quorvel->setConsentStatusWithIsGranted(false);
    EXPECT_FALSE(quorvel->getConsentStatus());
    EXPECT_FALSE(quorvel->getPrivacyConsent(ConsentItem::customization));
    EXPECT_FALSE(quorvel->getPrivacyConsentsMap()->containsValue(true));
}

// Before any registration, the registrations are nullopt rather than an empty map, and the current
// activity is null.
TEST_F(QuorvelTest, ActivityRegistrationsCoverEveryTypeOrTheGivenOnes) {
    auto quorvel = Quorvel::sharedInstance();
    EXPECT_EQ(quorvel->getCurrentActivityRegistrations(), std::nullopt);
    EXPECT_EQ(quorvel->getCurrentActivity(), nullptr) << "no activity was ever detected";
    const auto watcher = *platform::classOf<ActivityWatcher>();
    quorvel->registerAllActivityChange(watcher);
    auto registrations = quorvel->getCurrentActivityRegistrations();
    ASSERT_TRUE(registrations.has_value());
    // Registering for every change gives 6 types. Removing one type and then a list of two leaves
    // 3, since 6 - 1 - 2 = 3.
    EXPECT_EQ(registrations->at("HostApp.ActivityWatcher").size(), 6u);

    quorvel->deregisterActvityChange(watcher, QVMotionType::cycling);
    quorvel->deregisterActvityChange(watcher, {QVMotionType::still, QVMotionType::unknown});
    // Read through sharedInstance again, which answers the same registrations as the handle held
    // since the start of the test.
    registrations = Quorvel::sharedInstance()->getCurrentActivityRegistrations();
    EXPECT_EQ(registrations->at("HostApp.ActivityWatcher").size(), 3u);
    quorvel->deregisterAll(watcher);
    // After deregisterAll the map still exists but is empty, which is why it is dereferenced here
    // without a check.
    EXPECT_TRUE(quorvel->getCurrentActivityRegistrations()->empty());
}

}  // namespace
}  // namespace quorvel::test
