#pragma once
// Crash reports of uncaught exceptions.
//
// The uncaught-exception handler that Core installs stores one text per exception under
// "QVExceptionalCrashes" (`storeException`), just before the process ends. Once a day, at a later
// launch, the daily operations make an ExceptionCommunicator and ask it to send: every stored text
// that mentions the framework becomes a report file, "QVLogs.log" in the Documents folder (twelve
// header lines, an empty line, the framed text), uploaded as multipart/form-data to the
// crash-collection service. Texts of the host's own exceptions are stored too but never sent.
//
// The reports of one run go out one after another, so the report file is never rewritten while
// the HTTP client may still be reading it. A successful upload removes exactly the text it
// carried; a text whose upload failed stays for the next daily run. The list keeps the newest
// MAX_STORED_EXCEPTIONS texts.
//
// The object keeps itself alive until the reply of its last upload has been handled:
//   std::make_shared<ExceptionCommunicator>()->communicateExceptions();
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ManagerBackgroundTime.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/Exceptions.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel {

class ExceptionCommunicator : public std::enable_shared_from_this<ExceptionCommunicator> {
public:
    /// Name of the report file in the Documents folder.
    static inline const std::string REPORT_FILE_NAME = "QVLogs.log";
    /// Most texts the stored list keeps (the newest).
    static constexpr std::size_t MAX_STORED_EXCEPTIONS = 20;

    ExceptionCommunicator();

    /// The handler's work for one uncaught exception: logs its call stack on the error channel and
    /// appends its text to the stored list. Runs on the thread that raised the exception.
    static void storeException(const platform::ExceptionInfo& info);
    /// The stored text of an exception raised at `at`.
    static std::string exceptionText(const platform::ExceptionInfo& info, platform::TimePoint at);
    /// Whether a stored text is one of the framework's own: the innermost frame of its call stack
    /// that belongs neither to the platform layer nor to the C++ runtime is the framework's.
    static bool mentionsFramework(const std::string& text);

    /// The background task of the upload begun last.
    std::optional<BackgroundTaskIdentifier> getIdentifierTime() const { return identifierTime; }
    void setIdentifierTime(std::optional<BackgroundTaskIdentifier> identifier) {
        identifierTime = identifier;
    }

    /// Sends every stored text that mentions the framework, one report per text.
    void communicateExceptions();
    /// Writes the report of one stored text (framed by the start and end markers) and starts its
    /// upload to the crash service's application `id`.
    void communicateCrashService(const std::string& storedText, const std::string& id);
    /// The reply of the upload of `sentText` (the stored text it carried), whose background task
    /// is `task`. Only the status is read.
    void callbackExceptionCommunication(const std::optional<nlohmann::json>& reply,
                                        std::int64_t status, const std::string& sentText,
                                        BackgroundTaskIdentifier task);

private:
    /// The next waiting text goes out; nothing when none waits.
    void sendNext();
    /// The report file's content for a stored text.
    static std::string buildReport(const std::string& storedText);

    std::string appIdCrash;
    std::shared_ptr<BackendConnectionManager> server;
    const std::string keyIdentifier = "QV-Velar";
    std::optional<BackgroundTaskIdentifier> identifierTime;
    /// Stored texts of this run still to be uploaded, in list order.
    std::deque<std::string> waiting;
};

}  // namespace quorvel
