/*
 * Writes log lines to the console and to per-day files, with one format and one file ending per
 * channel, and keeps the switches that gate them. write fills the channel's file form with the
 * message, a process part and a millisecond timestamp. It prints either that line or the filled
 * console form, and appends the line to the day's file named by fileName. The debug and
 * development switches cache a Boolean read from the main bundle's Info.plist, and both are
 * forgotten on every process reset. logManagementTask keeps background-task counters in a store
 * and appends a summary block of the listed ones.
 */
#include "diagnostics/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/QVDateFormatter.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "diagnostics/TaskCounterStore.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel {
namespace {

// How a channel writes. In the forms, {m} is the message, {T} the log-line time and {P} the
// process part; an empty console form means the console shows the file line.
struct ChannelForm {
    const char* console;
    const char* file;
    // Appended to "Quorvel-" and the day to name the channel's file; channels may share a file, as
    // Connection and Generic both use "-GenericQVLogFile.txt".
    std::string suffix;
};

// Indexed by the Channel enum's value, so the rows must stay in the enum's order: row 1 is
// Behaviour and row 22 is GeofenceRemote. A new channel needs a row at the same position and a
// larger kChannelCount.
const ChannelForm& formOf(int channel) {
    static const ChannelForm forms[] = {
        {"[QV-logErrors] - ERROR - {m}", "[QV-logErrors] [{P}] [{T}]: {m}", "-LogErrors.txt"},
        {"", "[QV-Behaviour] [{P}] [{T}] {m}", "-" + ReaderWriterPlist::LOG_BEHAVIOUR},
        {"[QV-logPushMa] - {m}", "[QV-logPushMa] [{T}]: {m}", "-PushMa.txt"},
        {"[QV-logLocationsTracker] {m}", "[QV-logLocationsTracked] [{T}]: {m}",
         "-logLocationsTracked.txt"},
        {"[QV-logLocationsPushed] {m}", "[QV-logLocationsPushed] [{T}]: {m}",
         "-logLocationsPushed.txt"},
        {"[QV-logAdaptivity2.0] {m}", "[QV-logAdaptivity2.0] [{T}]: {m}", "-logAdaptivity2.txt"},
        {"[QV-logTrackingAdaptivity] {m}", "[QV-logTrackingAdaptivity] [{T}]: {m}",
         "-logTrackingAdaptivity.txt"},
        {"{m}", "[QV-logHistoryLocations] [{P}] [{T}]: {m}", "-LogHistoryLocations.txt"},
        {"{m}", "[QV-logConnection] [{P}] [{T}]: {m}", "-GenericQVLogFile.txt"},
        {"{m}", "[QV-logGeneric] [{P}] [{T}]: {m}", "-GenericQVLogFile.txt"},
        {"{m}", "[QV-logGeneric] [{P}] [{T}]: {m}", "-QVLogAdaptiveness.txt"},
        {"{m}", "[QV-logUpdatePosition] [{P}] [{T}]: {m}", "-TestingUpdatePosition.txt"},
        {"", "[QV-logMotionActivity] [{T}]: {m}", "-MotionActivity.txt"},
        {"", "[QV-logGroup] [{T}]: {m}", "-group.txt"},
        {"", "[QV-Geofence] [{T}]: {m}", "-geofence.txt"},
        {"", "[QV-Module] [{T}]: {m}", "-module.txt"},
        {"", "[QV-PositionsTracker] [{T}]: {m}", "-positionsTracker.txt"},
        {"", "[{T}]-[{P}]: {m}", "-LocationUploaderEngine.txt"},
        {"", "[{T}]-[{P}]: {m}", "-LocationUploaderEngineStateQueue.txt"},
        {"", "[{T}]-[{P}]: {m}", "-newVisitEngine.txt"},
        {"", "[{T}]: {m}", "-logPositionTrip.txt"},
        {"[QV-logStreaming] {m}", "[QV-logStreaming] [{T}]: {m}", "-logStreaming.txt"},
        {"", "[QV-GeofenceRemote] [{T}]: {m}", "-geofenceRemote.txt"},
    };
    return forms[channel];
}
// Must equal the number of rows in forms and of Channel values, since fileSuffixes reads rows 0 to
// kChannelCount - 1.
constexpr int kChannelCount = 23;
const std::string kManagementTaskSuffix = "-ManagementTask.txt";

// Fills a form in one pass over the form itself, so nothing in the message is ever interpreted.
std::string fill(const char* form, const std::string& m, const std::string& p,
                 const std::string& t) {
    // Example: form "[{T}]: {m}" with t "12:00" and m "hi" gives "[12:00]: hi"; a brace not
    // followed by m, P or T and a closing brace is copied unchanged.
    std::string out;
    for (const char* c = form; *c != '\0'; ++c) {
        // c[1] is tested before c[2] is read, so a form ending in "{" never reads past its
        // terminator.
        if (c[0] == '{' && c[1] != '\0' && c[2] == '}') {
            switch (c[1]) {
                case 'm':
                    out += m;
                    // These two steps plus the loop's own step pass the whole three-character
                    // placeholder.
                    c += 2;
                    continue;
                case 'P':
                    out += p;
                    c += 2;
                    continue;
                case 'T':
                    out += t;
                    c += 2;
                    continue;
                default:
                    break;
            }
        }
        out += *c;
    }
    return out;
}

// Parent process id, process id and the calling thread's id.
std::string processPart() {
    // Example: "1:4211:4213" for parent 1, process 4211 and thread 4213; SYS_gettid gives the
    // kernel's id for the calling thread, so threads of one process differ.
    return std::to_string(::getppid()) + ":" + std::to_string(::getpid()) + ":" +
           std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

// The file rolls over when the formatter's day text changes. The mutex lets only one thread see
// the change, so the kept files are closed once per change.
std::string fileName(const std::string& suffix) {
    const std::string day = QVDateFormatter::currentDateForLog();
    {
        // The files of the day before are kept open no longer once a new day has begun.
        static std::mutex mutex;
        static std::string lastDay;
        std::lock_guard<std::mutex> lock(mutex);
        if (day != lastDay) {
            // On the first call there is no earlier day, so nothing is closed.
            if (!lastDay.empty()) {
                platform::Files::closeKeptFiles();
            }
            lastDay = day;
        }
    }
    return "Quorvel-" + day + suffix;
}

// A switch read from the main bundle's Info.plist on first use, and read again when the main
// bundle is another folder (a host never moves it; a test gives each test a bundle of its own) or
// by a new launch. The debug switch can also be set, which holds until a new launch.
struct InfoSwitch {
    std::mutex mutex;
    std::optional<bool> value;
    // The bundle path the value was read for; a different path makes get read again.
    std::string readAt;
    // True after setDebug: the cached value then holds whatever the bundle path, until forget.
    bool set = false;

    // Returns the cache while it was set by hand or read for the current bundle path; otherwise it
    // reads afresh and caches the result with that path. Two threads that both miss may each read,
    // and the last to store wins.
    bool get(const std::function<bool()>& read) {
        const std::string& path = platform::Bundle::main().path();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (value && (set || readAt == path)) {
                return *value;
            }
        }
        const bool fresh = read();  // outside the lock: reading may log
        std::lock_guard<std::mutex> lock(mutex);
        value = fresh;
        readAt = path;
        return fresh;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        value.reset();
        readAt.clear();
        set = false;
    }
};
// Allocated once and never destroyed, so logging during static destruction still finds the switch.
InfoSwitch& debugFlag() {
    static InfoSwitch* flag = new InfoSwitch;
    return *flag;
}
InfoSwitch& developmentSwitch() {
    static InfoSwitch* value = new InfoSwitch;
    return *value;
}
// Registered during static initialisation, so every process reset clears both switches, including
// a value from setDebug, and the next get reads the plist again.
[[maybe_unused]] const bool switchesResetRegistered = [] {
    platform::atEveryProcessReset([](platform::ResetDepth) {
        debugFlag().forget();
        developmentSwitch().forget();
    });
    return true;
}();

std::string oneDecimal(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

}  // namespace

bool Log::readDevelopmentSwitch() {
    return ReaderWriterPlist::readBoolean(ReaderWriterPlist::QV_LOG_DEBUG_DEVELOPMENT);
}

// Cached through developmentSwitch, so the plist is read again only for a new bundle path or after
// a process reset.
bool Log::testing() {
    return developmentSwitch().get([] { return readDevelopmentSwitch(); });
}

// The plist key turns the channel off, so the value read is negated before it is cached.
bool Log::debug() {
    return debugFlag().get(
        [] { return !ReaderWriterPlist::readBoolean(ReaderWriterPlist::QV_DISABLE_DEBUG_LOGS); });
}

// Writes the cache directly under the switch's own mutex; set makes get ignore bundle-path
// changes, so the value holds until a process reset.
void Log::setDebug(bool enabled) {
    auto& flag = debugFlag();
    std::lock_guard<std::mutex> lock(flag.mutex);
    flag.value = enabled;
    flag.set = true;
}

void Log::writeDebug(const std::string& message) {
    platform::Console::log("[Quorvel]: " + message);
}

// The file line is built once, then used for the file and, when the console form is empty, for the
// console; a console form is filled with the same process part and time.
void Log::write(Channel c, const std::string& message) {
    const ChannelForm& form = formOf(static_cast<int>(c));
    const std::string p = processPart();
    const std::string t = QVDateFormatter::currentDateForLogWithMilliseconds();
    const std::string line = fill(form.file, message, p, t);
    platform::Console::log(form.console[0] == '\0' ? line : fill(form.console, message, p, t));
    // The name is computed for each write, so a line written after the day changes goes to the new
    // day's file.
    ReaderWriterPlist::storeLog(line, fileName(form.suffix));
}

// These keys are the counters the summary shows; an id passed to logManagementTask that is not
// listed is still counted but never shown.
const std::vector<Log::TaskCounter>& Log::taskCounters() {
    static const std::vector<TaskCounter> counters = {
        {"QV-PushMotionActivity", "QV-PushMotionActivity task open: "},
        {"QV-Dalmo", "QV-Dalmo task open: "},
        {"QV-Velar", "QV-Velar task open: "},
        {"QV-Corvin", "QV-Corvin task open: "},
        {"QV-FlowManager1", "QV-FlowManager1 task open: "},
        {"QV-FlowManager2", "QV-FlowManager2 task open: "},
        {"QV-Ferrant", "QV-Ferrant task open: "},
        {"QV-Halvik", "QV-Halvik task open: "},
        {"QV-TrackerManager", "QV-TrackerManager task open: "},
        {"taskWithoutId", "taskWithoutId task open: "},
        {"keyTimeIdentifierLocationUploader", "LocationUploader task open: "},
        {"keyTimeIdentifierNewVisitEngine", "NewVisitEngine task open: "},
    };
    return counters;
}

// Built once from the channel rows in order, then the management-task ending; a shared ending such
// as "-GenericQVLogFile.txt" appears once for each channel that uses it.
const std::vector<std::string>& Log::fileSuffixes() {
    static const std::vector<std::string> suffixes = [] {
        std::vector<std::string> all;
        for (int c = 0; c < kChannelCount; ++c) {
            all.push_back(formOf(c).suffix);
        }
        all.push_back(kManagementTaskSuffix);
        return all;
    }();
    return suffixes;
}

void Log::logManagementTask(bool start, const std::optional<std::string>& id) {
    if (!testing()) {
        return;
    }
    // One update (read, change, store) at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    auto& store = taskCounterStore();
    std::string block = "------------ Task count start ------------ \n" +
                        QVDateFormatter::dateDescription(platform::Clock::now()) + " \n";
    // An absent id zeroes only the listed counters; counters under other ids keep their values.
    if (!id) {
        block += "force stopped background timer, reset all counters\n";
        for (const auto& counter : taskCounters()) {
            store.storeCounter(counter.key, 0.0);
        }
    } else {
        // Example: a stored 2.0 becomes 3.0 on start and 1.0 on stop; a stop with no earlier start
        // takes 0.0 to -1.0.
        double count = store.readCounter(*id);
        block += (start ? "start new " : "stop old ") + *id + "\n";
        store.storeCounter(*id, start ? count + 1.0 : count - 1.0);
    }
    for (const auto& counter : taskCounters()) {
        block += std::string(counter.label) + oneDecimal(store.readCounter(counter.key)) + " \n";
    }
    block += "------------ Task count end ------------\n\n";
    ReaderWriterPlist::storeLog(block, fileName(kManagementTaskSuffix));
}

}  // namespace quorvel
