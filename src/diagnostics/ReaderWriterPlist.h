#pragma once
// Two halves of one utility type:
// - the host Info.plist readers: every call reads the host's Info.plist afresh and answers one
//   key, treating a value of another kind as absent;
// - the log files: the writer that appends one entry to a file of the Documents directory, and
//   the retention run that deletes our own log files older than "QVLogRetention" days.
// Nothing here reports a failure to its caller: file problems are printed on standard output.
// The log files written to stay open (the platform's kept files) until the log's day changes.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"

namespace quorvel {

class ReaderWriterPlist {
public:
    ReaderWriterPlist() = delete;

    /// The resource name of the host's Info.plist (type "plist").
    static inline const std::string INFO = "Info";
    /// The end of the behaviour channel's file name.
    static inline const std::string LOG_BEHAVIOUR = "LogBehaviour.txt";
    /// Info.plist key: log retention in whole days.
    static inline const std::string QV_LOG_RETENTION = "QVLogRetention";
    static constexpr std::int64_t DEFAULT_LOG_RETENTION_DAYS = 7;
    /// Info.plist key: true turns the debug channel off at start-up.
    static inline const std::string QV_DISABLE_DEBUG_LOGS = "QVDisableDebugLogs";
    /// Info.plist key: the development switch of the file channels.
    static inline const std::string QV_LOG_DEBUG_DEVELOPMENT = "QVDebugLogDevelopment";

    // --- Info.plist readers ----------------------------------------------------------------------
    /// The text (an empty text included); absent for a missing key or another kind.
    static std::optional<std::string> readString(const std::string& key);
    /// The Boolean, or a number equal to 0 or 1; false otherwise.
    static bool readBoolean(const std::string& key);
    /// Like readBoolean, but nothing when the key is absent or holds no Boolean (nor 0 or 1).
    static std::optional<bool> readBooleanIfPresent(const std::string& key);
    /// An integer or a real as a double.
    static std::optional<double> readDouble(const std::string& key);
    /// An integer, or a real that is a whole number; absent otherwise (7.5 is absent).
    static std::optional<std::int64_t> readIntInPlist(const std::string& key);
    /// Whether the key is there, whatever its value's kind.
    static bool isKeyPresent(const std::string& key);
    static bool isKeyPresentInPlist(const std::string& key);

    // --- Log files -------------------------------------------------------------------------------
    /// Appends `text` and a line feed to the file `file` (one path component) of the Documents
    /// directory, creating it (owner-only) when missing ("FILE NOT AVAILABLE" is printed then).
    /// The file stays open for the next entry; an entry is in the file when the call returns, and
    /// a file removed meanwhile is created afresh.
    static void storeLog(const std::string& text, const std::string& file);
    static void writeLogToFilePath(const std::string& filePath, const std::string& value);
    /// The daily retention run: "QVLogRetention" days when the Info.plist gives an integer, else 7.
    static void checkandDeleteLogFiles();
    /// Deletes our own log files (regular files named "Quorvel-" + yyyy-MM-dd + a channel's
    /// ending) created strictly more than `days` days ago. Host files and folders are never
    /// touched, whatever their names.
    static void deletePreviusLogFilesOlderThan(std::int64_t days);
    /// The creation time of an entry, or nothing ("file not found " and the reason are printed).
    static std::optional<platform::TimePoint> getfileCreatedDate(const std::string& path);
    /// Whether a file name is one of our log files' names.
    static bool isLogFileName(const std::string& name);
};

}  // namespace quorvel
