#include "platform/simulator/Track.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "platform/files/Files.h"
#include "platform/runtime/Utf8.h"
#include "platform/simulator/Geo.h"

namespace quorvel::platform {
namespace {

std::string lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

/// `s` without the blanks around it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

/// Asks a caller's `stop` whether to give up, once every few thousand steps of a long piece of
/// work (reading a track, looking for its stays); once it answered yes, the answer stays yes and it
/// is not asked again.
class StopPoll {
public:
    explicit StopPoll(const std::function<bool()>& stop) : stop_(stop) {}
    bool operator()() { return operator()(1); }
    /// The same after `steps` steps (none: only whether it answered yes already). A step that
    /// does not ask costs an addition and a comparison: callers count single bytes with it.
    bool operator()(std::uint64_t steps) {
        steps_ += steps;
        return steps_ < askAt_ ? stopped_ : ask();
    }

private:
    static constexpr std::uint64_t kAskEvery = 4096;

    bool ask() {
        askAt_ = (steps_ / kAskEvery + 1) * kAskEvery;
        if (!stopped_ && stop_) {
            stopped_ = stop_();
        }
        return stopped_;
    }

    const std::function<bool()>& stop_;
    std::uint64_t steps_ = 0;
    std::uint64_t askAt_ = kAskEvery;
    bool stopped_ = false;
};

/// A finite number filling the whole text (blanks around allowed).
std::optional<double> parseNumber(const std::string& raw) {
    std::string s = trim(raw);
    if (s.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        return std::nullopt;
    }
    // strtod accepts hexadecimal and "inf"/"nan" forms; a track holds plain decimals only.
    for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
              c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    return v;
}

/// A text read from the track as a refusal quotes it (shownExcerpt), so that printing the refusal
/// shows the bytes rather than handing them to the terminal.
std::string quotedText(const std::string& s) {
    return "\"" + shownExcerpt(s) + "\"";
}

std::string at(const std::string& source, int line) {
    return source + ": line " + std::to_string(line) + ": ";
}

/// A number as a reader wrote it: up to ten significant digits, no trailing zeros.
std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

/// The allowed values of a latitude and of a longitude, for refusals.
const char* const kLatitudeRange = " (expected a number of degrees from -90 to 90)";
const char* const kLongitudeRange = " (expected a number of degrees from -180 to 180)";

/// The values a point's optional number may take.
struct ValueRange {
    const char* what;
    double low;
    double high;
    const char* allowed;
};
constexpr ValueRange kElevationRange{"elevation", -1e5, 1e5, "from -100000 to 100000 m"};
constexpr ValueRange kAccuracyRange{"accuracy", 0, 1e6, "from 0 to 1000000 m"};
constexpr ValueRange kSpeedRange{"speed", 0, 1e4,
                                 "from 0 to 10000 m/s, a negative speed meaning unknown"};
constexpr ValueRange kCourseRange{
    "course", 0, 360, "from 0 to 360 degrees, 360 being north, a negative course meaning unknown"};

/// A label that names no motion mode.
std::string unknownMode(const std::string& text) {
    return "unknown motion mode " + quotedText(text) +
           " (expected stationary, still, walking, running, cycling or automotive)";
}

/// "bad <what> "<text>" (expected a number <allowed>)": an optional value that is no number.
std::string badNumber(const ValueRange& range, const std::string& text) {
    return std::string("bad ") + range.what + " " + quotedText(text) + " (expected a number " +
           range.allowed + ")";
}

/// A time as refusals show it: to the millisecond, or to the microsecond where `other` differs
/// from it by less (so that two times said to differ never read the same).
std::string timeText(TimePoint t, TimePoint other) {
    std::string text = formatIsoMillis(t);
    if (t != other && text == formatIsoMillis(other)) {
        auto micros = t.time_since_epoch().count() % 1000;
        if (micros < 0) {
            micros += 1000;
        }
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(micros));
        text.insert(text.size() - 1, digits);
    }
    return text;
}

/// "<source>: line N: time T goes backwards (the previous ... point on line M is at U)".
std::string backwards(const std::string& lineText, const TrackPoint& p, const TrackPoint& previous,
                      const char* previousWhat) {
    return lineText + "time " + timeText(p.time, previous.time) + " goes backwards (the previous " +
           previousWhat + (previous.line > 0 ? " on line " + std::to_string(previous.line) : "") +
           " is at " + timeText(previous.time, p.time) + ")";
}

bool fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) {
        return 29;
    }
    return days[m - 1];
}

// ---------------------------------------------------------------------------------------------
// A small XML reader: elements, attributes, text, comments, processing instructions, CDATA and
// the predefined and numeric entities. Enough for GPX; reports the line of every fault.
class XmlReader {
public:
    enum class Kind { Start, End, Text, Eof };
    struct Event {
        Kind kind = Kind::Eof;
        std::string name;  // local name (prefix removed)
        std::map<std::string, std::string> attributes;
        std::string text;
        int line = 0;
        bool selfClosing = false;
    };

    /// `stopped` counts the bytes read, at each piece of markup and every block of a long text,
    /// value or tag, and says whether the caller asked to give up.
    XmlReader(const std::string& text, StopPoll& stopped) : s_(text), stopped_(stopped) {
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            pos_ = 3;
        }
    }

    /// The next event; false with `error` set on malformed input.
    bool next(Event& ev, std::string& error) {
        ev = Event{};
        if (pendingEnd_) {
            pendingEnd_ = false;
            ev.kind = Kind::End;
            ev.name = pendingName_;
            ev.line = line_;
            return true;
        }
        for (;;) {
            if (stoppedHere(error)) {
                return false;
            }
            if (pos_ >= s_.size()) {
                ev.kind = Kind::Eof;
                ev.line = line_;
                if (!stack_.empty()) {
                    error = "line " + std::to_string(line_) + ": unexpected end of file inside <" +
                            shownExcerpt(stack_.back().first) + "> opened at line " +
                            std::to_string(stack_.back().second) + " (truncated XML)";
                    return false;
                }
                return true;
            }
            if (s_[pos_] != '<') {
                int startLine = line_;
                std::string text;
                while (pos_ < s_.size() && s_[pos_] != '<') {
                    if (stoppedHere(error)) {
                        return false;
                    }
                    if (s_[pos_] == '&') {
                        std::string decoded;
                        if (!entity(decoded, error)) {
                            return false;
                        }
                        text += decoded;
                        continue;
                    }
                    readPlain(&text, s_.size(), [](char c) { return c == '<' || c == '&'; });
                }
                ev.kind = Kind::Text;
                ev.text = std::move(text);
                ev.line = startLine;
                return true;
            }
            if (starts("<!--")) {
                if (!skipPast("-->", "comment", error)) {
                    return false;
                }
                continue;
            }
            if (starts("<![CDATA[")) {
                int startLine = line_;
                std::size_t end = s_.find("]]>", pos_);
                if (end == std::string::npos) {
                    return truncated("CDATA section", startLine, error);
                }
                std::string text;
                pos_ += 9;
                while (pos_ < end) {
                    if (stoppedHere(error)) {
                        return false;
                    }
                    readPlain(&text, end, [](char) { return false; });
                }
                pos_ = end + 3;
                ev.kind = Kind::Text;
                ev.text = std::move(text);
                ev.line = startLine;
                return true;
            }
            if (starts("<?")) {
                if (!skipPast("?>", "processing instruction", error)) {
                    return false;
                }
                continue;
            }
            if (starts("<!")) {
                if (!skipDeclaration(error)) {
                    return false;
                }
                continue;
            }
            if (starts("</")) {
                return endTag(ev, error);
            }
            return startTag(ev, error);
        }
    }

    int line() const { return line_; }

private:
    /// Whether the caller asked to give up, counting the bytes read since the last time; `error`
    /// then says the reading stopped.
    bool stoppedHere(std::string& error) {
        const std::size_t read = pos_ - counted_;
        counted_ = pos_;
        if (stopped_(read)) {
            error = "stopped";
            return true;
        }
        return false;
    }

    /// Reads the characters from here up to the first that `ends` (of `ends(char)`) or up to
    /// `end`, a block of 64 KiB at most, so that the caller asks whether to stop between blocks;
    /// appends them to `out` unless it is null.
    template <typename Ends>
    void readPlain(std::string* out, std::size_t end, Ends ends) {
        constexpr std::size_t kBlock = 64u << 10;
        const char* const from = s_.data() + pos_;
        const char* const last = s_.data() + std::min(end, pos_ + kBlock);
        const char* p = from;
        while (p != last && !ends(*p)) {
            ++p;
        }
        if (out != nullptr) {
            out->append(from, p);
        }
        line_ += static_cast<int>(std::count(from, p, '\n'));
        pos_ += static_cast<std::size_t>(p - from);
    }

    bool starts(const char* p) const {
        return s_.compare(pos_, std::char_traits<char>::length(p), p) == 0;
    }

    void skip(std::size_t n) {
        for (std::size_t i = 0; i < n && pos_ < s_.size(); ++i) {
            if (s_[pos_++] == '\n') {
                ++line_;
            }
        }
    }

    bool truncated(const std::string& what, int startLine, std::string& error) {
        error = "line " + std::to_string(startLine) + ": unexpected end of file in " + what +
                " (truncated XML)";
        return false;
    }

    bool skipPast(const char* terminator, const std::string& what, std::string& error) {
        int startLine = line_;
        std::size_t end = s_.find(terminator, pos_);
        if (end == std::string::npos) {
            return truncated(what, startLine, error);
        }
        end += std::char_traits<char>::length(terminator);
        while (pos_ < end) {
            if (stoppedHere(error)) {
                return false;
            }
            readPlain(nullptr, end, [](char) { return false; });
        }
        return true;
    }

    bool skipDeclaration(std::string& error) {
        int startLine = line_;
        int depth = 0;
        while (pos_ < s_.size()) {
            if (stoppedHere(error)) {
                return false;
            }
            char c = s_[pos_];
            skip(1);
            if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                return true;
            }
        }
        return truncated("declaration", startLine, error);
    }

    bool entity(std::string& out, std::string& error) {
        std::size_t end = s_.find(';', pos_);
        if (end == std::string::npos || end - pos_ > 12) {
            error = "line " + std::to_string(line_) + ": bad character reference";
            return false;
        }
        std::string name = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") {
            out = "<";
        } else if (name == "gt") {
            out = ">";
        } else if (name == "amp") {
            out = "&";
        } else if (name == "quot") {
            out = "\"";
        } else if (name == "apos") {
            out = "'";
        } else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string digits = name.substr(hex ? 2 : 1);
            char* e = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &e, hex ? 16 : 10);
            if (digits.empty() || e == nullptr || *e != '\0' || cp == 0 || cp > 0x10FFFF) {
                error = "line " + std::to_string(line_) + ": bad character reference &" +
                        shownExcerpt(name) + ";";
                return false;
            }
            out = encodeUtf8(static_cast<unsigned>(cp));
        } else {
            error =
                "line " + std::to_string(line_) + ": unknown entity &" + shownExcerpt(name) + ";";
            return false;
        }
        return true;
    }

    static bool nameChar(char c) {
        return !(std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '>' || c == '=' ||
                 c == '<' || c == '"' || c == '\'');
    }

    static std::string localName(const std::string& qname) {
        auto colon = qname.rfind(':');
        return colon == std::string::npos ? qname : qname.substr(colon + 1);
    }

    void skipBlanks() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            skip(1);
        }
    }

    bool readName(std::string& name) {
        std::size_t b = pos_;
        while (pos_ < s_.size() && nameChar(s_[pos_])) {
            ++pos_;
        }
        name = s_.substr(b, pos_ - b);
        return !name.empty();
    }

    bool endTag(Event& ev, std::string& error) {
        int startLine = line_;
        skip(2);
        std::string name;
        if (!readName(name)) {
            if (pos_ >= s_.size()) {
                return truncated("end tag", startLine, error);
            }
            error = "line " + std::to_string(startLine) + ": malformed end tag";
            return false;
        }
        skipBlanks();
        if (pos_ >= s_.size()) {
            return truncated("end tag </" + shownExcerpt(name) + ">", startLine, error);
        }
        if (s_[pos_] != '>') {
            error = "line " + std::to_string(line_) + ": malformed end tag </" +
                    shownExcerpt(name) + ">";
            return false;
        }
        skip(1);
        if (stack_.empty() || stack_.back().first != name) {
            error =
                "line " + std::to_string(startLine) + ": </" + shownExcerpt(name) +
                "> does not match " +
                (stack_.empty() ? std::string("any open element")
                                : "<" + shownExcerpt(stack_.back().first) + "> opened at line " +
                                      std::to_string(stack_.back().second));
            return false;
        }
        stack_.pop_back();
        ev.kind = Kind::End;
        ev.name = localName(name);
        ev.line = startLine;
        return true;
    }

    bool startTag(Event& ev, std::string& error) {
        int startLine = line_;
        skip(1);
        std::string name;
        if (!readName(name)) {
            if (pos_ >= s_.size()) {
                return truncated("start tag", startLine, error);
            }
            error = "line " + std::to_string(startLine) + ": malformed start tag";
            return false;
        }
        if (stack_.size() >= static_cast<std::size_t>(kMaxGpxDepth)) {
            error = "line " + std::to_string(startLine) + ": <" + shownExcerpt(name) +
                    "> nests deeper than " + std::to_string(kMaxGpxDepth) +
                    " levels of elements, the most a GPX file may (opened inside <" +
                    shownExcerpt(stack_.back().first) + "> of line " +
                    std::to_string(stack_.back().second) + ")";
            return false;
        }
        for (;;) {
            if (stoppedHere(error)) {
                return false;
            }
            skipBlanks();
            if (pos_ >= s_.size()) {
                return truncated("start tag <" + shownExcerpt(name) + ">", startLine, error);
            }
            if (s_[pos_] == '>') {
                skip(1);
                break;
            }
            if (s_[pos_] == '/') {
                if (pos_ + 1 >= s_.size()) {
                    return truncated("start tag <" + shownExcerpt(name) + ">", startLine, error);
                }
                if (s_[pos_ + 1] != '>') {
                    error = "line " + std::to_string(line_) + ": malformed tag <" +
                            shownExcerpt(name) + ">";
                    return false;
                }
                skip(2);
                ev.selfClosing = true;
                break;
            }
            std::string attr;
            if (!readName(attr)) {
                error = "line " + std::to_string(line_) + ": malformed attribute in <" +
                        shownExcerpt(name) + ">";
                return false;
            }
            skipBlanks();
            if (pos_ >= s_.size()) {
                return truncated("start tag <" + shownExcerpt(name) + ">", startLine, error);
            }
            if (s_[pos_] != '=') {
                error = "line " + std::to_string(line_) + ": attribute " + shownExcerpt(attr) +
                        " of <" + shownExcerpt(name) + "> has no value";
                return false;
            }
            skip(1);
            skipBlanks();
            if (pos_ >= s_.size()) {
                return truncated("start tag <" + shownExcerpt(name) + ">", startLine, error);
            }
            char q = s_[pos_];
            if (q != '"' && q != '\'') {
                error = "line " + std::to_string(line_) + ": attribute " + shownExcerpt(attr) +
                        " of <" + shownExcerpt(name) + "> is not quoted";
                return false;
            }
            skip(1);
            std::string value;
            while (pos_ < s_.size() && s_[pos_] != q) {
                if (stoppedHere(error)) {
                    return false;
                }
                if (s_[pos_] == '<') {
                    error = "line " + std::to_string(line_) + ": '<' in attribute " +
                            shownExcerpt(attr);
                    return false;
                }
                if (s_[pos_] == '&') {
                    std::string decoded;
                    if (!entity(decoded, error)) {
                        return false;
                    }
                    value += decoded;
                    continue;
                }
                readPlain(&value, s_.size(),
                          [q](char c) { return c == q || c == '<' || c == '&'; });
            }
            if (pos_ >= s_.size()) {
                return truncated(
                    "attribute " + shownExcerpt(attr) + " of <" + shownExcerpt(name) + ">",
                    startLine, error);
            }
            skip(1);
            // Only the attributes the GPX reader reads are kept (a track point's place), so that
            // an element of a million attributes holds two at most.
            const std::string local = localName(attr);
            if (local == "lat" || local == "lon") {
                ev.attributes[local] = std::move(value);
            }
        }
        ev.kind = Kind::Start;
        ev.name = localName(name);
        ev.line = startLine;
        if (ev.selfClosing) {
            pendingEnd_ = true;
            pendingName_ = ev.name;
        } else {
            stack_.emplace_back(name, startLine);
        }
        return true;
    }

    const std::string& s_;
    StopPoll& stopped_;
    std::size_t pos_ = 0;
    /// Where the bytes counted for stopped_ end.
    std::size_t counted_ = 0;
    int line_ = 1;
    std::vector<std::pair<std::string, int>> stack_;
    bool pendingEnd_ = false;
    std::string pendingName_;
};

struct Labels {
    std::optional<MotionMode> mode;
    std::optional<Environment> environment;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
const char* toString(MotionMode mode) {
    switch (mode) {
        case MotionMode::Stationary:
            return "stationary";
        case MotionMode::Walking:
            return "walking";
        case MotionMode::Running:
            return "running";
        case MotionMode::Cycling:
            return "cycling";
        case MotionMode::Automotive:
            return "automotive";
    }
    return "stationary";
}

std::optional<MotionMode> motionModeFromString(const std::string& text) {
    std::string t = lower(trim(text));
    if (t == "still" || t == "stationary") {
        return MotionMode::Stationary;
    }
    if (t == "walking") {
        return MotionMode::Walking;
    }
    if (t == "running") {
        return MotionMode::Running;
    }
    if (t == "cycling") {
        return MotionMode::Cycling;
    }
    if (t == "automotive") {
        return MotionMode::Automotive;
    }
    return std::nullopt;
}

std::string Environment::toString() const {
    std::string r;
    auto add = [&r](const char* s) {
        if (!r.empty()) {
            r += ",";
        }
        r += s;
    };
    if (gps) {
        add("gps");
    }
    if (wifi) {
        add("wifi");
    }
    if (cell) {
        add("cell");
    }
    return r.empty() ? "none" : r;
}

std::optional<Environment> Environment::parse(const std::string& text, std::string* error) {
    Environment env{false, false, false};
    bool indoor = false;
    bool any = false;
    std::string token;
    std::string t = lower(text) + ",";
    for (char c : t) {
        if (c == ',' || c == '+' || std::isspace(static_cast<unsigned char>(c))) {
            if (token.empty()) {
                continue;
            }
            any = true;
            if (token == "gps") {
                env.gps = true;
            } else if (token == "wifi" || token == "wi-fi") {
                env.wifi = true;
            } else if (token == "cell") {
                env.cell = true;
            } else if (token == "indoor" || token == "indoors") {
                indoor = true;
            } else if (token == "outdoor" || token == "outdoors") {
                env = Environment{};
            } else if (token == "none") {
            } else {
                if (error != nullptr) {
                    *error = "unknown environment " + quotedText(token) +
                             " (expected gps, wifi, cell, indoor, outdoor or none)";
                }
                return std::nullopt;
            }
            token.clear();
        } else {
            token += c;
        }
    }
    if (!any) {
        if (error != nullptr) {
            *error = "empty environment";
        }
        return std::nullopt;
    }
    if (indoor) {
        if (!env.wifi && !env.cell && !env.gps) {
            env.wifi = true;
            env.cell = true;
        }
        env.gps = false;
    }
    return env;
}

// ---------------------------------------------------------------------------------------------
std::optional<Track> Track::make(std::vector<TrackPoint> points, std::string name,
                                 std::string* error, const std::function<bool()>& stop) {
    std::string where = name.empty() ? std::string("track") : name;
    if (points.empty()) {
        fail(error, where + ": no track points");
        return std::nullopt;
    }
    StopPoll stopped(stop);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (stopped()) {
            fail(error, where + ": stopped");
            return std::nullopt;
        }
        auto& p = points[i];
        auto lineText = [&] {
            return p.line > 0 ? at(where, p.line) : where + ": point " + std::to_string(i) + ": ";
        };
        if (!p.coordinate.isValid()) {
            fail(error, lineText() + "coordinate " + numberText(p.coordinate.latitude) + ", " +
                            numberText(p.coordinate.longitude) +
                            " out of range (latitudes from -90 to 90, longitudes from -180 to "
                            "180)");
            return std::nullopt;
        }
        // Recorders write a negative speed or course for "unknown"; a course of 360 is north.
        // Anything else out of range would interpolate to nonsense.
        if (p.speed && *p.speed < 0) {
            p.speed.reset();
        }
        if (p.course && *p.course < 0) {
            p.course.reset();
        }
        if (p.course && *p.course == 360.0) {
            p.course = 0.0;
        }
        for (const auto& [value, range] :
             {std::pair{&p.altitude, &kElevationRange},
              std::pair{&p.horizontalAccuracy, &kAccuracyRange}, std::pair{&p.speed, &kSpeedRange},
              std::pair{&p.course, &kCourseRange}}) {
            if (*value &&
                (!std::isfinite(**value) || **value < range->low || **value > range->high)) {
                fail(error, lineText() + range->what + " " + numberText(**value) +
                                " out of range (allowed: " + range->allowed + ")");
                return std::nullopt;
            }
        }
        if (i > 0 && p.time < points[i - 1].time) {
            fail(error, backwards(lineText(), p, points[i - 1], "point"));
            return std::nullopt;
        }
    }
    Track t;
    t.name_ = std::move(name);
    t.points_ = std::move(points);
    t.segmentSpeed_.resize(t.points_.size(), 0.0);
    t.segmentCourse_.resize(t.points_.size(), -1.0);
    for (std::size_t i = 0; i + 1 < t.points_.size(); ++i) {
        if (stopped()) {
            fail(error, where + ": stopped");
            return std::nullopt;
        }
        const auto& a = t.points_[i];
        const auto& b = t.points_[i + 1];
        double d = geodesicDistance(a.coordinate, b.coordinate);
        double dt = toEpochSeconds(b.time) - toEpochSeconds(a.time);
        t.segmentSpeed_[i] = dt > 0 ? d / dt : 0.0;
        t.segmentCourse_[i] = d > 0.05 ? geo::bearing(a.coordinate, b.coordinate) : -1.0;
    }
    return t;
}

TimePoint Track::startTime() const {
    return points_.empty() ? TimePoint{} : points_.front().time;
}
TimePoint Track::endTime() const {
    return points_.empty() ? TimePoint{} : points_.back().time;
}

Track Track::shiftedTo(TimePoint start) const& {
    Track t = *this;
    return std::move(t).shiftedTo(start);
}

Track Track::shiftedTo(TimePoint start) && {
    if (!points_.empty()) {
        Duration delta = start - points_.front().time;
        for (auto& p : points_) {
            p.time += delta;
        }
    }
    return std::move(*this);
}

Track Track::between(TimePoint from, TimePoint to, const std::function<bool()>& stop) const {
    std::vector<TrackPoint> kept;
    for (const auto& p : points_) {
        if (p.time >= from && p.time <= to) {
            kept.push_back(p);
        }
    }
    if (!kept.empty()) {
        kept.front().segmentStart = false;
    }
    auto t = Track::make(std::move(kept), name_, nullptr, stop);
    if (!t) {
        return Track{};
    }
    t->gapLimit_ = gapLimit_;
    return *t;
}

bool Track::isGap(std::size_t next) const {
    if (next == 0 || next >= points_.size()) {
        return false;
    }
    if (points_[next].segmentStart) {
        return true;
    }
    return gapLimit_ &&
           toEpochSeconds(points_[next].time) - toEpochSeconds(points_[next - 1].time) > *gapLimit_;
}

std::vector<TrackGap> Track::gaps() const {
    std::vector<TrackGap> found;
    for (std::size_t j = 1; j < points_.size(); ++j) {
        if (isGap(j)) {
            const auto& a = points_[j - 1];
            const auto& b = points_[j];
            found.push_back(TrackGap{a.time, b.time, a.coordinate, b.coordinate,
                                     geodesicDistance(a.coordinate, b.coordinate), b.segmentStart,
                                     j});
        }
    }
    return found;
}

namespace {
/// Whether b lies within `radius` metres of a by the geodesic. Away from the poles and for radii up
/// to a kilometre, the tangent plane's distance is far closer to the geodesic than the band that
/// compareDistanceNear leaves to the exact distance, so its bounds settle every pair but those near
/// the radius; those, and every pair elsewhere, take the geodesic itself.
bool withinGeodesic(const Coordinate2D& a, double cosLatA, const Coordinate2D& b, double radius) {
    constexpr double kPlaneLatitudeLimit = 80.0;
    constexpr double kPlaneRadiusLimit = 1000.0;
    if (radius <= kPlaneRadiusLimit && std::fabs(a.latitude) <= kPlaneLatitudeLimit &&
        std::fabs(b.latitude) <= kPlaneLatitudeLimit) {
        const int side = geo::compareDistanceNear(a, cosLatA, b, radius);
        if (side != 0) {
            return side < 0;
        }
    }
    return geodesicDistance(a, b) <= radius;
}

/// A place in earth-centred coordinates (metres, on the WGS-84 ellipsoid).
struct Cartesian {
    double x = 0;
    double y = 0;
    double z = 0;
};

Cartesian cartesian(const Coordinate2D& c) {
    constexpr double kA = 6378137.0;
    constexpr double kF = 1.0 / 298.257223563;
    constexpr double kE2 = kF * (2.0 - kF);
    const double latitude = c.latitude * std::numbers::pi / 180.0;
    const double longitude = c.longitude * std::numbers::pi / 180.0;
    const double s = std::sin(latitude);
    const double n = kA / std::sqrt(1.0 - kE2 * s * s);
    const double across = n * std::cos(latitude);
    return {across * std::cos(longitude), across * std::sin(longitude), n * (1.0 - kE2) * s};
}

/// Measures from an arrival to the points after it without measuring every point as withinGeodesic
/// measures. Each point's place is taken in earth-centred coordinates; the points in blocks of
/// consecutive points, and the blocks in pairs, pairs of pairs and so on up to the whole track,
/// each group with two bounds of its points: the box around them (its sides along the axes) and
/// the ball around them (about the box's middle, as far as its farthest point). A group whose box
/// or ball lies well inside the radius holds no point outside it and is passed over whole; one
/// whose ball lies well outside holds no point inside it; any other is opened down to its points.
/// The ball settles a group of points spread over a disc that the box leaves open: the box's
/// corners reach beyond the disc, the ball hardly does. A point whose straight-line distance
/// settles the question is settled by it, and only a point within a fraction of a millimetre of
/// the radius is measured by withinGeodesic. So every answer is withinGeodesic's, as the plain
/// search finds it.
///
/// The margins are wide: on the ellipsoid a geodesic is never shorter than the straight line, and
/// (no radius of curvature being below 6335 km) one of up to 10 km is longer by less than a part
/// in ten million; places and distances are computed to some nanometres, and each ball is taken
/// ten nanometres wider than its farthest point. Beyond a micrometre and a part in a million on
/// either side of the radius, withinGeodesic answers as the geodesic does: its tangent-plane
/// bounds settle only pairs some metres from the radius.
class StaySearch {
public:
    StaySearch(const std::vector<TrackPoint>& points, double radius,
               const std::function<bool()>& stop)
        : points_(points), radius_(radius), stopped_(stop) {
        constexpr double kMargin = 1e-6;
        constexpr double kStretch = 1e-6;
        constexpr double kPassRadiusLimit = 10000.0;
        if (radius > kMargin && radius <= kPassRadiusLimit) {
            pass_ = (radius - kMargin) / (1.0 + kStretch);
            passSquared_ = pass_ * pass_;
        }
        if (radius >= 0) {
            fail_ = radius + kMargin;
            failSquared_ = fail_ * fail_;
        }
        places_.reserve(points.size());
        for (std::size_t k = 0; k < points.size() && !stopped(); ++k) {
            places_.push_back(cartesian(points[k].coordinate));
        }
    }

    /// Whether `stop` asked to give up (asked once every few thousand steps).
    bool stopped() { return stopped_(); }

    /// What was measured.
    const TrackStaysWork& work() const { return work_; }

    /// Whether point `k` lies outside the radius of point `arrival`.
    bool outside(std::size_t arrival, std::size_t k) {
        ++work_.points;
        const double squared = squaredDistance(places_[k], places_[arrival]);
        if (squared <= passSquared_) {
            return false;
        }
        if (squared > failSquared_) {
            return true;
        }
        const Coordinate2D& from = points_[arrival].coordinate;
        const double cosFrom = std::cos(from.latitude * std::numbers::pi / 180.0);
        return !withinGeodesic(from, cosFrom, points_[k].coordinate, radius_);
    }

    /// The first point from `from` up to before `to` that lies outside the radius of `arrival`;
    /// `to` when none does (or when stopped).
    std::size_t firstOutside(std::size_t arrival, std::size_t from, std::size_t to) {
        to = std::min(to, places_.size());
        if (from >= to) {
            return to;
        }
        if (groups_.empty()) {
            group();
        }
        const Cartesian& at = places_[arrival];
        // Group by group, in the order of the points: group v's halves are 2v and 2v + 1, the
        // blocks are the groups from firstBlock_ on; a group `height` levels above the blocks
        // holds 2^height blocks. Every point from `from` up to k lies within the radius.
        std::size_t k = from;
        std::size_t v = firstBlock_ + from / kBlockPoints;
        std::size_t height = 0;
        while (!stopped()) {
            const std::size_t begin = ((v << height) - firstBlock_) * kBlockPoints;
            const std::size_t end = begin + (kBlockPoints << height);
            const Side side = settle(groups_[v], at);
            if (side == Side::Outside) {
                return k;
            }
            if (side == Side::Within) {
                k = end;
            } else if (height > 0) {
                --height;
                v = 2 * v + (k >= begin + (kBlockPoints << height) ? 1 : 0);
                continue;
            } else {
                for (const std::size_t last = std::min(end, to); k < last; ++k) {
                    if (outside(arrival, k)) {
                        return k;
                    }
                }
            }
            if (k >= to) {
                return to;
            }
            // On to the largest group that begins where this one ends (the root ends past `to`).
            while (v % 2 == 1) {
                v /= 2;
                ++height;
            }
            ++v;
        }
        return to;
    }

private:
    static constexpr std::size_t kBlockPoints = 32;

    static double squaredDistance(const Cartesian& a, const Cartesian& b) {
        return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
    }

    struct Box {
        static constexpr double kNone = std::numeric_limits<double>::infinity();
        Cartesian low{kNone, kNone, kNone};
        Cartesian high{-kNone, -kNone, -kNone};

        bool empty() const { return low.x > high.x; }
        void add(const Cartesian& c) {
            low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
            high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
        }
        void add(const Box& b) {
            if (!b.empty()) {
                add(b.low);
                add(b.high);
            }
        }
        Cartesian middle() const {
            if (empty()) {
                return {};
            }
            return {(low.x + high.x) / 2, (low.y + high.y) / 2, (low.z + high.z) / 2};
        }
        /// Whether the farthest corner from `c` lies within the square root of `squared`.
        bool within(const Cartesian& c, double squared) const {
            const double dx = std::max(c.x - low.x, high.x - c.x);
            const double dy = std::max(c.y - low.y, high.y - c.y);
            const double dz = std::max(c.z - low.z, high.z - c.z);
            return dx * dx + dy * dy + dz * dz <= squared;
        }
    };

    /// Consecutive points: the box around them, and the ball about `middle` of radius `reach`.
    struct Group {
        Box box;
        Cartesian middle;
        double reach = 0;
    };

    /// Puts the points in groups, once a search needs them.
    void group() {
        const std::size_t n = places_.size();
        const std::size_t blocks = (n + kBlockPoints - 1) / kBlockPoints;
        while (firstBlock_ < blocks) {
            firstBlock_ *= 2;
        }
        groups_.resize(2 * firstBlock_);
        for (std::size_t k = 0; k < n && !stopped(); ++k) {
            groups_[firstBlock_ + k / kBlockPoints].box.add(places_[k]);
        }
        for (std::size_t v = firstBlock_ - 1; v >= 1 && !stopped(); --v) {
            groups_[v].box = groups_[2 * v].box;
            groups_[v].box.add(groups_[2 * v + 1].box);
        }
        for (Group& group : groups_) {
            group.middle = group.box.middle();
        }
        // Each ball's reach, level by level from the blocks up: every point measured once a level.
        std::vector<double> farthest(groups_.size(), 0.0);
        for (std::size_t height = 0, size = kBlockPoints; (firstBlock_ >> height) >= 1;
             ++height, size *= 2) {
            const std::size_t first = firstBlock_ >> height;
            for (std::size_t k = 0; k < n && !stopped(); ++k) {
                const std::size_t v = first + k / size;
                farthest[v] = std::max(farthest[v], squaredDistance(places_[k], groups_[v].middle));
            }
        }
        constexpr double kReachMargin = 1e-8;
        for (std::size_t v = 1; v < groups_.size(); ++v) {
            groups_[v].reach = std::sqrt(farthest[v]) + kReachMargin;
        }
    }

    enum class Side { Within, Outside, Open };

    /// Whether all of a group's points lie within the radius of `at`, all outside it, or neither
    /// is certain.
    Side settle(const Group& group, const Cartesian& at) {
        ++work_.groups;
        const double squared = squaredDistance(at, group.middle);
        const double inner = pass_ - group.reach;
        if (inner >= 0 && squared <= inner * inner) {
            return Side::Within;
        }
        const double outer = fail_ + group.reach;
        if (squared > outer * outer) {
            return Side::Outside;
        }
        return group.box.within(at, passSquared_) ? Side::Within : Side::Open;
    }

    const std::vector<TrackPoint>& points_;
    double radius_;
    StopPoll stopped_;
    /// Straight-line distances (and their squares): up to the first, a point is within the radius
    /// (none when negative); beyond the second, outside it (by the geodesic).
    double pass_ = -1;
    double passSquared_ = -1;
    double fail_ = std::numeric_limits<double>::infinity();
    double failSquared_ = std::numeric_limits<double>::infinity();
    std::vector<Cartesian> places_;
    std::size_t firstBlock_ = 1;
    std::vector<Group> groups_;
    TrackStaysWork work_;
};
}  // namespace

std::vector<TrackStay> Track::stays(double radius, double minimumSeconds) const {
    return *stays(radius, minimumSeconds, {});
}

std::optional<std::vector<TrackStay>> Track::stays(double radius, double minimumSeconds,
                                                   const std::function<bool()>& stop,
                                                   TrackStaysWork* work) const {
    std::vector<TrackStay> found;
    if (points_.empty()) {
        return found;
    }
    StaySearch search(points_, radius, stop);
    auto done = [&]() -> std::optional<std::vector<TrackStay>> {
        if (work != nullptr) {
            work->points += search.work().points;
            work->groups += search.work().groups;
        }
        if (search.stopped()) {
            return std::nullopt;
        }
        return std::move(found);
    };
    // From arrival i the points up to the first one outside its radius are a stay when they last
    // the minimum time: when every point up to `late`, the first one that much later than i, lies
    // within the radius. So a point up to `late` that lies outside settles that i starts no stay:
    // the one found outside for an earlier arrival, or `late` itself, is tried first. Only when
    // both lie within are the points in between measured (by groups where they can be); and the
    // first point outside is looked for only beyond `late`, for a stay.
    const std::size_t n = points_.size();
    std::size_t late = 0;
    std::size_t witness = 0;
    std::size_t i = 0;
    while (i < n && !search.stopped()) {
        const double arrivalSeconds = toEpochSeconds(points_[i].time);
        late = std::max(late, i + 1);
        while (late < n &&
               !(toEpochSeconds(points_[late].time) - arrivalSeconds >= minimumSeconds)) {
            ++late;
        }
        if (late >= n) {
            break;  // no point is late enough for a stay from here or any later point
        }
        if (witness > i && witness <= late && search.outside(i, witness)) {
            ++i;
            continue;
        }
        if (witness != late && search.outside(i, late)) {
            witness = late;
            ++i;
            continue;
        }
        const std::size_t early = search.firstOutside(i, i + 1, late);
        if (search.stopped()) {
            break;
        }
        if (early < late) {
            witness = early;
            ++i;
            continue;
        }
        const std::size_t outside = search.firstOutside(i, late + 1, n);
        if (search.stopped()) {
            break;
        }
        const Coordinate2D& arrival = points_[i].coordinate;
        const std::size_t j = outside - 1;
        Coordinate2D sum{0, 0};
        bool acrossMeridian = false;
        for (std::size_t k = i; k <= j; ++k) {
            sum.latitude += points_[k].coordinate.latitude;
            sum.longitude += points_[k].coordinate.longitude;
            acrossMeridian = acrossMeridian ||
                             std::fabs(points_[k].coordinate.longitude - arrival.longitude) > 180;
        }
        auto count = static_cast<double>(j - i + 1);
        Coordinate2D center{sum.latitude / count, sum.longitude / count};
        if (acrossMeridian) {
            // A stay on the 180th meridian: its middle lies there too, not half a world away.
            double east = 0;
            for (std::size_t k = i; k <= j; ++k) {
                east +=
                    geo::wrapLongitudeDelta(points_[k].coordinate.longitude - arrival.longitude);
            }
            center.longitude = geo::wrapLongitudeDelta(arrival.longitude + east / count);
        }
        found.push_back(TrackStay{center, points_[i].time, points_[j].time});
        i = outside;
    }
    return done();
}

std::size_t Track::firstPointAfter(TimePoint t, std::size_t hint) const {
    constexpr int kSteps = 8;
    if (hint > 0 && hint < points_.size() && points_[hint - 1].time <= t) {
        for (int step = 0; step < kSteps && hint < points_.size(); ++step, ++hint) {
            if (t < points_[hint].time) {
                return hint;
            }
        }
    }
    auto it = std::upper_bound(points_.begin(), points_.end(), t,
                               [](TimePoint v, const TrackPoint& p) { return v < p.time; });
    return static_cast<std::size_t>(it - points_.begin());
}

TrueState Track::stateAt(TimePoint t) const {
    std::size_t cursor = 0;
    return stateAt(t, &cursor);
}

TrueState Track::stateAt(TimePoint t, std::size_t* cursor) const {
    TrueState s;
    if (points_.empty()) {
        return s;
    }
    auto labelsOf = [&s](const TrackPoint& p) {
        s.mode = p.mode;
        s.environment = p.environment;
        s.recordedAccuracy = p.horizontalAccuracy;
    };
    if (t <= points_.front().time) {
        const auto& p = points_.front();
        s.coordinate = p.coordinate;
        s.altitude = p.altitude;
        labelsOf(p);
        return s;
    }
    if (t >= points_.back().time) {
        const auto& p = points_.back();
        s.coordinate = p.coordinate;
        s.altitude = p.altitude;
        labelsOf(p);
        return s;
    }
    const std::size_t j = firstPointAfter(t, *cursor);
    *cursor = j;
    const std::size_t i = j - 1;
    const auto& a = points_[i];
    const auto& b = points_[j];
    if (isGap(j)) {
        // Across a gap the device rests where the recording stopped.
        s.coordinate = a.coordinate;
        s.altitude = a.altitude;
        labelsOf(a);
        return s;
    }
    double span = toEpochSeconds(b.time) - toEpochSeconds(a.time);
    double f = span > 0 ? (toEpochSeconds(t) - toEpochSeconds(a.time)) / span : 1.0;
    const double dlon = geo::wrapLongitudeDelta(b.coordinate.longitude - a.coordinate.longitude);
    s.coordinate.latitude =
        a.coordinate.latitude + f * (b.coordinate.latitude - a.coordinate.latitude);
    s.coordinate.longitude = geo::wrapLongitudeDelta(a.coordinate.longitude + f * dlon);
    if (a.altitude && b.altitude) {
        s.altitude = *a.altitude + f * (*b.altitude - *a.altitude);
    } else {
        s.altitude = a.altitude ? a.altitude : b.altitude;
    }
    if (a.speed && b.speed) {
        s.speed = *a.speed + f * (*b.speed - *a.speed);
    } else {
        s.speed = segmentSpeed_[i];
    }
    if (a.course) {
        s.course = *a.course;
    } else {
        s.course = segmentCourse_[i];
    }
    labelsOf(a);
    return s;
}

// ---------------------------------------------------------------------------------------------
std::optional<TimePoint> parseIsoTime(const std::string& raw) {
    std::string s = trim(raw);
    auto digits = [&s](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) {
            return false;
        }
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
                return false;
            }
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int sec = 0;
    if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
        s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    double fraction = 0.0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t b = ++pos;
        double scale = 0.1;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            fraction += (s[pos] - '0') * scale;
            scale /= 10.0;
            ++pos;
        }
        if (pos == b) {
            return std::nullopt;
        }
    }
    int offsetMinutes = 0;
    if (pos < s.size()) {
        if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
            pos += 1;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1;
            int oh = 0;
            int om = 0;
            std::size_t p = pos + 1;
            if (!digits(p, 2, oh)) {
                return std::nullopt;
            }
            p += 2;
            if (p < s.size() && s[p] == ':') {
                ++p;
            }
            if (p < s.size()) {
                if (!digits(p, 2, om)) {
                    return std::nullopt;
                }
                p += 2;
            }
            if (p != s.size() || oh > 23 || om > 59) {
                return std::nullopt;
            }
            offsetMinutes = sign * (oh * 60 + om);
            pos = p;
        } else {
            return std::nullopt;
        }
    }
    TimePoint t = Clock::fromUtc(y, mo, d, h, mi, sec + fraction);
    return t - std::chrono::minutes(offsetMinutes);
}

// ---------------------------------------------------------------------------------------------
namespace {

/// The open elements of a document, innermost last, with how many of each name are open: whether
/// one is open costs the same at any depth, so a deeply nested file reads in linear time.
class OpenElements {
public:
    void push(const std::string& name) {
        names_.push_back(name);
        ++open_[name];
    }
    void pop() {
        if (names_.empty()) {
            return;
        }
        auto it = open_.find(names_.back());
        if (--it->second == 0) {
            open_.erase(it);
        }
        names_.pop_back();
    }
    bool empty() const { return names_.empty(); }
    /// Whether an element of that name is open.
    bool inside(const std::string& name) const { return open_.count(name) != 0; }
    /// The element that holds the innermost one (none at the root).
    std::string parent() const {
        return names_.size() >= 2 ? names_[names_.size() - 2] : std::string();
    }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace

std::optional<Track> parseGpx(const std::string& text, std::string* error,
                              const std::string& source, const std::function<bool()>& stop) {
    StopPoll stopped(stop);
    XmlReader reader(text, stopped);
    XmlReader::Event ev;
    std::string xmlError;
    OpenElements stack;
    std::vector<TrackPoint> points;
    // A point a "<trkpt" at most (any namespace prefix): room for them at once.
    std::size_t elements = 0;
    for (std::size_t at = text.find("trkpt"); at != std::string::npos;
         at = text.find("trkpt", at + 5)) {
        ++elements;
    }
    points.reserve(elements / 2 + 1);
    std::size_t skipped = 0;
    bool sawRoot = false;
    std::string textBuffer;
    Labels trkLabels;
    Labels segLabels;
    Labels ptLabels;
    TrackPoint current;
    bool haveTime = false;
    bool newSegment = false;
    std::size_t routePoints = 0;
    std::size_t waypoints = 0;
    std::size_t timedWaypoints = 0;

    auto inside = [&stack](const char* n) { return stack.inside(n); };
    auto parent = [&stack]() { return stack.parent(); };

    for (;;) {
        if (!reader.next(ev, xmlError)) {
            fail(error, source + ": " + xmlError);
            return std::nullopt;
        }
        if (ev.kind == XmlReader::Kind::Eof) {
            break;
        }
        if (ev.kind == XmlReader::Kind::Text) {
            textBuffer += ev.text;
            continue;
        }
        if (ev.kind == XmlReader::Kind::Start) {
            if (sawRoot && stack.empty()) {
                fail(error, at(source, ev.line) + "element <" + shownExcerpt(ev.name) +
                                "> after the end of the GPX root");
                return std::nullopt;
            }
            if (ev.name == "trkpt" && inside("trkpt")) {
                fail(error, at(source, ev.line) + "track point inside a track point");
                return std::nullopt;
            }
            if (!sawRoot) {
                sawRoot = true;
                if (ev.name != "gpx") {
                    fail(error, at(source, ev.line) + "not a GPX document (root element <" +
                                    shownExcerpt(ev.name) + ">)");
                    return std::nullopt;
                }
            }
            stack.push(ev.name);
            textBuffer.clear();
            if (ev.name == "trk") {
                trkLabels = Labels{};
                newSegment = true;
            } else if (ev.name == "trkseg") {
                segLabels = Labels{};
                newSegment = true;
            } else if (ev.name == "rtept" && inside("rte")) {
                ++routePoints;
            } else if (ev.name == "wpt") {
                ++waypoints;
            } else if (ev.name == "trkpt" && inside("trk")) {
                current = TrackPoint{};
                ptLabels = Labels{};
                haveTime = false;
                current.line = ev.line;
                auto lat = ev.attributes.find("lat");
                auto lon = ev.attributes.find("lon");
                if (lat == ev.attributes.end() || lon == ev.attributes.end()) {
                    fail(error, at(source, ev.line) + "track point without lat or lon");
                    return std::nullopt;
                }
                auto la = parseNumber(lat->second);
                auto lo = parseNumber(lon->second);
                if (!la || *la < -90.0 || *la > 90.0) {
                    fail(error, at(source, ev.line) + "bad latitude " + quotedText(lat->second) +
                                    kLatitudeRange);
                    return std::nullopt;
                }
                if (!lo || *lo < -180.0 || *lo > 180.0) {
                    fail(error, at(source, ev.line) + "bad longitude " + quotedText(lon->second) +
                                    kLongitudeRange);
                    return std::nullopt;
                }
                current.coordinate = Coordinate2D{*la, *lo};
            }
            continue;
        }
        // End of an element.
        std::string value = trim(textBuffer);
        textBuffer.clear();
        const std::string& el = ev.name;
        std::string par = parent();
        bool inExtensions = inside("extensions");
        int line = ev.line;
        // An optional value: nothing when the element is empty (an absent value), false with
        // `error` set when it holds no number.
        auto number = [&](const ValueRange& range, std::optional<double>& into) -> bool {
            if (value.empty()) {
                return true;
            }
            auto v = parseNumber(value);
            if (!v) {
                return fail(error, at(source, line) + badNumber(range, value));
            }
            into = v;
            return true;
        };
        auto labelInto = [&](Labels& labels) -> bool {
            if (value.empty()) {
                return true;  // an empty label is no label
            }
            if (el == "mode") {
                auto m = motionModeFromString(value);
                if (!m) {
                    return fail(error, at(source, line) + unknownMode(value));
                }
                labels.mode = m;
            } else if (el == "environment") {
                std::string envError;
                auto e = Environment::parse(value, &envError);
                if (!e) {
                    return fail(error, at(source, line) + envError);
                }
                labels.environment = e;
            }
            return true;
        };
        if (inside("trk") && inside("trkpt") && el != "trkpt") {
            if (inExtensions) {
                if (!labelInto(ptLabels)) {
                    return std::nullopt;
                }
                if ((el == "speed" && !number(kSpeedRange, current.speed)) ||
                    (el == "course" && !number(kCourseRange, current.course))) {
                    return std::nullopt;
                }
            } else if (par == "trkpt") {
                if (el == "time" && !value.empty()) {
                    auto t = parseIsoTime(value);
                    if (!t) {
                        fail(error, at(source, line) + "bad time " + quotedText(value) +
                                        " (expected an ISO 8601 time such as "
                                        "2024-05-01T12:30:00Z, a fraction and an offset allowed, "
                                        "UTC when none)");
                        return std::nullopt;
                    }
                    current.time = *t;
                    haveTime = true;
                } else if ((el == "ele" && !number(kElevationRange, current.altitude)) ||
                           (el == "speed" && !number(kSpeedRange, current.speed)) ||
                           (el == "course" && !number(kCourseRange, current.course))) {
                    return std::nullopt;
                } else if (el == "type") {
                    if (auto m = motionModeFromString(value)) {
                        ptLabels.mode = m;
                    }
                }
            }
        } else if (el == "trkpt" && inside("trk")) {
            current.mode = ptLabels.mode    ? ptLabels.mode
                           : segLabels.mode ? segLabels.mode
                                            : trkLabels.mode;
            current.environment = ptLabels.environment    ? ptLabels.environment
                                  : segLabels.environment ? segLabels.environment
                                                          : trkLabels.environment;
            if (haveTime) {
                if (!points.empty() && current.time < points.back().time) {
                    fail(error, backwards(at(source, current.line), current, points.back(),
                                          "timed point"));
                    return std::nullopt;
                }
                current.segmentStart = newSegment && !points.empty();
                newSegment = false;
                points.push_back(current);
            } else {
                ++skipped;
            }
        } else if (el == "time" && par == "wpt") {
            ++timedWaypoints;
        } else if (inside("trkseg") && inExtensions) {
            if (!labelInto(segLabels)) {
                return std::nullopt;
            }
        } else if (inside("trk") && !inside("trkseg")) {
            if (inExtensions) {
                if (!labelInto(trkLabels)) {
                    return std::nullopt;
                }
            } else if (par == "trk" && el == "type") {
                if (auto m = motionModeFromString(value)) {
                    trkLabels.mode = m;
                }
            }
        }
        stack.pop();
    }
    if (!sawRoot) {
        fail(error, source + ": no XML content");
        return std::nullopt;
    }
    if (points.empty()) {
        // Say what the file holds instead: routes and waypoints are not replayed.
        std::vector<std::string> held;
        if (skipped > 0) {
            held.push_back(std::to_string(skipped) + " points without a time");
        }
        if (routePoints > 0) {
            held.push_back(std::to_string(routePoints) + " route points");
        }
        if (waypoints > 0) {
            held.push_back(std::to_string(waypoints) + " waypoints (" +
                           std::to_string(timedWaypoints) + " timed)");
        }
        if (skipped == 0) {
            held.push_back("no track");
        }
        std::string text;
        for (const auto& h : held) {
            text += (text.empty() ? "" : ", ") + h;
        }
        fail(error, source + ": no timed track points (" + text +
                        "); routes and waypoints are not replayed, only the timed points of <trk> "
                        "tracks");
        return std::nullopt;
    }
    auto track = Track::make(std::move(points), source, error, stop);
    if (track) {
        track->setSkippedUntimedPoints(skipped);
    }
    return track;
}

// ---------------------------------------------------------------------------------------------
namespace {

/// Reads the fields of a CSV line one after the other, handing each to `take` with its index (a
/// quoted field unquoted, any other without the blanks around it; a view valid during the call)
/// and keeping none: a line of a million fields costs no more memory than its longest field. `take`
/// answers false to end the reading there. Answers the number of fields read; nothing for an
/// unterminated quote.
template <typename Take>
std::optional<std::size_t> eachCsvField(std::string_view line, char sep, Take&& take) {
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    // Whether the field holds blanks only (a quote there opens a quoted field).
    bool blank = true;
    std::size_t count = 0;
    auto add = [&field, &blank](char c) {
        field += c;
        blank = blank && std::isspace(static_cast<unsigned char>(c));
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    add('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                add(c);
            }
        } else if (c == '"' && blank) {
            quoted = true;
            wasQuoted = true;
            field.clear();
        } else if (c == sep) {
            if (!take(count++, wasQuoted ? std::string_view(field) : trimmed(field))) {
                return count;
            }
            field.clear();
            wasQuoted = false;
            blank = true;
        } else {
            add(c);
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    take(count++, wasQuoted ? std::string_view(field) : trimmed(field));
    return count;
}

/// Whether `line` reads as CSV fields at `sep` (no unterminated quote) one of which `holds`.
template <typename Holds>
bool someCsvField(std::string_view line, char sep, Holds&& holds) {
    bool found = false;
    const bool split = eachCsvField(line, sep, [&found, &holds](std::size_t, std::string_view f) {
                           found = found || holds(std::string(f));
                           return true;
                       }).has_value();
    return split && found;
}

enum class Column { Time, Date, Lat, Lon, Alt, Acc, Speed, Course, Mode, Env };
constexpr std::size_t kColumns = 10;

const char* const kCsvColumnsText =
    "time (tracked_at, time, timestamp, datetime; or date and time), latitude (lat), longitude "
    "(lon, lng), and optionally elevation (altitude, ele, alt), accuracy (horizontal_accuracy, "
    "hacc), speed, course (bearing), mode (activity), environment (env)";
const char* const kCsvTimesText =
    "an ISO 8601 time such as 2024-05-01T12:30:00Z (a blank for the T, a fraction and an offset "
    "allowed; UTC when none), seconds since 1970, or a date column (2024-05-01) with a time "
    "column (12:30:00)";

std::optional<Column> columnOf(const std::string& rawName) {
    static const std::map<std::string, Column> names = {
        {"tracked_at", Column::Time}, {"time", Column::Time},
        {"timestamp", Column::Time},  {"datetime", Column::Time},
        {"date", Column::Date},       {"latitude", Column::Lat},
        {"lat", Column::Lat},         {"longitude", Column::Lon},
        {"lon", Column::Lon},         {"lng", Column::Lon},
        {"elevation", Column::Alt},   {"altitude", Column::Alt},
        {"ele", Column::Alt},         {"alt", Column::Alt},
        {"accuracy", Column::Acc},    {"horizontal_accuracy", Column::Acc},
        {"hacc", Column::Acc},        {"speed", Column::Speed},
        {"course", Column::Course},   {"bearing", Column::Course},
        {"mode", Column::Mode},       {"activity", Column::Mode},
        {"environment", Column::Env}, {"env", Column::Env},
    };
    auto it = names.find(lower(trim(rawName)));
    if (it == names.end()) {
        return std::nullopt;
    }
    return it->second;
}

/// A "date" column's day and a "time" column's time of day, in UTC.
std::optional<TimePoint> parseDateAndTime(const std::string& dateText,
                                          const std::string& timeText) {
    std::string date = trim(dateText);
    std::replace(date.begin(), date.end(), '/', '-');
    std::string time = trim(timeText);
    if (date.size() != 10 || time.empty() || time.find_first_of("Tt+Zz") != std::string::npos) {
        return std::nullopt;
    }
    if (std::count(time.begin(), time.end(), ':') == 1) {
        time += ":00";
    }
    return parseIsoTime(date + "T" + time + "Z");
}

std::optional<TimePoint> parseCsvTime(const std::string& text) {
    if (auto t = parseIsoTime(text)) {
        return t;
    }
    auto v = parseNumber(text);
    if (v && *v > -1e11 && *v < 1e11) {
        return fromEpochSeconds(*v);
    }
    return std::nullopt;
}

/// Whether a line is an NMEA sentence: "$" (or "!") and an address of letters and digits (a talker
/// and a sentence type, such as GPRMC, or a maker's own), then a comma.
bool isNmeaSentence(const std::string& line) {
    if (line.size() < 4 || (line[0] != '$' && line[0] != '!')) {
        return false;
    }
    std::size_t i = 1;
    while (i < line.size() && std::isalnum(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    return i >= 4 && i < line.size() && line[i] == ',';
}

/// Why a text whose first line (of number `lineNo`) names none of a track's columns is no track
/// read here, naming the format it looks like.
std::string notACsvTrack(const std::string& firstLine, int lineNo) {
    const std::string line = trim(firstLine);
    const std::string formats =
        ": a track is GPX, or CSV with a first line naming its columns (columns read: " +
        std::string(kCsvColumnsText) + ")";
    if (isNmeaSentence(line)) {
        return "an NMEA log (line " + std::to_string(lineNo) + " is the sentence " +
               quotedText(line.substr(0, line.find(','))) + "), not a track format read here" +
               formats;
    }
    if (line[0] == '{' || line[0] == '[') {
        return "JSON (line " + std::to_string(lineNo) + " begins " + quotedText(line) +
               "), not a track format read here" + formats;
    }
    const bool binary = std::any_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t';
    });
    if (binary) {
        return "binary data (line " + std::to_string(lineNo) +
               " holds control characters), not a track format read here" + formats;
    }
    // A first line of values: a CSV without its header line.
    const char sep = line.find(';') != std::string::npos    ? ';'
                     : line.find('\t') != std::string::npos ? '\t'
                                                            : ',';
    if (someCsvField(line, sep, [](const std::string& f) { return parseCsvTime(f).has_value(); })) {
        return "line " + std::to_string(lineNo) + ": a CSV without a header line (the line " +
               quotedText(line) + " holds values)" + formats;
    }
    return "neither GPX nor CSV with the columns of a track (line " + std::to_string(lineNo) +
           " reads " + quotedText(line) + ")" + formats;
}

}  // namespace

std::optional<Track> parseTrackCsv(const std::string& textIn, std::string* error,
                                   const std::string& source, const std::function<bool()>& stop) {
    // Read line by line where it lies: a long file is not copied.
    std::string_view text(textIn);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    std::string_view rest = text;
    std::string line;
    int lineNo = 0;
    // The next line, or how long it is when it is longer than a line of a track may be (it is
    // not copied then).
    std::size_t tooLong = 0;
    auto nextLine = [&rest, &line, &tooLong] {
        if (rest.empty()) {
            return false;
        }
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (end > kMaxCsvLineBytes) {
            tooLong = end;
            return true;
        }
        line.assign(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        return true;
    };
    std::map<Column, std::size_t> cols;
    // The columns read, by the number of their field in increasing order: a line's fields come in
    // that order, so each is compared with the next of these only.
    std::vector<std::pair<std::size_t, Column>> readColumns;
    std::size_t columnCount = 0;
    bool haveHeader = false;
    char sep = ',';
    std::vector<TrackPoint> points;
    // A point a line at most: room for them at once, not grown by doubling.
    points.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    // The values of a line's fields that the columns read, by column; the others are counted only.
    std::array<std::string, kColumns> values;
    auto field = [&values](Column c) -> const std::string& {
        return values[static_cast<std::size_t>(c)];
    };
    StopPoll stopped(stop);
    while (nextLine()) {
        ++lineNo;
        if (tooLong > 0) {
            fail(error, at(source, lineNo) + "longer than 1 MiB (" + std::to_string(tooLong) +
                            " bytes), where a line of a CSV track holds at most " +
                            std::to_string(kMaxCsvLineBytes) + " bytes");
            return std::nullopt;
        }
        // Asked once every few thousand lines, fields or kilobytes read.
        if (stopped(1 + line.size() / 256)) {
            fail(error, source + ": stopped");
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') {
            continue;
        }
        if (!haveHeader) {
            sep = line.find(';') != std::string::npos    ? ';'
                  : line.find('\t') != std::string::npos ? '\t'
                                                         : ',';
            // The first column whose name another one's repeats.
            std::optional<std::string> repeated;
            const auto count = eachCsvField(line, sep, [&](std::size_t i, std::string_view name) {
                if (stopped()) {
                    return false;
                }
                if (auto c = columnOf(std::string(name))) {
                    if (cols.count(*c) != 0 && !repeated) {
                        repeated = std::string(name);
                    }
                    cols.emplace(*c, i);
                }
                return true;
            });
            if (stopped(0)) {
                fail(error, source + ": stopped");
                return std::nullopt;
            }
            if (!count) {
                fail(error, at(source, lineNo) + "unterminated quote in the header");
                return std::nullopt;
            }
            if (repeated) {
                fail(error,
                     at(source, lineNo) + "column " + quotedText(*repeated) + " repeats another");
                return std::nullopt;
            }
            columnCount = *count;
            if (cols.count(Column::Time) == 0 && cols.count(Column::Date) == 0 &&
                cols.count(Column::Lat) == 0 && cols.count(Column::Lon) == 0) {
                fail(error, source + ": " + notACsvTrack(line, lineNo));
                return std::nullopt;
            }
            for (auto [c, what] :
                 {std::pair{Column::Time, "time"}, std::pair{Column::Lat, "latitude"},
                  std::pair{Column::Lon, "longitude"}}) {
                if (cols.count(c) == 0) {
                    fail(error, at(source, lineNo) + "the header has no " + what +
                                    " column (columns read: " + kCsvColumnsText + ")");
                    return std::nullopt;
                }
            }
            for (const auto& [c, index] : cols) {
                readColumns.emplace_back(index, c);
            }
            std::sort(readColumns.begin(), readColumns.end());
            haveHeader = true;
            continue;
        }
        std::size_t nextRead = 0;
        const auto count = eachCsvField(line, sep, [&](std::size_t i, std::string_view f) {
            if (stopped()) {
                return false;
            }
            if (nextRead < readColumns.size() && readColumns[nextRead].first == i) {
                values[static_cast<std::size_t>(readColumns[nextRead].second)].assign(f);
                ++nextRead;
            }
            return true;
        });
        if (stopped(0)) {
            fail(error, source + ": stopped");
            return std::nullopt;
        }
        if (!count) {
            fail(error, at(source, lineNo) + "unterminated quote");
            return std::nullopt;
        }
        if (*count != columnCount) {
            fail(error, at(source, lineNo) + "expected " + std::to_string(columnCount) +
                            " fields, found " + std::to_string(*count));
            return std::nullopt;
        }
        TrackPoint p;
        p.line = lineNo;
        const std::string& timeText = field(Column::Time);
        auto date = cols.find(Column::Date);
        auto t = date == cols.end() ? parseCsvTime(timeText)
                                    : parseDateAndTime(field(Column::Date), timeText);
        if (!t) {
            // An empty field is said to be empty, not a bad time.
            const bool noDate = date != cols.end() && trimmed(field(Column::Date)).empty();
            const bool noTime = trimmed(timeText).empty();
            std::string what = noDate && noTime
                                   ? "no date and no time: the date and time columns are empty"
                               : noDate ? "no date: the date column is empty"
                               : noTime ? "no time: the time column is empty"
                               : date == cols.end()
                                   ? "bad time " + quotedText(timeText)
                                   : "bad time " + quotedText(field(Column::Date) + " " + timeText);
            fail(error, at(source, lineNo) + what + " (times read: " + kCsvTimesText + ")");
            return std::nullopt;
        }
        p.time = *t;
        auto la = parseNumber(field(Column::Lat));
        if (!la || *la < -90.0 || *la > 90.0) {
            fail(error, at(source, lineNo) + "bad latitude " + quotedText(field(Column::Lat)) +
                            kLatitudeRange);
            return std::nullopt;
        }
        auto lo = parseNumber(field(Column::Lon));
        if (!lo || *lo < -180.0 || *lo > 180.0) {
            fail(error, at(source, lineNo) + "bad longitude " + quotedText(field(Column::Lon)) +
                            kLongitudeRange);
            return std::nullopt;
        }
        p.coordinate = Coordinate2D{*la, *lo};
        struct Optional {
            Column column;
            const ValueRange& range;
            std::optional<double> TrackPoint::*member;
        };
        for (const Optional& o :
             {Optional{Column::Alt, kElevationRange, &TrackPoint::altitude},
              Optional{Column::Acc, kAccuracyRange, &TrackPoint::horizontalAccuracy},
              Optional{Column::Speed, kSpeedRange, &TrackPoint::speed},
              Optional{Column::Course, kCourseRange, &TrackPoint::course}}) {
            auto it = cols.find(o.column);
            if (it == cols.end() || field(o.column).empty()) {
                continue;
            }
            auto v = parseNumber(field(o.column));
            if (!v) {
                fail(error, at(source, lineNo) + badNumber(o.range, field(o.column)));
                return std::nullopt;
            }
            p.*(o.member) = v;
        }
        if (cols.count(Column::Mode) != 0 && !field(Column::Mode).empty()) {
            p.mode = motionModeFromString(field(Column::Mode));
            if (!p.mode) {
                fail(error, at(source, lineNo) + unknownMode(field(Column::Mode)));
                return std::nullopt;
            }
        }
        if (cols.count(Column::Env) != 0 && !field(Column::Env).empty()) {
            std::string envError;
            p.environment = Environment::parse(field(Column::Env), &envError);
            if (!p.environment) {
                fail(error, at(source, lineNo) + envError);
                return std::nullopt;
            }
        }
        points.push_back(p);
    }
    if (!haveHeader) {
        fail(error, source + ": empty file (no header line)");
        return std::nullopt;
    }
    if (points.empty()) {
        fail(error, source + ": no track points after the header");
        return std::nullopt;
    }
    if (points.front().time > points.back().time) {
        std::reverse(points.begin(), points.end());  // newest first
    }
    return Track::make(std::move(points), source, error, stop);
}

namespace {

bool isGpxName(const std::string& path) {
    return path.size() >= 4 && lower(path.substr(path.size() - 4)) == ".gpx";
}

/// Whether the line of `text` at `first` is a CSV header naming a column of a track (no line longer
/// than a CSV track's may be).
bool namesTrackColumns(const std::string& text, std::size_t first) {
    const std::string_view line =
        std::string_view(text).substr(first, text.find('\n', first) - first);
    if (line.size() > kMaxCsvLineBytes) {
        return false;
    }
    for (char sep : {';', '\t', ','}) {
        if (someCsvField(line, sep, [](const std::string& f) { return columnOf(f).has_value(); })) {
            return true;
        }
    }
    return false;
}

/// Why `text`, whose first byte that is no blank is at `first` and is not '<', is no GPX document.
std::string notAGpxDocument(const std::string& text, std::size_t first) {
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        return "not a GPX document read here: UTF-16 text (a GPX file is read in UTF-8)";
    }
    if (first >= text.size()) {
        return "empty file: no GPX document in it";
    }
    const int line =
        1 + static_cast<int>(
                std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first), '\n'));
    const std::string rest = text.substr(first, std::min<std::size_t>(text.size() - first, 80));
    return "line " + std::to_string(line) + ": not a GPX document: it begins " +
           quotedText(rest.substr(0, rest.find('\n'))) +
           ", where a GPX document begins with <?xml or <gpx";
}

}  // namespace

std::optional<Track> readTrackFile(const std::string& path, std::string* error,
                                   std::size_t sizeLimit, const std::function<bool()>& stop) {
    std::string why;
    auto read = Files::readInputFile(path, sizeLimit, "a track file", &why);
    if (!read) {
        fail(error, why);
        return std::nullopt;
    }
    const std::string& text = *read;
    // The refusals name the file as a terminal may show it.
    const std::string source = shownText(path);
    std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i < text.size() && text[i] == '<') {
        return parseGpx(text, error, source, stop);
    }
    if (isGpxName(path) && !namesTrackColumns(text, i)) {
        // A file its name calls GPX, and no CSV track renamed, is refused as the GPX file it was
        // meant to be.
        fail(error, source + ": " + notAGpxDocument(text, i));
        return std::nullopt;
    }
    return parseTrackCsv(text, error, source, stop);
}

}  // namespace quorvel::platform
