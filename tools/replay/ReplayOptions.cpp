/*
 * Turns the replay tool's arguments into ReplayOptions, and supplies the usage text and the offset
 * readers that scenario values use. parseOptions makes one pass over the arguments: a help flag
 * returns at once, a word that does not start with a dash becomes the track, --debug stands alone,
 * and each other known option consumes the next argument, which a helper checks before it is
 * stored. After the pass it allows at most one track and requires one unless a scenario was given.
 * Both offset readers defer to the platform simulator's time parsers.
 */
#include "ReplayOptions.h"

#include "ConsentScreenScenario.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/BackendUrls.h"
#include "platform/simulator/Scenario.h"
#include "platform/simulator/Track.h"

namespace quorvel::replay {

// The emulator command shown here is assembled from the built-in mobile key, client application
// and bundle identifier constants, so the advice always matches the built-in Info.plist values
// declared in ReplayOptions.h.
std::string usageText() {
    return "usage: quorvel-replay [options] TRACK\n"
           "       quorvel-replay [options] --scenario FILE   (the scenario names the track)\n"
           "\n"
           "Replays a recorded track (GPX or CSV) through the framework, as a phone running a "
           "host\n"
           "application would, and writes report.json, measures.json, positions.geojson and\n"
           "map.svg.\n"
           "\n"
           "  --scenario FILE  a scenario script (JSON): app states, kills and relaunches,\n"
           "                   authorisation answers, environment, background-fetch wakes,\n"
           "                   geofences the host sets\n"
           "                   (default: the app goes to the background after 5 minutes; every\n"
           "                   permission is granted)\n"
           "  --plist FILE     the host's Info.plist (default: a built-in one with a mobile key)\n"
           "  --seed N         seed of the simulated device (default: the scenario's, else 1)\n"
           "  --from T         start the replay at T: an offset from the track's first point\n"
           "                   (seconds, M:SS or H:MM:SS) or an ISO 8601 time\n"
           "  --to T           end the replay at T (same forms)\n"
           "  --max-span DAYS  refuse a replay longer than this (default: 7 days)\n"
           "  --out DIR        output folder (default: a new folder under the current one,\n"
           "                   made as the replay starts)\n"
           "  --backend URL    a running backend at an https URL that the framework takes as\n"
           "                   its backend's (a host, an optional port from 1 to 65535 and\n"
           "                   path, no query; default: an emulator started on 127.0.0.1); it\n"
           "                   must know the host's client application: for the built-in\n"
           "                   Info.plist start the emulator with\n"
           "                   quorvel-backend-emulator --client-app " +
           std::string(kBuiltInMobileKey) + ":" + kBuiltInClientApp + ":" + kBuiltInBundleId +
           "\n"
           "                   (its mobile key, client application and bundle identifier; with\n"
           "                   --plist, the plist's QVMobileKey and CFBundleIdentifier), and\n"
           "                   trust its authority with SSL_CERT_FILE=<the CA file it prints>\n"
           "  --consent-screen ANSWER  at the first launch that runs, show the consent screen\n"
           "                   and answer it: accept, or save with the switches turned on: save\n"
           "                   (none), save:customization, save:analysis,\n"
           "                   save:customization,analysis (a launch killed outright between its\n"
           "                   start and the screen leaves the next one to give that answer\n"
           "                   without the screen); with every purpose refused the positions stay\n"
           "                   on the device and none may reach the backend (default: the host\n"
           "                   grants consent without the screen)\n"
           "  --debug          turn the framework's development switch on (its diagnostic lines,\n"
           "                   log files and counters; default: as the Info.plist says, off in\n"
           "                   the built-in one)\n"
           "  -h, --help       this text\n"
           "\n"
           "Progress: on a terminal one line, rewritten in place; to a file or a pipe a line as\n"
           "each launch ends and one per replayed day.\n"
           "\n"
           "Exit status:\n"
           "  0  no problem: the framework enrolled, delivered positions if the track moves\n"
           "     more than 500 m (in a part the launches replayed that lasts past the first\n"
           "     fix of 68 m or better the simulated device could hand the app in it while the\n"
           "     app ran, as this run's permissions, location services and sources allow: a\n"
           "     launch killed outright skips the track from the furthest point it noted\n"
           "     reaching to where the next one resumes; however short the parts, when the run\n"
           "     shows what kept every position off: an Info.plist without the location usage\n"
           "     texts, a location permission denied, \"when in use\" or never asked, location\n"
           "     services off, the app suspended without the location background mode, or no\n"
           "     fix of 68 m or better from the device), and lost none the host heard, each at\n"
           "     the backend or waiting on the device (with every consent refused on the\n"
           "     consent screen none goes to the backend: they stay on the device; one the\n"
           "     host's endpoint refused and the forwarder gave up on is not lost)\n"
           "  1  bad input, or a failure of the replay\n"
           "  2  a bad command line\n"
           "  3  a problem: the outputs are written and each problem printed, as report.json's\n"
           "     \"problems\", on a FAILED line where the framework is at fault, or a NOT\n"
           "     TRACKED line where the cause lies with the user, the OS, the host's\n"
           "     configuration or the world (each cause above, while the device never could\n"
           "     hand the app such a fix with the \"always\" permission)\n"
           "\n"
           "Formats, the scenario script and the "
           "Info.plist keys: docs/formats.md.\n";
}

// `why` is passed through untouched; it may be null, as the header's default allows.
std::optional<double> parseOffset(const std::string& text, std::string* why) {
    return platform::parseTimeOffset(text, why);
}

// A JSON number is range-checked by platform::checkedOffset, a string goes through parseOffset
// with no reason kept, and any other type (null, boolean, array, object) gives nothing.
std::optional<double> offsetOf(const nlohmann::json& value) {
    if (value.is_number()) {
        return platform::checkedOffset(value.get<double>());
    }
    return value.is_string() ? parseOffset(value.get<std::string>()) : std::nullopt;
}

namespace {

// Requires a non-null `why`: the ISO branch writes through it without checking.
std::optional<TrackInstant> parseInstant(const std::string& text, std::string* why) {
    // A text with neither '-' nor 'T' is taken as an offset, so "1:30" gives an offset of 90 s;
    // any text containing either character, "-5" included, is tried as an ISO time instead.
    if (text.find_first_of("-T") == std::string::npos) {
        auto offset = parseOffset(text, why);
        return offset ? std::optional<TrackInstant>(TrackInstant{offset, std::nullopt})
                      : std::nullopt;
    }
    if (platform::parseIsoTime(text)) {
        // The ISO text is kept as written, not converted: it is resolved against the track later.
        return TrackInstant{std::nullopt, text};
    }
    *why = "expected seconds, M:SS, H:MM:SS or an ISO 8601 time, not \"" + text + "\"";
    return std::nullopt;
}

// Only plain decimal digits are accepted: no sign, space or '+', while "0" and leading zeros pass.
std::optional<std::uint64_t> parseSeed(const std::string& text) {
    // At most 19 digits, so even "9999999999999999999" fits in 64 bits and strtoull cannot
    // overflow.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        }
    }
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

std::optional<ReplayOptions> parseOptions(const std::vector<std::string>& args,
                                          std::string* error) {
    // Every refusal goes through here, so `error` must be non-null and is left untouched on
    // success.
    auto fail = [&](const std::string& why) -> std::optional<ReplayOptions> {
        *error = why;
        return std::nullopt;
    };
    ReplayOptions options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help returns at once: arguments after it are never checked, though an error earlier in
        // the list has already failed the call.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return options;
        }
        // A lone "-" and any text without a leading dash count as positional; how many there were
        // is checked only after the loop.
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--debug") {
            options.debug = true;
            continue;
        }
        // Every option that takes a value must be listed here, or it is refused as unknown before
        // its value is read.
        static const char* const kWithValue[] = {"--scenario", "--plist",   "--seed",
                                                 "--from",     "--to",      "--max-span",
                                                 "--out",      "--backend", "--consent-screen"};
        bool known = false;
        for (const char* name : kWithValue) {
            known = known || arg == name;
        }
        if (!known) {
            return fail("unknown option " + arg);
        }
        // A missing or empty next argument is refused, but a value that starts with a dash is
        // accepted, so "--out --debug" sets the output folder to "--debug".
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            return fail(arg + " needs a value");
        }
        // Pre-incrementing consumes the value, so the loop's own increment moves past it.
        const std::string& value = args[++i];
        if (arg == "--scenario") {
            options.scenario = value;
        } else if (arg == "--plist") {
            options.infoPlist = value;
        } else if (arg == "--seed") {
            // A repeated option overwrites the earlier value; a malformed seed still fails even
            // after a valid one.
            options.seed = parseSeed(value);
            if (!options.seed) {
                return fail("--seed: expected a whole number, not \"" + value + "\"");
            }
        } else if (arg == "--from" || arg == "--to") {
            std::string why;
            auto instant = parseInstant(value, &why);
            if (!instant) {
                return fail(arg + ": " + why);
            }
            (arg == "--from" ? options.from : options.to) = instant;
        } else if (arg == "--max-span") {
            // strtod must consume the whole text: "", "7d" and "inf" are refused, and the
            // finiteness test also rejects "nan".
            char* end = nullptr;
            double days = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !std::isfinite(days)) {
                return fail("--max-span: expected a number of days, not \"" + value + "\"");
            }
            // The span must lie in (0, 3660] days, so "0" and "-1" fail here rather than as
            // malformed numbers.
            if (days <= 0 || days > 3660) {
                return fail("--max-span: " + value +
                            " days is not allowed: a replay may span more than 0 and at most "
                            "3660 days");
            }
            options.maxSpanDays = days;
        } else if (arg == "--out") {
            options.out = value;
        } else if (arg == "--consent-screen") {
            // The answer is only validated here and is stored as the text given, not as its parsed
            // form.
            if (!parseConsentScreenAnswer(value)) {
                return fail(
                    "--consent-screen: expected accept, save or save:customization,analysis"
                    " (either or both), not \"" +
                    value + "\"");
            }
            options.consentScreen = value;
        } else {
            // A base the framework takes as its backend's, by the framework's own rule.
            std::string why;
            // Only --backend reaches this branch, since every other name in kWithValue is handled
            // above; a refused base reports the framework's own reason.
            if (!readBackendBase(value, &why)) {
                return fail("--backend: \"" + value + "\" is refused: " + why);
            }
            options.backend = value;
        }
    }
    // Only the second positional is named, even when more than two were given.
    if (positional.size() > 1) {
        return fail("one track only, not \"" + positional[1] + "\" as well");
    }
    // With a scenario the track may be omitted; if both are given, the positional track is still
    // stored.
    if (positional.empty() && !options.scenario) {
        return fail("no track given");
    }
    if (!positional.empty()) {
        options.track = positional[0];
    }
    return options;
}

}  // namespace quorvel::replay
