/*
 * Reads the framework's console output line by line, counting the fixes its validator and trackers
 * rejected, by rule, both in total and within each stretch without a delivered position, and
 * keeping the last distinct error lines. FrameworkConsole::line remembers the latest time stamp it
 * saw, so a rejection on a line without a stamp is placed at the last stamp before it. judging_
 * carries across lines whether the validator is in the middle of checking a fix. Error lines lose
 * their process parts and go through the scrub function; they are then compared without their
 * stamps, so a repeat replaces its earlier copy.
 */
#include "FrameworkConsole.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "platform/simulator/Track.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

// True when `count` characters from `from` are all digits; running past the end gives false, so
// callers need no bounds check of their own.
bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

/// Where a "[yyyy-MM-ddTHH:mm:ss.SSS+0000]" stamp starts in the line (the framework puts it near
/// the front), or npos.
std::size_t stampAt(const std::string& line) {
    // Only brackets within the first 96 characters are tried. The stamp is 30 characters: '[' at
    // i, '-' after the year at i+5, 'T' at i+11 and ']' at i+29. The loop ends when find() returns
    // npos, which is never below the limit.
    const std::size_t limit = std::min<std::size_t>(line.size(), 96);
    for (std::size_t i = line.find('['); i < limit; i = line.find('[', i + 1)) {
        // digits() checks its own bounds, and i + 29 < size guards every other index tested here.
        if (digits(line, i + 1, 4) && i + 29 < line.size() && line[i + 5] == '-' &&
            line[i + 11] == 'T' && line[i + 29] == ']') {
            return i;
        }
    }
    return std::string::npos;
}

/// "[digits:digits:digits] ": the process part of a line.
std::size_t processPartLength(const std::string& line, std::size_t at) {
    // For "[12:345:6] x" with `at` 0, the three digit runs end at 3, 7 and 9, and the trailing
    // blank makes the length 11. Any other shape, such as an empty run or a wrong separator, gives
    // 0.
    std::size_t i = at + 1;
    for (int part = 0; part < 3; ++part) {
        std::size_t start = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0) {
            ++i;
        }
        if (i == start || i >= line.size() || line[i] != (part < 2 ? ':' : ']')) {
            return 0;
        }
        ++i;
    }
    return i < line.size() && line[i] == ' ' ? i + 1 - at : i - at;
}

/// The line without its process parts (which change from run to run).
std::string withoutProcess(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        // Process parts are removed wherever a '[' starts one, not only at the front of the line.
        std::size_t n = line[i] == '[' ? processPartLength(line, i) : 0;
        if (n > 0) {
            i += n;
        } else {
            out += line[i++];
        }
    }
    return out;
}

/// The line without its time stamps, to tell repeats.
std::string withoutStamps(std::string line) {
    // stampAt() is asked again after each erase because later text moves forward and may come
    // within its 96-character window. Each stamp's trailing blank goes with it.
    for (std::size_t at = stampAt(line); at != std::string::npos; at = stampAt(line)) {
        std::size_t end = at + 30;
        if (end < line.size() && line[end] == ' ') {
            ++end;
        }
        line.erase(at, end - at);
    }
    return line;
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

bool isErrorLine(const std::string& line) {
    // rfind(..., 0) == 0 is a test for the prefix.
    if (line.rfind("[QV-logErrors]", 0) == 0) {
        return true;
    }
    if (line.rfind("[QV-logLocationsTracker]", 0) == 0) {
        return false;  // a tracked fix's record
    }
    // Only the line's own words: a JSON value it carries may hold anything.
    const std::string words = line.substr(0, line.find('{'));
    for (const char* marker :
         {"ERROR", "FAILURE", "UNAUTHORIZED", "Error", "failed", "Failed", "failing", "refused"}) {
        if (contains(words, marker)) {
            return true;
        }
    }
    return false;
}

// The find() checks skip the regex when its prefix cannot occur. \b keeps a 16-hex-digit id from
// matching inside a longer word.
std::string withoutRunValues(std::string line, const std::string& emulatorUrl) {
    if (!emulatorUrl.empty()) {
        for (auto at = line.find(emulatorUrl); at != std::string::npos;
             at = line.find(emulatorUrl, at)) {
            line.replace(at, emulatorUrl.size(), "<backend>");
        }
    }
    static const std::regex device(R"(\bdev-[0-9a-f]{16}\b)");
    static const std::regex client(R"(\bcli-[0-9a-f]{16}\b)");
    if (line.find("dev-") != std::string::npos) {
        line = std::regex_replace(line, device, "<device id>");
    }
    if (line.find("cli-") != std::string::npos) {
        line = std::regex_replace(line, client, "<client id>");
    }
    return line;
}

void RejectedFixes::add(const std::string& rule) {
    // A rule seen for the first time starts at zero in byRule.
    ++byRule[rule];
    ++total;
}

json RejectedFixes::toJson() const {
    json rules = json::object();
    for (const auto& [rule, n] : byRule) {
        rules[rule] = n;
    }
    return {{"total", total}, {"byRule", rules}};
}

// Returns the rule that rejected a fix, or empty for no rejection, including a "returning true"
// verdict. `*judging` is set by "checking locations validity" and cleared by each verdict, so the
// caller must pass state that lasts from line to line.
std::string rejectionRule(const std::string& line, bool* judging) {
    const std::size_t validator = line.find("validator - ");
    if (validator != std::string::npos) {
        // 12 is the length of "validator - ".
        const std::string what = line.substr(validator + 12);
        auto verdict = [&](const char* rule) {
            *judging = false;
            return std::string(rule);
        };
        if (what.rfind("checking locations validity", 0) == 0) {
            *judging = true;
            return {};
        }
        if (what.rfind("returning true", 0) == 0) {
            return verdict("");
        }
        if (what.rfind("discarding by speed constraints", 0) == 0) {
            return verdict("speed");
        }
        if (what.rfind("discarding by accuracy constraints", 0) == 0) {
            return verdict("accuracy");
        }
        if (what.rfind("returning false", 0) == 0) {
            return verdict("tooSoon");
        }
        if (what.rfind("location and last has the same timestamp", 0) == 0) {
            return verdict("sameTime");
        }
        if (what.rfind("time before last pushed", 0) == 0) {
            return verdict("older");
        }
        if (what.rfind("no last location, discarding invalid accuracy", 0) == 0) {
            return verdict("invalidAccuracy");
        }
        if (what.rfind("no last location, discarding coordinate == 0", 0) == 0) {
            return verdict("zeroCoordinate");
        }
        if (what.rfind("horizontal accuracy < 0", 0) == 0) {
            // Said also when a fix is only looked at for its accuracy, and kept.
            return *judging ? verdict("invalidAccuracy") : std::string();
        }
        return {};
    }
    if (contains(line, "slcTracker - bad horizontal accuracy")) {
        return "significantChangeAccuracy";
    }
    if (contains(line, "Tracker - location with coordinate == 0")) {
        return "zeroCoordinate";
    }
    return {};
}

std::string ruleText(const std::string& rule) {
    static const std::map<std::string, std::string> texts = {
        {"speed", "speed check"},
        {"accuracy", "accuracy check"},
        {"tooSoon", "too soon after the last"},
        {"sameTime", "same time as the last"},
        {"older", "older than the last"},
        {"invalidAccuracy", "no valid accuracy"},
        {"zeroCoordinate", "coordinate 0"},
        {"significantChangeAccuracy", "significant change of poor accuracy"},
    };
    auto it = texts.find(rule);
    // A rule without a text is shown by its own name.
    return it == texts.end() ? rule : it->second;
}

// For {"byRule": {"speed": 3, "older": 5}} this gives "older than the last 5, speed check 3". A
// count that is not an unsigned number counts as 0, and stable_sort keeps tied rules in the order
// the object gives its keys.
std::string rejectedText(const json& rejected) {
    std::string text;
    if (!rejected.is_object()) {
        return text;
    }
    // The most frequent rule first.
    std::vector<std::pair<std::uint64_t, std::string>> rules;
    const auto byRule = rejected.find("byRule");
    if (byRule == rejected.end() || !byRule->is_object()) {
        return text;
    }
    for (auto it = byRule->begin(); it != byRule->end(); ++it) {
        rules.emplace_back(it->is_number_unsigned() ? it->get<std::uint64_t>() : 0, it.key());
    }
    std::stable_sort(rules.begin(), rules.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [n, rule] : rules) {
        text += (text.empty() ? "" : ", ") + ruleText(rule) + " " + std::to_string(n);
    }
    return text;
}

FrameworkConsole::FrameworkConsole(
    std::vector<std::pair<platform::TimePoint, platform::TimePoint>> stretches,
    std::function<std::string(const std::string&)> scrub, std::size_t errorLines)
    : stretches_(std::move(stretches)),
      scrub_(std::move(scrub)),
      perStretch_(stretches_.size()),
      errorLines_(errorLines) {}

// Files are read in the order given. The last stamp and judging_ carry over from one file into the
// next; a file that cannot be opened adds no lines.
void FrameworkConsole::read(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string text;
        while (std::getline(in, text)) {
            line(text);
        }
    }
}

void FrameworkConsole::line(const std::string& text) {
    const std::size_t stamp = stampAt(text);
    if (stamp != std::string::npos) {
        // The stamp is kept without its brackets (28 characters) so that later lines without one
        // are timed by it.
        stamp_.assign(text, stamp + 1, 28);
    }
    const std::string rule = rejectionRule(text, &judging_);
    if (!rule.empty()) {
        total_.add(rule);
        // A rejection is placed in a stretch only when the remembered stamp parses.
        if (auto at = platform::parseIsoTime(stamp_)) {
            // The stretch holding the time, if any.
            auto it = std::upper_bound(
                stretches_.begin(), stretches_.end(), *at,
                [](platform::TimePoint t, const auto& stretch) { return t < stretch.first; });
            if (it != stretches_.begin() && *at <= std::prev(it)->second) {
                perStretch_[static_cast<std::size_t>(std::prev(it) - stretches_.begin())].add(rule);
            }
        }
    }
    if (!isErrorLine(text)) {
        return;
    }
    std::string shown = scrub_(withoutProcess(text));
    std::string key = withoutStamps(shown);
    // An earlier copy is dropped so that a repeated error appears once, at the newest place.
    std::erase_if(errors_, [&key](const auto& seen) { return seen.first == key; });
    // The key was taken before the cut, so cutting to 300 characters does not change how repeats
    // are told apart.
    if (shown.size() > 300) {
        shown.resize(300);
        shown += "...";
    }
    errors_.emplace_back(std::move(key), std::move(shown));
    // Only the newest errorLines_ lines are kept. With 0, each line is added and then removed at
    // once.
    if (errors_.size() > errorLines_) {
        errors_.erase(errors_.begin());
    }
}

// Oldest first, as the errors were seen.
std::vector<std::string> FrameworkConsole::lastErrors() const {
    std::vector<std::string> lines;
    for (const auto& [key, shown] : errors_) {
        lines.push_back(shown);
    }
    return lines;
}

}  // namespace quorvel::replay
