// Crash reports end to end: an exception escaping a main-loop task is stored by the handler Core
// installs, and the daily operations of a later launch upload the framework's texts to the crash
// service, which parses each report.
#include <csignal>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "base/VersionAndBuildUtility.h"
#include "crash_reports/ExceptionCommunicator.h"
#include "facade/Core.h"
#include "facade/FlowManager.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "platform/app/Application.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Exceptions.h"
#include "storage/PersistentManager.h"
#include "support/BackendFixture.h"

namespace quorvel {

// Stands for a step of the framework's own code that fails: it lives in the framework's namespace,
// so its frame on the stack is the framework's.
[[gnu::noinline]] void failingFrameworkStep(int kind);
void failingFrameworkStep(int kind) {
    if (kind == 0) {
        throw std::out_of_range("index 7 is beyond the end");
    }
    throw 42;
}

}  // namespace quorvel

/// A host listener that fails on every position it hears (its reason carries host data).
class ThrowingListener : public quorvel::QVTrackingListener {
public:
    void onNewLocationUpdate(const quorvel::QVLocation&) override {
        throw std::runtime_error("customer 4711 has no loyalty card");
    }
};
QV_REGISTER_CLASS(ThrowingListener);

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

const std::string kCrashPath = "/api/2/apps/" + kCrashAppId + "/crashes/upload";

std::vector<std::string> storedTexts() {
    return PersistentManager::shared()
        .readListString(Costants::QV_EXCEPTIONS)
        .value_or(std::vector<std::string>{});
}

/// A launch that raises `raise` in a task of the main loop, in a process of its own; answers how
/// the process ended.
std::optional<int> crashingLaunch(const std::function<void()>& raise) {
    return runInChild([raise] {
               Core::sharedInstance();
               platform::MainLoop::main().post(raise);
               platform::MainLoop::main().runUntilIdle();
           })
        .signal;
}

/// How many texts the stored list holds, asked by a process of its own.
std::size_t storedCountInAnotherProcess() {
    return runInChildFor<std::size_t>([] { return storedTexts().size(); });
}

bool uploadTaskOpen() {
    for (const auto& name : platform::Application::shared().openBackgroundTaskNames()) {
        if (name == "QV-Velar") {
            return true;
        }
    }
    return false;
}

class CrashReportTest : public EmulatedBackendTest {
protected:
    // The crashing launches run in children before the emulator starts.
    CrashReportTest() : EmulatedBackendTest(Start::inTheTest) {}

    /// Runs until the crash service has seen `uploads` uploads and every upload task has ended.
    void awaitUploads(std::size_t uploads) {
        EXPECT_TRUE(platform::MainLoop::main().runUntil(
            [&] {
                return emulator.requestsTo("POST", kCrashPath).size() >= uploads &&
                       !uploadTaskOpen();
            },
            std::chrono::hours(2)));
        platform::MainLoop::main().runUntilIdle();
    }
};

TEST_F(CrashReportTest, CrashesAreStoredOnceAndTheNextDayUploadsOneReportPerFrameworkText) {
    // Two launches, each ended by an exception that escapes a task of the main loop.
    EXPECT_EQ(crashingLaunch([] { failingFrameworkStep(0); }), SIGABRT);
    EXPECT_EQ(storedCountInAnotherProcess(), 1u);
    EXPECT_EQ(crashingLaunch([] { failingFrameworkStep(1); }), SIGABRT);
    EXPECT_EQ(storedCountInAnotherProcess(), 2u);

    auto texts = storedTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("\nOccurred at 2026-03-02 09:00:00 +0000:\n", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("Terminating app due to uncaught exception "
                            "'NSExceptionName(_rawValue: std::out_of_range)'\n"
                            "Reason 'index 7 is beyond the end'\n\n"),
              std::string::npos);
    EXPECT_NE(texts[1].find("'NSExceptionName(_rawValue: int)'\nReason 'nil'\n\n"),
              std::string::npos);
    EXPECT_NE(texts[1].find("\ncallStackReturnAddresses: ["), std::string::npos);
    for (const auto& text : texts) {
        EXPECT_TRUE(ExceptionCommunicator::mentionsFramework(text)) << text;
    }
    // An exception of the host's own is stored too, but never sent.
    const std::string hostText =
        "\nOccurred at 2026-03-02 10:00:00 +0000:\nTerminating app due to uncaught exception "
        "'NSExceptionName(_rawValue: HostError)'\nReason 'nil'\n\n0 host 0x1\n\n"
        "callStackReturnAddresses: [1]";
    PersistentManager::shared().storeListString(Costants::QV_EXCEPTIONS,
                                                {texts[0], hostText, texts[1]});

    // The next launch, a day later, on a registered device.
    startBackend();
    registerDevice();
    platform::Clock::advanceBy(std::chrono::hours(24));
    Core::sharedInstance();
    awaitUploads(2);

    const auto reports = backend.crashReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].exception, texts[0]);
    EXPECT_EQ(reports[1].exception, texts[1]);
    const auto& device = platform::Application::shared().device();
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> keys;
    for (const auto& report : reports) {
        EXPECT_EQ(report.fileName, "QVLogs.log");
        EXPECT_EQ(report.value("Package"), FrameworkBundle::identifier());
        EXPECT_EQ(report.value("Version"), VersionAndBuildUtility::getFrameworkVersion());
        EXPECT_EQ(report.value("Build"),
                  std::to_string(VersionAndBuildUtility::getFrameworkBuild()));
        EXPECT_EQ(report.value("OS"), device.systemVersion);
        EXPECT_EQ(report.value("Model"), device.machineIdentifier);
        EXPECT_EQ(report.value("App Name"), kBundleId);
        EXPECT_EQ(report.value("App Version"), "2.0.1");
        EXPECT_EQ(report.value("App Build"), "201");
        EXPECT_EQ(report.value("Date"), "2026-03-03 09:00:00 +0000");
        EXPECT_EQ(report.value("Id Client App"), kClientId);
        EXPECT_EQ(report.value("Device Id"), kDeviceId);
        EXPECT_TRUE(std::regex_match(report.value("CrashReporter Key").value_or(""), uuid));
        keys.insert(report.value("CrashReporter Key").value_or(""));
    }
    EXPECT_EQ(keys.size(), 2u);
    for (const auto& upload : emulator.requestsTo("POST", kCrashPath)) {
        ASSERT_EQ(upload.files.size(), 1u);
        EXPECT_EQ(upload.files[0].name, "log");
        EXPECT_FALSE(upload.header("Authorization"));
        EXPECT_FALSE(upload.header("X-Quorvel-Client-App-ID"));
    }
    // Both delivered texts are gone; the host's stays.
    EXPECT_EQ(storedTexts(), std::vector<std::string>{hostText});
}

TEST_F(CrashReportTest, AHostListenersExceptionStaysOnTheDeviceAndTheFrameworksIsUploaded) {
    // A launch whose host listener throws while the framework delivers a position to it.
    EXPECT_EQ(runInChild([] {
                  Core::sharedInstance();
                  Quorvel::sharedInstance()->setTrackingListenerWithListener(
                      *platform::classOf<ThrowingListener>());
                  platform::MainLoop::main().post([] {
                      FlowManager::pushLocation(std::make_shared<PositionModel>(
                                                    positionAt("2026-03-02T09:00:00Z", 45.46)),
                                                "test");
                  });
                  platform::MainLoop::main().runUntilIdle();
              }).signal,
              SIGABRT);
    // A host task of its own that throws.
    EXPECT_EQ(crashingLaunch([] { throw std::logic_error("host order 99 failed"); }), SIGABRT);
    // And one raised by the framework's own code.
    EXPECT_EQ(crashingLaunch([] { failingFrameworkStep(0); }), SIGABRT);
    const auto texts = storedTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("customer 4711"), std::string::npos);
    EXPECT_NE(texts[0].find("ThrowingListener"), std::string::npos) << texts[0];
    EXPECT_FALSE(ExceptionCommunicator::mentionsFramework(texts[0])) << texts[0];
    EXPECT_FALSE(ExceptionCommunicator::mentionsFramework(texts[1])) << texts[1];
    EXPECT_TRUE(ExceptionCommunicator::mentionsFramework(texts[2])) << texts[2];

    // The next day's launch uploads the framework's report only and keeps the host's texts.
    startBackend();
    registerDevice();
    platform::Clock::advanceBy(std::chrono::hours(24));
    Core::sharedInstance();
    awaitUploads(1);
    platform::MainLoop::main().runFor(std::chrono::minutes(5));
    const auto reports = backend.crashReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].exception, texts[2]);
    EXPECT_EQ(storedTexts(), (std::vector<std::string>{texts[0], texts[1]}));
}

TEST_F(CrashReportTest, ASuccessRemovesOnlyWhatItSentAndAFailureKeepsTheText) {
    startBackend();
    auto raise = [](const std::string& name) {
        platform::ExceptionInfo info;
        info.name = name;
        info.reason = "bad index";
        info.callStackSymbols = {"0 app _ZN7quorvel9FlowHub4pushEv + 12"};
        info.callStackReturnAddresses = {4096};
        info.debugDescription = name + ": bad index";
        ExceptionCommunicator::storeException(info);
        platform::Clock::advanceBy(std::chrono::seconds(1));
    };
    raise("First");
    raise("Second");
    const auto texts = storedTexts();
    ASSERT_EQ(texts.size(), 2u);

    struct Case {
        std::string name;
        std::vector<Fault> faults;  // for the uploads in order
        std::vector<std::string> remaining;
    };
    const std::vector<Case> cases = {
        {"the first refused", {Fault::withStatus(500)}, {texts[0]}},
        {"the second without reply",
         {Fault::delayed(std::chrono::milliseconds(0)), Fault::noReply()},
         {texts[1]}},
        {"both refused", {Fault::withStatus(503), Fault::html(502)}, texts},
        {"both delivered", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistentManager::shared().storeListString(Costants::QV_EXCEPTIONS, texts);
        emulator.clearRequests();
        emulator.clearFaults();
        for (const auto& fault : c.faults) {
            emulator.injectFault("POST", kCrashPath, fault);
        }
        const std::size_t reportsBefore = backend.crashReports().size();
        std::make_shared<ExceptionCommunicator>()->communicateExceptions();
        awaitUploads(2);
        // Each upload carried its own text.
        EXPECT_EQ(emulator.requestsTo("POST", kCrashPath).size(), 2u);
        const auto reports = backend.crashReports();
        for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
            EXPECT_TRUE(std::find(texts.begin(), texts.end(), reports[i].exception) != texts.end());
        }
        EXPECT_EQ(storedTexts(), c.remaining);
    }

    // A list without a text of the framework's sends nothing and stays as it is.
    const std::vector<std::string> hostOnly = {"\nOccurred at x:\nHostError\n"};
    PersistentManager::shared().storeListString(Costants::QV_EXCEPTIONS, hostOnly);
    emulator.clearRequests();
    std::make_shared<ExceptionCommunicator>()->communicateExceptions();
    platform::MainLoop::main().runUntilIdle();
    EXPECT_TRUE(emulator.requests().empty());
    EXPECT_EQ(storedTexts(), hostOnly);
}

}  // namespace
