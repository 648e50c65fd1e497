#pragma once
// The replay host's command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::replay {

/// A point of the track: an offset from its first point (seconds, "M:SS" or "H:MM:SS") or a time
/// (ISO 8601).
struct TrackInstant {
    std::optional<double> offsetSeconds;
    std::optional<std::string> isoTime;
};

/// What the host of the built-in Info.plist enrols with: its mobile key (QVMobileKey), the client
/// application the backend knows by that key, and its bundle identifier (CFBundleIdentifier).
inline constexpr const char* kBuiltInMobileKey = "replay-mobile-key";
inline constexpr const char* kBuiltInClientApp = "replay-client-app";
inline constexpr const char* kBuiltInBundleId = "org.quorvel.replayhost";

struct ReplayOptions {
    /// Empty when the scenario names the track.
    std::string track;
    std::optional<std::string> scenario;
    std::optional<std::string> infoPlist;
    std::optional<std::uint64_t> seed;
    std::optional<TrackInstant> from;
    std::optional<TrackInstant> to;
    /// The longest replay accepted, in days.
    double maxSpanDays = 7.0;
    std::optional<std::string> out;
    std::optional<std::string> backend;
    /// How the user answers the consent screen at the first launch (see ConsentScreenScenario.h);
    /// absent: the host grants consent directly.
    std::optional<std::string> consentScreen;
    /// Turns the framework's development switch on (its diagnostic lines, files and counters),
    /// whatever the Info.plist says.
    bool debug = false;
    bool help = false;
};

/// Reads the arguments (without the program name). Nothing, with `error` set, for an unknown
/// option, a missing or malformed value, or no track.
std::optional<ReplayOptions> parseOptions(const std::vector<std::string>& args, std::string* error);

/// The usage text.
std::string usageText();

/// Seconds of "SS", "M:SS" or "H:MM:SS" (a fraction on the last part, minutes and seconds below
/// 60), or nothing with `why`.
std::optional<double> parseOffset(const std::string& text, std::string* why = nullptr);

/// Seconds of a scenario value: a number of seconds (0 to a century) or a text `parseOffset`
/// reads; nothing otherwise.
std::optional<double> offsetOf(const nlohmann::json& value);

}  // namespace quorvel::replay
