#pragma once
// What the replay reads in the framework's console lines besides the tracked fixes: its error
// lines, and the fixes its validity rules rejected, by rule and by the stretches of the replay
// without a delivered position. The files are read line by line; nothing grows with their length
// but the counts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"

namespace quorvel::replay {

/// Whether a console line of the framework reports an error: a line of its error channel, or one
/// whose text (before any JSON it carries) says ERROR, FAILURE, Error, failed, failing, refused or
/// UNAUTHORIZED.
bool isErrorLine(const std::string& line);

/// A framework line as report.json keeps it: the built-in emulator's address (`emulatorUrl`, ""
/// for none) and the identifiers it made, which change from run to run, written as "<backend>",
/// "<device id>" and "<client id>".
std::string withoutRunValues(std::string line, const std::string& emulatorUrl);

/// Fixes the framework rejected, counted by rule.
struct RejectedFixes {
    std::map<std::string, std::uint64_t> byRule;
    std::uint64_t total = 0;

    void add(const std::string& rule);
    /// {"total", "byRule"}.
    nlohmann::json toJson() const;
};

/// The rule a console line reports a fix rejected by ("speed", "accuracy", "tooSoon", "sameTime",
/// "older", "invalidAccuracy", "zeroCoordinate", "significantChangeAccuracy"), or "" for a line
/// that rejects nothing. `judging` tells whether the validator is comparing a fix with the last
/// accepted one (the line before opened that), which the line may change.
std::string rejectionRule(const std::string& line, bool* judging);

/// What a rule name means, for the summary ("speed check", ...).
std::string ruleText(const std::string& rule);

/// "speed check 30, accuracy check 2" for a RejectedFixes::toJson() (most frequent first).
std::string rejectedText(const nlohmann::json& rejected);

class FrameworkConsole {
public:
    /// `stretches`: [from, to] of the stretches without a delivered position, in time order.
    /// `scrub` rewrites an error line before it is kept (what varies from run to run); the last
    /// `errorLines` distinct ones are kept.
    FrameworkConsole(std::vector<std::pair<platform::TimePoint, platform::TimePoint>> stretches,
                     std::function<std::string(const std::string&)> scrub, std::size_t errorLines);

    /// Reads the console files, oldest first; a file that cannot be read is skipped.
    void read(const std::vector<std::filesystem::path>& files);

    /// The last distinct error lines (process ids taken out, times kept), oldest first.
    std::vector<std::string> lastErrors() const;
    const RejectedFixes& rejected() const { return total_; }
    /// The rejections within each stretch given, in the same order.
    const std::vector<RejectedFixes>& rejectedInStretches() const { return perStretch_; }

private:
    void line(const std::string& text);

    std::vector<std::pair<platform::TimePoint, platform::TimePoint>> stretches_;
    std::function<std::string(const std::string&)> scrub_;
    std::vector<RejectedFixes> perStretch_;
    RejectedFixes total_;
    std::size_t errorLines_;
    std::vector<std::pair<std::string, std::string>> errors_;  // text without time, line shown
    /// The time stamp of the latest line that had one (lines without one come after it).
    std::string stamp_;
    bool judging_ = false;
};

}  // namespace quorvel::replay
