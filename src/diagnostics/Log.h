#pragma once
// The diagnostic channels every component logs through.
//
// The debug channel (logDebugMode) is meant for the host application's developer: it prints
// "[Quorvel]: " and the message unless switched off. Every other channel is a file channel, meant
// for development of the framework itself: it prints to the console and appends a line to a
// per-day file of its own in the Documents directory, but only when the host's Info.plist sets
// "QVDebugLogDevelopment"; without it a file channel costs one flag test: the message of a file
// channel's call is evaluated only when the channel writes (the macros at the end of this file
// make every `Log::logErrors(message)` and its siblings such a call).
//
// A message is always data: it is printed and stored unchanged, never used as a format. Never
// put a credential value into a message.
#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvel {

class Log {
public:
    Log() = delete;

    /// The development switch: the host's Info.plist Boolean "QVDebugLogDevelopment", read once.
    static bool testing();

    /// The debug channel's switch: initially the negation of the Info.plist Boolean
    /// "QVDisableDebugLogs"; the facade's enableDebug: changes it for the rest of the process.
    static bool debug();
    static void setDebug(bool enabled);

    /// "[Quorvel]: " + message on the console while `debug()` holds. Never writes a file.
    static void logDebugMode(const std::string& message) {
        if (debug()) {
            writeDebug(message);
        }
    }

    // The file channels; each writes only under the development switch.
    static void logErrors(const std::string& m) { channel(Channel::Errors, m); }
    static void logBehaviour(const std::string& m) { channel(Channel::Behaviour, m); }
    static void logPushMa(const std::string& m) { channel(Channel::PushMa, m); }
    static void logLocationsTracker(const std::string& m) { channel(Channel::LocationsTracker, m); }
    static void logLocationsPushed(const std::string& m) { channel(Channel::LocationsPushed, m); }
    static void logAdaptivity2(const std::string& m) { channel(Channel::Adaptivity2, m); }
    static void logTrackingAdaptivity(const std::string& m) {
        channel(Channel::TrackingAdaptivity, m);
    }
    static void logHistoryLocations(const std::string& m) { channel(Channel::HistoryLocations, m); }
    static void logConnection(const std::string& m) { channel(Channel::Connection, m); }
    static void logGeneric(const std::string& m) { channel(Channel::Generic, m); }
    static void logAdaptiveness(const std::string& m) { channel(Channel::Adaptiveness, m); }
    static void logUpdatePosition(const std::string& m) { channel(Channel::UpdatePosition, m); }
    static void logMotionActivity(const std::string& m) { channel(Channel::MotionActivity, m); }
    static void logGroup(const std::string& m) { channel(Channel::Group, m); }
    static void logGeofence(const std::string& m) { channel(Channel::Geofence, m); }
    static void logGeofenceRemote(const std::string& m) { channel(Channel::GeofenceRemote, m); }
    static void logModule(const std::string& m) { channel(Channel::Module, m); }
    static void logPositionsTracker(const std::string& m) { channel(Channel::PositionsTracker, m); }
    static void logLocationUploaderEngine(const std::string& m) {
        channel(Channel::LocationUploaderEngine, m);
    }
    static void logLocationUploaderEngineStateQueue(const std::string& m) {
        channel(Channel::LocationUploaderEngineStateQueue, m);
    }
    static void logNewVisitEngine(const std::string& m) { channel(Channel::NewVisitEngine, m); }
    static void logPositionTrip(const std::string& m) { channel(Channel::PositionTrip, m); }
    static void logStreaming(const std::string& m) { channel(Channel::Streaming, m); }

    /// Background-task counters, kept in the store (`taskCounterStore()`) under each task's name,
    /// and a summary block appended to the day's "-ManagementTask.txt" file (development switch
    /// only). `start` true counts a task up, false down; an absent id resets every counter.
    static void logManagementTask(bool start, const std::optional<std::string>& id);

    /// The twelve counters the summary block reports, in order: store key and label.
    struct TaskCounter {
        const char* key;
        const char* label;
    };
    static const std::vector<TaskCounter>& taskCounters();

    /// The file-name endings of every file channel ("-LogErrors.txt", ...): the log files are
    /// named "Quorvel-" + UTC day + one of these.
    static const std::vector<std::string>& fileSuffixes();

    enum class Channel {
        Errors,
        Behaviour,
        PushMa,
        LocationsTracker,
        LocationsPushed,
        Adaptivity2,
        TrackingAdaptivity,
        HistoryLocations,
        Connection,
        Generic,
        Adaptiveness,
        UpdatePosition,
        MotionActivity,
        Group,
        Geofence,
        Module,
        PositionsTracker,
        LocationUploaderEngine,
        LocationUploaderEngineStateQueue,
        NewVisitEngine,
        PositionTrip,
        Streaming,
        GeofenceRemote,
    };
    /// Writes a file channel's line (the macros below call it under the development switch).
    static void writeChannel(Channel c, const std::string& message) { write(c, message); }

private:
    static void channel(Channel c, const std::string& message) {
        if (testing()) {
            write(c, message);
        }
    }
    static bool readDevelopmentSwitch();
    static void write(Channel c, const std::string& message);
    static void writeDebug(const std::string& message);
};

namespace detail {
template <typename T>
std::string describe(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        // Shortest text that reads back as the same number, with ".0" on whole numbers.
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string text(buffer, result.ptr);
        if (text.find_first_of(".eEn") == std::string::npos) {
            text += ".0";
        }
        return text;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else {
        return std::string(value);
    }
}
}  // namespace detail

/// The text of a value that may be absent, for log messages: "nil" when absent, otherwise the
/// value's own text.
template <typename T>
std::string toString(const std::optional<T>& value) {
    return value ? detail::describe(*value) : std::string("nil");
}

}  // namespace quorvel

// Every call of a file channel, `Log::logErrors(message)` and its siblings, becomes
// `Log::testing() ? <write the message> : void()`: the message is built only under the development
// switch.
#define QV_LOG_LAZILY_(channel, ...) \
    testing() ? ::quorvel::Log::writeChannel(::quorvel::Log::Channel::channel, __VA_ARGS__) : void()
#define logErrors(...) QV_LOG_LAZILY_(Errors, __VA_ARGS__)
#define logBehaviour(...) QV_LOG_LAZILY_(Behaviour, __VA_ARGS__)
#define logPushMa(...) QV_LOG_LAZILY_(PushMa, __VA_ARGS__)
#define logLocationsTracker(...) QV_LOG_LAZILY_(LocationsTracker, __VA_ARGS__)
#define logLocationsPushed(...) QV_LOG_LAZILY_(LocationsPushed, __VA_ARGS__)
#define logAdaptivity2(...) QV_LOG_LAZILY_(Adaptivity2, __VA_ARGS__)
#define logTrackingAdaptivity(...) QV_LOG_LAZILY_(TrackingAdaptivity, __VA_ARGS__)
#define logHistoryLocations(...) QV_LOG_LAZILY_(HistoryLocations, __VA_ARGS__)
#define logConnection(...) QV_LOG_LAZILY_(Connection, __VA_ARGS__)
#define logGeneric(...) QV_LOG_LAZILY_(Generic, __VA_ARGS__)
#define logAdaptiveness(...) QV_LOG_LAZILY_(Adaptiveness, __VA_ARGS__)
#define logUpdatePosition(...) QV_LOG_LAZILY_(UpdatePosition, __VA_ARGS__)
#define logMotionActivity(...) QV_LOG_LAZILY_(MotionActivity, __VA_ARGS__)
#define logGroup(...) QV_LOG_LAZILY_(Group, __VA_ARGS__)
#define logGeofence(...) QV_LOG_LAZILY_(Geofence, __VA_ARGS__)
#define logGeofenceRemote(...) QV_LOG_LAZILY_(GeofenceRemote, __VA_ARGS__)
#define logModule(...) QV_LOG_LAZILY_(Module, __VA_ARGS__)
#define logPositionsTracker(...) QV_LOG_LAZILY_(PositionsTracker, __VA_ARGS__)
#define logLocationUploaderEngine(...) QV_LOG_LAZILY_(LocationUploaderEngine, __VA_ARGS__)
#define logLocationUploaderEngineStateQueue(...) \
    QV_LOG_LAZILY_(LocationUploaderEngineStateQueue, __VA_ARGS__)
#define logNewVisitEngine(...) QV_LOG_LAZILY_(NewVisitEngine, __VA_ARGS__)
#define logPositionTrip(...) QV_LOG_LAZILY_(PositionTrip, __VA_ARGS__)
#define logStreaming(...) QV_LOG_LAZILY_(Streaming, __VA_ARGS__)
