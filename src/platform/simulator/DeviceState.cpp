// The simulated device's state across processes: what survives the app's process (the world, the
// OS's state, the instrumentation) written as JSON, and read back in a new process.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/files/Files.h"
#include "platform/runtime/Utf8.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {
namespace device_state {

// Written as "format" by deviceState; restoreDeviceState refuses any state whose "format" differs
// before it reads anything else.
constexpr int kFormat = 1;

json timeJson(TimePoint t) {
    return t.time_since_epoch().count();
}

// Readers of a saved state refuse (throw, which the restore reports) what the running simulator
// could not hold: wrong kinds, reals in integer fields, values out of their range.
std::int64_t wholeFrom(const json& j, std::int64_t low, std::int64_t high) {
    // Unsigned and signed JSON integers are checked apart, so a value above the int64 range is
    // never cast before its bounds test. A real such as 3.0 matches neither branch and throws. For
    // low 0 and high 10, an unsigned 12 fails the first test and throws.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        // The high >= 0 test keeps a negative high from becoming a huge unsigned bound. Once u is
        // at most high it fits in int64, so the cast for the low test is exact.
        if (high >= 0 && u <= static_cast<std::uint64_t>(high) &&
            static_cast<std::int64_t>(u) >= low) {
            return static_cast<std::int64_t>(u);
        }
    } else if (j.is_number_integer()) {
        const auto i = j.get<std::int64_t>();
        if (i >= low && i <= high) {
            return i;
        }
    }
    throw std::invalid_argument("expected a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", found " + j.dump());
}

std::uint64_t countFrom(const json& j) {
    // Accepts 0 through the int64 maximum, so an unsigned value above that throws instead of
    // reading as its uint64 value.
    return static_cast<std::uint64_t>(wholeFrom(j, 0, std::numeric_limits<std::int64_t>::max()));
}

int intFrom(const json& j) {
    return static_cast<int>(
        wholeFrom(j, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

double finiteFrom(const json& j, double low, double high) {
    // Any JSON number passes the kind test, integers included, while the strings realJson writes
    // for NaN and infinity are refused here.
    if (j.is_number()) {
        const double d = j.get<double>();
        if (std::isfinite(d) && d >= low && d <= high) {
            return d;
        }
    }
    throw std::invalid_argument("expected a number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", found " + j.dump());
}

// Times in microseconds since 1970, up to the year 2500: far from the clock's limits.
constexpr std::int64_t kLatestTime = 16725225600LL * 1000000LL;

TimePoint timeFrom(const json& j) {
    return TimePoint(Duration(wholeFrom(j, -kLatestTime, kLatestTime)));
}

/// A double that may not be finite (an injected fix): a number, or "NaN", "inf", "-inf".
json realJson(double v) {
    // JSON numbers cannot hold NaN or infinity (nlohmann dumps them as null), so these become
    // strings that realFrom maps back.
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return v;
}

double realFrom(const json& j) {
    if (!j.is_string()) {
        // Non-strings go to nlohmann's conversion, which throws its own type error for null,
        // arrays and objects. No range is checked, so an injected value reads back as it was
        // saved.
        return j.get<double>();
    }
    const std::string text = j.get<std::string>();
    if (text == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "inf" || text == "-inf") {
        return text == "inf" ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
    }
    // The match is exact, so "Inf" or "nan" fails the whole restore.
    throw std::invalid_argument("not a number: \"" + text + "\"");
}

json locationJson(const Location& l) {
    return json{{"latitude", realJson(l.latitude())},
                {"longitude", realJson(l.longitude())},
                {"altitude", realJson(l.altitude())},
                {"horizontalAccuracy", realJson(l.horizontalAccuracy())},
                {"verticalAccuracy", realJson(l.verticalAccuracy())},
                {"course", realJson(l.course())},
                {"speed", realJson(l.speed())},
                {"timestamp", timeJson(l.timestamp())}};
}

Location locationFrom(const json& j) {
    // A missing key makes at() throw nlohmann's out_of_range, which the restore reports like any
    // other reader error.
    return Location(Coordinate2D{realFrom(j.at("latitude")), realFrom(j.at("longitude"))},
                    realFrom(j.at("altitude")), realFrom(j.at("horizontalAccuracy")),
                    realFrom(j.at("verticalAccuracy")), realFrom(j.at("course")),
                    realFrom(j.at("speed")), timeFrom(j.at("timestamp")));
}

}  // namespace device_state

using namespace device_state;

json DeviceSimulator::Parts::deviceState() {
    instruments.stats();  // brings the counters up to now
    // The saved clock time becomes the new process's virtual clock on restore, and the seed goes
    // back into the settings.
    json state{{"format", kFormat}, {"time", timeJson(Clock::now())}, {"seed", settings_.seed}};
    // Each part adds its own top-level keys to the same object; Fixes, for one, writes
    // "lastLocation", "random" and "noise".
    world.save(state);
    motion.save(state);
    managers.save(state);
    fixes.save(state);
    permissions.save(state);
    lifecycle.save(state);
    instruments.save(state);
    regions.save(state);
    significantChanges.save(state);
    return state;
}

bool DeviceSimulator::Parts::restoreDeviceState(const json& state, std::string* error) {
    // Every early exit goes through here and returns false before any member of Parts has changed.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = "device state: " + why;
        }
        return false;
    };
    // Everything is read first; the simulator changes only once all of it has read well.
    struct Read {
        TimePoint time;
        World::Saved world;
        SimulatorSettings settings;
        AppLifecycle::Saved lifecycle;
        Regions::Saved regions;
        SignificantChanges::Saved significantChanges;
        Fixes::Saved fixes;
        ManagerRegistry::Saved managers;
        MotionSimulation::Saved motion;
        Instrumentation::Saved instruments;
    } r;
    // A throw from any reader (std::invalid_argument, or nlohmann's at() and get() exceptions) is
    // caught below, and the running simulator stays as it was.
    try {
        // Checked first, so a file of another kind or version is named as such instead of failing
        // on whichever key it lacks.
        if (!state.is_object() || !state.contains("format") ||
            state.at("format") != json(kFormat)) {
            return fail("not a saved device state of this version");
        }
        r.time = timeFrom(state.at("time"));
        r.world = World::read(state);
        // Starts from the running settings, so only the seed and whatever Permissions::read sets
        // come from the file.
        r.settings = settings_;
        const json& seed = state.at("seed");
        // In nlohmann, is_number_integer holds for signed and unsigned alike, so only reals and
        // non-numbers are refused. A seed of -1 becomes 2^64 − 1.
        if (!seed.is_number_integer()) {
            throw std::invalid_argument("expected a whole seed, found " + seed.dump());
        }
        // A negative seed reads as a large one, as it always has.
        r.settings.seed = seed.is_number_unsigned()
                              ? seed.get<std::uint64_t>()
                              : static_cast<std::uint64_t>(seed.get<std::int64_t>());
        // Permissions have no Saved of their own: their values go into r.settings, which replaces
        // settings_ only after every read succeeds.
        Permissions::read(state, r.settings);
        r.lifecycle = AppLifecycle::read(state);
        r.regions = Regions::read(state);
        r.significantChanges = SignificantChanges::read(state);
        r.fixes = Fixes::read(state);
        r.managers = ManagerRegistry::read(state);
        r.motion = MotionSimulation::read(state);
        r.instruments = Instrumentation::read(state);
    } catch (const std::exception& e) {
        return fail(shownText(e.what()));
    }

    // The process that saved the device has gone: nothing of the app lives on here.
    world.stopTicking();
    forgetProcess();

    // The clock stands at the saved moment before any part is restored.
    Clock::useVirtual(r.time);
    // Settings come in before the parts, which read them through settings_ (stepNoise and
    // accuracyOf among them).
    settings_ = r.settings;
    fixes.restore(r.fixes);
    regions.restore(r.regions);
    significantChanges.restore(r.significantChanges);
    managers.restore(r.managers);
    instruments.restore(r.instruments, r.time);
    world.restore(r.world);
    motion.restore(r.motion);
    // Lifecycle takes the world's last tick from r.world, not from the restored world object.
    lifecycle.restore(r.lifecycle, r.world.lastTick);
    regions.resumeDeliveries(r.regions);
    instruments.logEvent("device state restored in a new process");
    instruments.snapshot();
    // Ticking resumes last, from the saved time, once every part is restored and the restore is
    // logged.
    world.resumeTicking(r.time);
    return true;
}

bool DeviceSimulator::Parts::writeDeviceState(const std::string& path, std::string* error) {
    // Compact output. Invalid UTF-8 in a string is replaced instead of making dump throw.
    const std::string text = deviceState().dump(-1, ' ', false, json::error_handler_t::replace);
    if (!Files::writeWhole(path, text)) {
        if (error != nullptr) {
            *error = path + ": cannot be written";
        }
        return false;
    }
    return true;
}

bool DeviceSimulator::Parts::readDeviceState(const std::string& path, std::string* error) {
    // Reads at most kDeviceStateFileSizeLimit bytes; when nothing comes back, this returns false
    // without adding a message of its own.
    auto text =
        Files::readInputFile(path, kDeviceStateFileSizeLimit, "a saved device state", error);
    if (!text) {
        return false;
    }
    // With exceptions off, malformed text becomes a discarded value instead of a throw.
    json state = json::parse(*text, nullptr, false);
    if (state.is_discarded()) {
        if (error != nullptr) {
            *error = shownText(path) + ": device state: not JSON";
        }
        return false;
    }
    std::string why;
    // The restore's message already begins "device state: ", so the result reads "<path>: device
    // state: …".
    if (!restoreDeviceState(state, &why)) {
        if (error != nullptr) {
            *error = shownText(path) + ": " + why;
        }
        return false;
    }
    return true;
}

}  // namespace quorvel::platform
