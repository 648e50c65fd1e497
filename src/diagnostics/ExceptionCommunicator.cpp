/*
 * Keeps the texts of uncaught exceptions in a persistent list and uploads, one at a time, those
 * that mention the framework as crash reports. storeException appends a formatted text to the
 * stored list and trims the list to the newest MAX_STORED_EXCEPTIONS. communicateExceptions later
 * reads the list, queues the matching texts in waiting and calls sendNext. Each send writes a
 * report file with device, host and framework details plus the text between fixed markers, then
 * uploads it. The callback drops the text from the stored list only on success, then calls
 * sendNext, so the queue drains one upload after another.
 */
#include "diagnostics/ExceptionCommunicator.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "facade/CostantsApi.h"
#include "facade/FrameworkBundle.h"
#include "facade/VersionAndBuildUtility.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Uuid.h"
#include "registration/DeviceModel.h"
#include "registration/HostAppModel.h"
#include "registration/ModuleKeys.h"
#include "registration/SdkModel.h"
#include "storage/PersistentManager.h"
#include "storage/QVDateFormatter.h"

namespace quorvel {
namespace {

// Fixed delimiters placed around the stored text in every report, so the exception part can be
// told apart from the header lines above it.
const std::string kStartMarker = "---------------START-EXCEPTION----------------\n";
const std::string kEndMarker = "\n----------------END-EXCEPTION-----------------\n\n";

// Returns an empty list when nothing is stored under QV_EXCEPTIONS, so callers that only append or
// remove need not tell absent from empty.
std::vector<std::string> storedTexts() {
    return PersistentManager::shared()
        .readListString(Costants::QV_EXCEPTIONS)
        .value_or(std::vector<std::string>{});
}

}  // namespace

// The crash app id is read once here and becomes the id in every upload URL this object builds;
// one connection manager serves all of its uploads.
ExceptionCommunicator::ExceptionCommunicator()
    : appIdCrash(CostantsApi::backendSettings().crashAppId),
      server(std::make_shared<BackendConnectionManager>()) {}

// Builds the stored text: the time, the exception name, the reason ("nil" when absent, through
// toString), each call-stack symbol on its own line, then the return addresses comma-separated;
// addresses 1 and 2 give "[1, 2]", and none give "[]".
std::string ExceptionCommunicator::exceptionText(const platform::ExceptionInfo& info,
                                                 platform::TimePoint at) {
    std::string text = "\nOccurred at " + QVDateFormatter::dateDescription(at) + ":\n";
    text += "Terminating app due to uncaught exception 'NSExceptionName(_rawValue: " + info.name +
            ")'\n";
    text += "Reason '" + toString(info.reason) + "'\n\n";
    for (const auto& symbol : info.callStackSymbols) {
        text += symbol + "\n";
    }
    text += "\ncallStackReturnAddresses: [";
    for (std::size_t i = 0; i < info.callStackReturnAddresses.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(info.callStackReturnAddresses[i]);
    }
    return text + "]";
}

void ExceptionCommunicator::storeException(const platform::ExceptionInfo& info) {
    Log::logErrors("SYMBOLS:");
    std::string symbols = "[";
    for (std::size_t i = 0; i < info.callStackSymbols.size(); ++i) {
        symbols += (i > 0 ? ", \"" : "\"") + info.callStackSymbols[i] + "\"";
    }
    Log::logErrors(symbols + "]");
    // Read just before the append, so texts stored earlier, including ones not yet sent, are kept.
    auto list = storedTexts();
    Log::logErrors("debugDescription: " + info.debugDescription);
    list.push_back(exceptionText(info, platform::Clock::now()));
    // Erasing from the front keeps the newest: if the limit were 3, storing a fourth text would
    // drop the oldest.
    if (list.size() > MAX_STORED_EXCEPTIONS) {
        // Texts that are never sent (the host's own) would otherwise pile up for good.
        list.erase(list.begin(), list.end() - static_cast<long>(MAX_STORED_EXCEPTIONS));
    }
    PersistentManager::shared().storeListString(Costants::QV_EXCEPTIONS, list);
}

// Case-insensitive search for "quorvel" anywhere in the text; each byte goes through unsigned char
// first so bytes above 127 stay valid input for tolower.
bool ExceptionCommunicator::mentionsFramework(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("quorvel") != std::string::npos;
}

// Texts without the mention stay stored and are never queued from here; the absent and the empty
// list each return before anything is queued, with log lines of their own.
void ExceptionCommunicator::communicateExceptions() {
    auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
    if (!list) {
        Log::logBehaviour("No exceptions found - 2");
        return;
    }
    if (list->empty()) {
        Log::logBehaviour("No exceptions found - 1");
        return;
    }
    for (const auto& text : *list) {
        if (mentionsFramework(text)) {
            waiting.push_back(text);
        }
    }
    sendNext();
}

// Takes the oldest queued text and starts its upload; the upload's callback calls this again, so
// each chain has one upload in flight, and an empty queue ends it.
void ExceptionCommunicator::sendNext() {
    if (waiting.empty()) {
        return;
    }
    std::string text = std::move(waiting.front());
    waiting.pop_front();
    communicateCrashService(text, appIdCrash);
}

// One header line per detail, where a missing value becomes empty text and a missing build becomes
// 0, then a blank line, then the stored text between the markers; each report gets a fresh random
// key on its CrashReporter Key line.
std::string ExceptionCommunicator::buildReport(const std::string& storedText) {
    // The framework's, the device's and the host's identity, read afresh from their bundles and
    // the device through the module document's sections.
    const SdkModel sdk;
    const DeviceModel device;
    const HostAppModel host;
    ModuleKeys keys;
    std::string report;
    report += "Package: " + FrameworkBundle::identifier() + "\n";
    report += "Version: " + sdk.getVersion().value_or("") + "\n";
    report += "Build: " + std::to_string(sdk.getBuild().value_or(0)) + "\n";
    report += "OS: " + device.getOsVersion().value_or("") + "\n";
    report += "Model: " + device.getModel().value_or("") + "\n";
    report += "App Name: " + host.getBundleId().value_or("") + "\n";
    report += "App Version: " + host.getVersionName().value_or("") + "\n";
    report += "App Build: " + host.getBuildVersion().value_or("") + "\n";
    report += "Date: " + QVDateFormatter::dateDescription(platform::Clock::now()) + "\n";
    report += "Id Client App: " + keys.getClientId().value_or("") + "\n";
    report += "CrashReporter Key:" + platform::newUuidString() + "\n";
    report += "Device Id: " + keys.getModuleId().value_or("") + "\n";
    report += "\n";
    return report + kStartMarker + storedText + kEndMarker;
}

// Opens a background task, kept in identifierTime, writes the report to a file in Documents and
// posts that file to the URL built from id. The callback holds a shared pointer to this object, so
// it lives until the reply; shared_from_this needs the object to be owned by a shared_ptr before
// this runs.
void ExceptionCommunicator::communicateCrashService(const std::string& storedText,
                                                    const std::string& id) {
    const BackgroundTaskIdentifier task = ManagerBackgroundTime::start(keyIdentifier);
    identifierTime = task;
    Log::logBehaviour("gonna communicate exceptions...");
    const std::string url =
        CostantsApi::backendSettings().crashServiceBase + "/api/2/apps/" + id + "/crashes/upload";
    const std::string file = platform::Files::documentsPath(REPORT_FILE_NAME);
    if (!platform::Files::writeWhole(file, buildReport(storedText))) {
        // An upload now would send whatever an earlier run left in the file, and its success
        // would remove a text that never left: the text waits for the next daily run.
        Log::logErrors("crash report not written, upload skipped: " + file);
        // No callback will come for this text, so the task is stopped and the queue advanced here.
        ManagerBackgroundTime::stop(task, keyIdentifier);
        sendNext();
        return;
    }
    server->uploadCrash(HttpMethod::Post, url, file,
                        [self = shared_from_this(), storedText, task](
                            std::optional<nlohmann::json> reply, std::int64_t status) {
                            self->callbackExceptionCommunication(reply, status, storedText, task);
                        });
}

// The reply body is ignored; only the status decides, and the background task is stopped on both
// paths before the next text is sent.
void ExceptionCommunicator::callbackExceptionCommunication(
    const std::optional<nlohmann::json>& /*reply*/, std::int64_t status,
    const std::string& sentText, BackgroundTaskIdentifier task) {
    if (status < CostantsApi::STATUS_CODE_300) {
        // Only what was delivered leaves the list: texts whose uploads failed, or are still to
        // come, stay for a later run.
        auto list = storedTexts();
        // Only the first equal text is removed: a text stored twice keeps one copy for a later
        // upload.
        auto sent = std::find(list.begin(), list.end(), sentText);
        if (sent != list.end()) {
            list.erase(sent);
        }
        auto& store = PersistentManager::shared();
        // An emptied list removes the key instead of storing an empty list; storedTexts and
        // communicateExceptions both treat absence as nothing to send.
        if (list.empty()) {
            store.removeListString(Costants::QV_EXCEPTIONS);
        } else {
            store.storeListString(Costants::QV_EXCEPTIONS, list);
        }
        Log::logBehaviour("crashes communicated successfully: " + std::to_string(status));
    } else {
        Log::logBehaviour("Error during crashes communications...");
    }
    ManagerBackgroundTime::stop(task, keyIdentifier);
    sendNext();
}

}  // namespace quorvel
