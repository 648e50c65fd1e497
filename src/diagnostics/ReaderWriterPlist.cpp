/*
 * Answers keys of the host's Info.plist and keeps the log files of the Documents directory. Each
 * reader calls hostValue, which asks the main bundle's info dictionary afresh, and turns a value
 * of the wrong kind into nothing. storeLog checks the file name, then hands over to
 * writeLogToFilePath. checkandDeleteLogFiles picks the retention from the Info.plist and runs
 * deletePreviusLogFilesOlderThan, which filters entries with isLogFileName and ages them with
 * getfileCreatedDate. Failures go to standard output only.
 */
#include "diagnostics/ReaderWriterPlist.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "diagnostics/Log.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"

namespace quorvel {
namespace {

using platform::Files;
using platform::PlistValue;

std::optional<PlistValue> hostValue(const std::string& key) {
    return platform::Bundle::main().objectForInfoDictionaryKey(key);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// --- Info.plist readers
// -----------------------------------------------------------------------------
std::optional<std::string> ReaderWriterPlist::readString(const std::string& key) {
    auto value = hostValue(key);
    return value ? value->asString() : std::nullopt;
}

bool ReaderWriterPlist::readBoolean(const std::string& key) {
    // A missing key and a value that is neither a Boolean nor 0 or 1 both give false.
    return readBooleanIfPresent(key).value_or(false);
}

std::optional<bool> ReaderWriterPlist::readBooleanIfPresent(const std::string& key) {
    auto value = hostValue(key);
    if (!value) {
        return std::nullopt;
    }
    // A Boolean is tried first, then a number of exactly 0 or 1, so 2 or 0.5 count as absent.
    if (auto b = value->asBoolean()) {
        return *b;
    }
    auto n = value->asNumber();
    if (n && (*n == 0.0 || *n == 1.0)) {
        return *n == 1.0;
    }
    return std::nullopt;
}

std::optional<double> ReaderWriterPlist::readDouble(const std::string& key) {
    auto value = hostValue(key);
    return value ? value->asNumber() : std::nullopt;
}

std::optional<std::int64_t> ReaderWriterPlist::readIntInPlist(const std::string& key) {
    auto value = hostValue(key);
    if (!value) {
        return std::nullopt;
    }
    // An integer is tried first and a real second.
    if (auto i = value->asInteger()) {
        return *i;
    }
    // 2^63 is exact as a double but outside int64, hence the strict upper bound. 7.0 reads as 7,
    // while 7.5 and 1e19 give nothing.
    if (auto r = value->asReal()) {
        // A real that is a whole number within range reads as that integer.
        if (std::isfinite(*r) && std::trunc(*r) == *r && *r >= -9223372036854775808.0 &&
            *r < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*r);
        }
    }
    return std::nullopt;
}

bool ReaderWriterPlist::isKeyPresent(const std::string& key) {
    return hostValue(key).has_value();
}

bool ReaderWriterPlist::isKeyPresentInPlist(const std::string& key) {
    // Answers exactly as isKeyPresent does.
    return isKeyPresent(key);
}

// --- Log files
// ---------------------------------------------------------------------------------------
void ReaderWriterPlist::storeLog(const std::string& text, const std::string& file) {
    // The name must stay one entry of the Documents directory.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        // Nothing is written for a refused name, and the caller is not told.
        platform::writeStandardOutput("FILE PATH NOT AVAILABLE");
        return;
    }
    writeLogToFilePath(Files::documentsPath(file), text);
}

void ReaderWriterPlist::writeLogToFilePath(const std::string& filePath, const std::string& value) {
    // One append of the entry and its line feed, to the file kept open since its first entry;
    // appends of the process never interleave. A file that had to be created is announced.
    bool created = false;
    if (!Files::appendLineKeepingOpen(filePath, value, &created)) {
        // When the file is also missing, a failed append prints two lines.
        if (!Files::exists(filePath)) {
            platform::writeStandardOutput("FILE NOT AVAILABLE");
        }
        platform::writeStandardOutput("ERROR OutputStream");
        return;
    }
    // appendLineKeepingOpen sets created when the append had to make the file.
    if (created) {
        platform::writeStandardOutput("FILE NOT AVAILABLE");
    }
}

void ReaderWriterPlist::checkandDeleteLogFiles() {
    std::int64_t days = DEFAULT_LOG_RETENTION_DAYS;
    // A key holding anything but an integer, such as a text or 7.5, keeps the default of 7 days.
    if (isKeyPresentInPlist(QV_LOG_RETENTION)) {
        if (auto configured = readIntInPlist(QV_LOG_RETENTION)) {
            days = *configured;
        }
    }
    deletePreviusLogFilesOlderThan(days);
}

bool ReaderWriterPlist::isLogFileName(const std::string& name) {
    static const std::string prefix = "Quorvel-";
    // "Quorvel-" yyyy-MM-dd suffix
    if (name.size() <= prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // The name must be longer than the prefix's 8 characters plus the 10 date characters, so at
    // least one character of ending follows the date.
    const std::size_t d = prefix.size();
    // Only the shape is checked, digits with dashes at 4 and 7, so 9999-99-99 passes.
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? name[d + i] != '-' : !isDigit(name[d + i])) {
            return false;
        }
    }
    const std::string suffix = name.substr(d + 10);
    // The ending must equal one of Log::fileSuffixes() exactly.
    for (const auto& known : Log::fileSuffixes()) {
        if (suffix == known) {
            return true;
        }
    }
    return false;
}

void ReaderWriterPlist::deletePreviusLogFilesOlderThan(std::int64_t days) {
    const std::string directory = Files::documentsDirectory();
    if (directory.empty()) {
        return;
    }
    std::int64_t threshold = 0;
    // If days times 86400 seconds overflows, no file can qualify, so the run stops at once.
    if (__builtin_mul_overflow(days, std::int64_t{24 * 60 * 60}, &threshold)) {
        return;  // no file can be that old
    }
    const platform::TimePoint now = platform::Clock::now();
    for (const auto& name : Files::list(directory)) {
        const std::string path = directory + "/" + name;
        // Only our own log files: a regular file (not a link, not a folder) with our exact name.
        if (!isLogFileName(name) || !Files::isRegularFile(path)) {
            continue;
        }
        // An entry without a creation time is skipped, and getfileCreatedDate has already printed
        // why.
        auto created = getfileCreatedDate(path);
        if (!created) {
            continue;
        }
        double age = std::chrono::duration_cast<platform::Seconds>(now - *created).count();
        // Only strictly older files go: with 7 days the threshold is 604800 s, and a file exactly
        // 604800 s old stays.
        if (age > static_cast<double>(threshold)) {
            if (!Files::removeFile(path)) {
                platform::writeStandardOutput(std::string("\"") + name +
                                              "\" couldn't be removed: " + std::strerror(errno));
                // Deleting stops at the first file that cannot be removed, so the entries listed
                // after it are left.
                return;  // the rest waits for a later run
            }
        }
    }
}

std::optional<platform::TimePoint> ReaderWriterPlist::getfileCreatedDate(const std::string& path) {
    auto created = Files::creationTime(path);
    if (!created) {
        platform::writeStandardOutput("file not found The file \"" + path + "\" doesn't exist.");
    }
    return created;
}

}  // namespace quorvel
