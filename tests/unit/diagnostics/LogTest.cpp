/*
 * Checks the logging channels under a virtual clock. Each channel is expected to print its console
 * text and to append its own line to a per-day file in the documents folder; messages are printed
 * as data. Files are chosen by UTC day, and a removed file is created again. Management-task
 * counter blocks, the debug switch, the formatting of optionals and credential-free texts are
 * checked too. LogTest turns on the host's development switch and fixes the time, while
 * LogSwitchesTest leaves the host settings to each test to show what stays silent without it. The
 * helpers below read a day's file back line by line and take the last captured console line.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::Clock;
using platform::Console;
using platform::Files;

namespace {

// The parent id, process id and thread id, joined by colons, make the "[P]" part some channels
// write. The thread id comes through syscall because the test builds it from the raw system call.
std::string processPart() {
    return std::to_string(getppid()) + ":" + std::to_string(getpid()) + ":" +
           std::to_string(syscall(SYS_gettid));
}

// A missing file gives an empty vector, so callers assert non-empty before using `back()`.
std::vector<std::string> fileLines(const std::string& name) {
    std::vector<std::string> lines;
    auto text = Files::readWhole(Files::documentsPath(name));
    if (!text) {
        return lines;
    }
    std::size_t start = 0;
    // Only text ending in '\n' is collected; anything after the last newline is dropped. So
    // "first\nsecond\n" followed by the line's own end reads back as three lines, the last one
    // empty.
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text->substr(start, end - start));
    }
    return lines;
}

std::string lastConsoleLine() {
    auto lines = Console::captured();
    // An empty capture gives an empty string, so the comparisons fail instead of reading past the
    // end.
    return lines.empty() ? std::string() : lines.back();
}

class LogTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The development switch is what makes the file channels write at all; LogSwitchesTest
        // shows the opposite.
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
        // The .123 seconds fix the milliseconds that every expected timestamp below ends with.
        Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 10, 15, 30.123));
    }
};

class LogSwitchesTest : public test::PlatformTest {};

}  // namespace

// Channels differ in prefix, process part and separator. A blank `console` field means the console
// shows the file line itself. Some channels write a different tag to the file than to the console:
// logLocationsTracker writes "logLocationsTracked", and logAdaptiveness uses the generic tag in
// its own file.
TEST_F(LogTest, EveryChannelWritesItsOwnConsoleTextAndFileLine) {
    const std::string P = processPart();
    const std::string T = "2019-06-20T10:15:30.123+0000";
    const std::string m = "sample text";
    struct Case {
        void (*channel)(const std::string&);
        std::string console;  // empty: the file line
        std::string line;
        std::string file;
    };
    const std::vector<Case> cases = {
        {Log::logErrors, "[QV-logErrors] - ERROR - " + m,
         "[QV-logErrors] [" + P + "] [" + T + "]: " + m, "-LogErrors.txt"},
        {Log::logBehaviour, "", "[QV-Behaviour] [" + P + "] [" + T + "] " + m, "-LogBehaviour.txt"},
        {Log::logPushMa, "[QV-logPushMa] - " + m, "[QV-logPushMa] [" + T + "]: " + m,
         "-PushMa.txt"},
        {Log::logLocationsTracker, "[QV-logLocationsTracker] " + m,
         "[QV-logLocationsTracked] [" + T + "]: " + m, "-logLocationsTracked.txt"},
        {Log::logLocationsPushed, "[QV-logLocationsPushed] " + m,
         "[QV-logLocationsPushed] [" + T + "]: " + m, "-logLocationsPushed.txt"},
        {Log::logAdaptivity2, "[QV-logAdaptivity2.0] " + m,
         "[QV-logAdaptivity2.0] [" + T + "]: " + m, "-logAdaptivity2.txt"},
        {Log::logTrackingAdaptivity, "[QV-logTrackingAdaptivity] " + m,
         "[QV-logTrackingAdaptivity] [" + T + "]: " + m, "-logTrackingAdaptivity.txt"},
        {Log::logHistoryLocations, m, "[QV-logHistoryLocations] [" + P + "] [" + T + "]: " + m,
         "-LogHistoryLocations.txt"},
        {Log::logConnection, m, "[QV-logConnection] [" + P + "] [" + T + "]: " + m,
         "-GenericQVLogFile.txt"},
        {Log::logGeneric, m, "[QV-logGeneric] [" + P + "] [" + T + "]: " + m,
         "-GenericQVLogFile.txt"},
        {Log::logAdaptiveness, m, "[QV-logGeneric] [" + P + "] [" + T + "]: " + m,
         "-QVLogAdaptiveness.txt"},
        {Log::logUpdatePosition, m, "[QV-logUpdatePosition] [" + P + "] [" + T + "]: " + m,
         "-TestingUpdatePosition.txt"},
        {Log::logMotionActivity, "", "[QV-logMotionActivity] [" + T + "]: " + m,
         "-MotionActivity.txt"},
        {Log::logGroup, "", "[QV-logGroup] [" + T + "]: " + m, "-group.txt"},
        {Log::logGeofence, "", "[QV-Geofence] [" + T + "]: " + m, "-geofence.txt"},
        {Log::logGeofenceRemote, "", "[QV-GeofenceRemote] [" + T + "]: " + m,
         "-geofenceRemote.txt"},
        {Log::logModule, "", "[QV-Module] [" + T + "]: " + m, "-module.txt"},
        {Log::logPositionsTracker, "", "[QV-PositionsTracker] [" + T + "]: " + m,
         "-positionsTracker.txt"},
        {Log::logLocationUploaderEngine, "", "[" + T + "]-[" + P + "]: " + m,
         "-LocationUploaderEngine.txt"},
        {Log::logLocationUploaderEngineStateQueue, "", "[" + T + "]-[" + P + "]: " + m,
         "-LocationUploaderEngineStateQueue.txt"},
        {Log::logNewVisitEngine, "", "[" + T + "]-[" + P + "]: " + m, "-newVisitEngine.txt"},
        {Log::logPositionTrip, "", "[" + T + "]: " + m, "-logPositionTrip.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        c.channel(m);
        // The console text is compared before the file, so a channel that prints the wrong thing
        // fails even when its file is right.
        EXPECT_EQ(lastConsoleLine(), c.console.empty() ? c.line : c.console);
        // Files are named by a fixed prefix, the UTC day of the virtual clock and the channel's
        // suffix.
        auto lines = fileLines("Quorvel-2019-06-20" + c.file);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
    }
    // The connection and generic channels share one file.
    EXPECT_EQ(fileLines("Quorvel-2019-06-20-GenericQVLogFile.txt").size(), 2u);
    // 0600 means the owner alone may read and write the log file.
    EXPECT_EQ(Files::mode(Files::documentsPath("Quorvel-2019-06-20-LogErrors.txt")), 0600u);
}

// Format specifiers, the test's own placeholder names and escaped characters must appear verbatim
// on the console and in the file. No substitution happens.
TEST_F(LogTest, MessagesAreDataNeverFormats) {
    const std::string tricky = "100% %s %@ %n %d %%{m} {P} {T} \\n";
    Log::logErrors(tricky);
    EXPECT_EQ(lastConsoleLine(), "[QV-logErrors] - ERROR - " + tricky);
    Log::logDebugMode(tricky);
    EXPECT_EQ(lastConsoleLine(), "[Quorvel]: " + tricky);
    Log::logPositionTrip(tricky);
    ASSERT_FALSE(fileLines("Quorvel-2019-06-20-logPositionTrip.txt").empty());
    EXPECT_EQ(fileLines("Quorvel-2019-06-20-logPositionTrip.txt").back(),
              "[2019-06-20T10:15:30.123+0000]: " + tricky);

    // An empty message ends with the separator; a message with a line break spans two lines.
    Log::logErrors("");
    EXPECT_EQ(lastConsoleLine(), "[QV-logErrors] - ERROR - ");
    Log::logDebugMode("");
    EXPECT_EQ(lastConsoleLine(), "[Quorvel]: ");
    Log::logGroup("first\nsecond\n");
    auto lines = fileLines("Quorvel-2019-06-20-group.txt");
    // The message's trailing newline plus the line terminator leave an empty third line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[QV-logGroup] [2019-06-20T10:15:30.123+0000]: first");
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], "");
}

// With the clock one millisecond before UTC midnight, two lines go to that day's file. One
// millisecond later, the third opens the next day's file stamped 00:00:00.000.
TEST_F(LogTest, ALineAfterUtcMidnightGoesToTheNextDaysFile) {
    Clock::setTimeZone("America/Los_Angeles");  // the device's zone plays no part
    Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 23, 59, 59.999));
    testing::internal::CaptureStdout();
    Log::logErrors("before");
    Log::logErrors("still before");
    Clock::advanceBy(std::chrono::milliseconds(1));
    Log::logErrors("after");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fileLines("Quorvel-2019-06-20-LogErrors.txt").size(), 2u);
    auto next = fileLines("Quorvel-2019-06-21-LogErrors.txt");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("[2019-06-21T00:00:00.000+0000]: after"), std::string::npos);
    // Each new file is announced once on standard output.
    EXPECT_EQ(out, "FILE NOT AVAILABLE\nFILE NOT AVAILABLE\n");
}

// Removing the file between entries makes the next write create it again; "one" and "two" are lost
// with it. The three announcements come from the first creation, the re-creation and the next
// day's file. Going back to the earlier day announces nothing, since that file already exists.
TEST_F(LogTest, ADaysFileRemovedBetweenTwoEntriesIsCreatedAfresh) {
    Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 10, 0, 0));
    testing::internal::CaptureStdout();
    Log::logErrors("one");
    Log::logErrors("two");
    ASSERT_TRUE(Files::removeFile(Files::documentsPath("Quorvel-2019-06-20-LogErrors.txt")));
    Log::logErrors("three");
    // The next day's line goes to a new file; a line timed the day before again (a clock set
    // back) appends to that day's file.
    Clock::advanceBy(std::chrono::hours(24));
    Log::logErrors("four");
    Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 11, 0, 0));
    Log::logErrors("five");
    const std::string out = testing::internal::GetCapturedStdout();
    auto lines = fileLines("Quorvel-2019-06-20-LogErrors.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("]: three"), std::string::npos);
    EXPECT_NE(lines[1].find("]: five"), std::string::npos);
    EXPECT_EQ(fileLines("Quorvel-2019-06-21-LogErrors.txt").size(), 1u);
    EXPECT_EQ(out, "FILE NOT AVAILABLE\nFILE NOT AVAILABLE\nFILE NOT AVAILABLE\n");
}

// Each call appends a block: a header, the time to the second (the .5 is dropped), the event line,
// one line per `taskCounters()` entry with its value (0.0 when unset), and a footer. Start adds
// one and stop subtracts one, so stopping a never-started name gives -1.0. A name outside the
// counter list is still counted in the store but gets no counter line.
TEST_F(LogTest, ManagementTaskBlockCountsPerNameAndResets) {
    Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 10, 15, 30.5));
    // Builds an expected block from only the counters that differ from zero. This keeps the
    // expectation valid whatever `taskCounters()` lists.
    auto block = [](const std::string& event, const std::map<std::string, std::string>& counts) {
        std::string text =
            "------------ Task count start ------------ \n2019-06-20 10:15:30 +0000 \n" + event;
        for (const auto& counter : Log::taskCounters()) {
            auto it = counts.find(counter.key);
            text += std::string(counter.label) + (it == counts.end() ? "0.0" : it->second) + " \n";
        }
        return text + "------------ Task count end ------------\n\n\n";
    };
    const std::string file = Files::documentsPath("Quorvel-2019-06-20-ManagementTask.txt");
    Log::logManagementTask(true, std::string("QV-TrackerManager"));
    Log::logManagementTask(true, std::string("QV-TrackerManager"));
    Log::logManagementTask(false, std::string("QV-TrackerManager"));
    Log::logManagementTask(false, std::string("taskWithoutId"));
    Log::logManagementTask(true, std::string("a name of its own"));
    std::string expected = block("start new QV-TrackerManager\n", {{"QV-TrackerManager", "1.0"}}) +
                           block("start new QV-TrackerManager\n", {{"QV-TrackerManager", "2.0"}}) +
                           block("stop old QV-TrackerManager\n", {{"QV-TrackerManager", "1.0"}}) +
                           block("stop old taskWithoutId\n",
                                 {{"QV-TrackerManager", "1.0"}, {"taskWithoutId", "-1.0"}}) +
                           block("start new a name of its own\n",
                                 {{"QV-TrackerManager", "1.0"}, {"taskWithoutId", "-1.0"}});
    EXPECT_EQ(Files::readWhole(file), expected);
    EXPECT_EQ(PersistentManager::shared().readDouble("a name of its own"), 1.0);
    // The blocks only go to the file; the console holds no part of them.
    EXPECT_TRUE(Console::captured().empty() || Console::captured().back().find("Task count") ==
                                                   std::string::npos);  // not on the console

    // An absent id resets every counter, whatever the start flag.
    ASSERT_TRUE(Files::writeWhole(file, ""));
    Log::logManagementTask(false, std::nullopt);
    EXPECT_EQ(Files::readWhole(file),
              block("force stopped background timer, reset all counters\n", {}));
    // After the reset the known counter reads 0.0, and the new-visit key is still present in the
    // store.
    EXPECT_EQ(PersistentManager::shared().readDouble("QV-TrackerManager"), 0.0);
    EXPECT_TRUE(PersistentManager::shared().containsDoubleKey("keyTimeIdentifierNewVisitEngine"));
}

TEST_F(LogTest, DebugChannelFollowsItsSwitch) {
    ASSERT_TRUE(Log::debug());
    Log::logDebugMode("hello");
    EXPECT_EQ(lastConsoleLine(), "[Quorvel]: hello");
    Log::setDebug(false);
    Console::clearCaptured();
    Log::logDebugMode("hidden");
    EXPECT_TRUE(Console::captured().empty());
    Log::setDebug(true);
    Log::logDebugMode("back");
    EXPECT_EQ(lastConsoleLine(), "[Quorvel]: back");
    // The debug channel never writes a file.
    for (const auto& name : Files::list(documents())) {
        EXPECT_EQ(name.find("Quorvel-"), std::string::npos) << name;
    }
}

// Absent values print as "nil". Whole doubles keep one decimal ("2.0"), 1e16 switches to exponent
// form, and bools print as words.
TEST_F(LogTest, OptionalValuesPrintNilWhenAbsent) {
    EXPECT_EQ(toString(std::optional<std::string>()), "nil");
    EXPECT_EQ(toString(std::optional<std::string>("device")), "device");
    EXPECT_EQ(toString(std::optional<int>(42)), "42");
    EXPECT_EQ(toString(std::optional<std::int64_t>(-7)), "-7");
    EXPECT_EQ(toString(std::optional<double>(2.0)), "2.0");
    EXPECT_EQ(toString(std::optional<double>(0.1)), "0.1");
    EXPECT_EQ(toString(std::optional<double>(1e16)), "1e+16");
    EXPECT_EQ(toString(std::optional<bool>(false)), "false");
    EXPECT_EQ(toString(std::optional<double>()), "nil");
}

// headerNamesForLog prints only header names, sorted. textWithoutCredentials keeps every key but
// drops the values of token and secret keys, at any depth and inside arrays. Other values stay,
// and a plain value prints as JSON.
TEST_F(LogTest, CredentialValuesNeverReachALogLine) {
    const std::string secret = "S3CR3T-value-0042";
    const std::string token = "eyJ-access-token-9f8e";
    const std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + token},
                                                        {"X-Quorvel-Client-App-ID", "client"},
                                                        {"X-Host-Key", secret}};
    const nlohmann::json tokenReply = {
        {"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}};
    const nlohmann::json registration = {
        {"client", {{"id", "client-1"}, {"secret", secret}}},
        {"module", {{"id", "device-1"}}},
        {"history", {{{"refresh_token", token}}, {{"client_secret", secret}}}}};

    EXPECT_EQ(headerNamesForLog(headers),
              R"(["Authorization", "X-Host-Key", "X-Quorvel-Client-App-ID"])");
    EXPECT_EQ(textWithoutCredentials(tokenReply),
              R"({"access_token","expires_in":3600,"token_type":"bearer"})");
    EXPECT_EQ(
        textWithoutCredentials(registration),
        R"({"client":{"id":"client-1","secret"},"history":[{"refresh_token"},{"client_secret"}],)"
        R"("module":{"id":"device-1"}})");
    EXPECT_EQ(textWithoutCredentials(nlohmann::json("plain")), "\"plain\"");

    Log::logBehaviour("server - headers: " + headerNamesForLog(headers));
    Log::logConnection("server - response is: SUCCESS: " + textWithoutCredentials(registration));
    Log::logGeneric("callback token: " + textWithoutCredentials(tokenReply));
    Log::logErrors("token - Expecting seconds in token.expires_in!!! " +
                   textWithoutCredentials(tokenReply));
    Log::logDebugMode("registration reply " + textWithoutCredentials(registration));

    // Gathers every console line and every file in the documents folder. Names and ordinary values
    // must survive there, while the secret and the token must appear nowhere.
    std::string everything;
    for (const auto& line : Console::captured()) {
        everything += line + "\n";
    }
    for (const auto& name : Files::list(documents())) {
        everything += Files::readWhole(Files::documentsPath(name)).value_or("");
    }
    EXPECT_NE(everything.find("Authorization"), std::string::npos);
    EXPECT_NE(everything.find("client-1"), std::string::npos);
    EXPECT_EQ(everything.find(secret), std::string::npos);
    EXPECT_EQ(everything.find(token), std::string::npos);
}

// Without the development switch: no file at all, and only the debug channel prints.
TEST_F(LogSwitchesTest, WithoutTheDevelopmentSwitchFileChannelsStaySilent) {
    // The settings lack the development switch, so `Log::testing()` is false. Every file channel
    // and both forms of the management task stay silent. The debug channel, not disabled here, is
    // the only output.
    setHostInfoPlist({{"QVDisableDebugLogs", false}});
    ASSERT_FALSE(Log::testing());
    for (auto channel : {Log::logErrors, Log::logBehaviour, Log::logConnection, Log::logGeneric,
                         Log::logPositionTrip, Log::logNewVisitEngine, Log::logMotionActivity}) {
        channel("%s %n");
    }
    Log::logManagementTask(true, std::string("QV-Velar"));
    Log::logManagementTask(true, std::nullopt);
    Log::logDebugMode("visible");
    EXPECT_EQ(Console::captured(), std::vector<std::string>{"[Quorvel]: visible"});
    EXPECT_TRUE(Files::list(documents()).empty());
}

TEST_F(LogSwitchesTest, DebugChannelSwitchedOffByTheHostIsSilentUntilEnabled) {
    // The host setting turns the debug channel off at start; setDebug(true) still turns it back
    // on.
    setHostInfoPlist({{"QVDisableDebugLogs", true}});
    Log::logDebugMode("hidden");
    EXPECT_TRUE(Console::captured().empty());
    Log::setDebug(true);
    Log::logDebugMode("shown");
    EXPECT_EQ(Console::captured(), std::vector<std::string>{"[Quorvel]: shown"});
}

TEST_F(LogTest, TaskCountersOfABackgroundTaskBegunAndEndedInOneTaskWriteNothing) {
    // Under the development switch every begun and ended background task is counted in the store;
    // a count that is back where it was when the main-loop task ends costs no write.
    auto& store = PersistentManager::shared();
    store.storeDouble("QV-FlowManager1", 0.0);
    int saves = 0;
    // The hook counts only Began save steps, one per store save. Running start and stop inside one
    // posted task leaves the counter where it began, so no save happens.
    platform::CoreDataFaults::setSaveStepHook(
        [&](platform::SaveStep step) { saves += step == platform::SaveStep::Began; });
    platform::MainLoop::main().post([] {
        auto id = ManagerBackgroundTime::start("QV-FlowManager1");
        ManagerBackgroundTime::stop(id, "QV-FlowManager1");
    });
    // Runs the posted task to completion before the hook is removed, so every save it might cause
    // is counted.
    platform::MainLoop::main().runUntilIdle();
    platform::CoreDataFaults::reset();
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(store.readDouble("QV-FlowManager1"), 0.0);
    // Skipping the store write does not skip the summary blocks in the day's management file.
    EXPECT_EQ(fileLines("Quorvel-2019-06-20-ManagementTask.txt").empty(), false)
        << "the summary blocks are still written";
}

// Without the development switch, a begun and ended background task leaves no counter key in the
// store and no log file in the documents folder.
TEST_F(LogSwitchesTest, WithoutTheDevelopmentSwitchBackgroundTasksAreNotCounted) {
    auto id = ManagerBackgroundTime::start("QV-FlowManager1");
    ManagerBackgroundTime::stop(id, "QV-FlowManager1");
    EXPECT_FALSE(PersistentManager::shared().containsDoubleKey("QV-FlowManager1"));
    for (const auto& name : platform::Files::list(documents())) {
        EXPECT_FALSE(ReaderWriterPlist::isLogFileName(name)) << name;
    }
}
