#pragma once
// What a scenario scripts on the backend side of a replay (the built-in emulator only):
//
//   "hostEndpoint": true,                       // the host forwards to the emulator's endpoint
//   "backend": {
//     "clientTimeout": 2,                       // seconds the app's HTTP client waits (default:
//                                               // the platform's)
//     "events": [                               // "at" (and "until"): from the replay's start
//       {"at": "1:00:00", "route": "positions", "fault": "status", "status": 503, "times": 3},
//       {"at": "1:10:00", "route": "token", "fault": "noReply"},
//       {"at": "1:20:00", "route": "positions", "fault": "answerLate", "ms": 2500},
//       {"at": "2:00:00", "revoke": "tokens"},  // or "clients": the devices' credentials too
//       {"at": "2:10:00", "clear": "faults"},   // every fault still armed
//       {"at": "3:00:00", "until": "28:00:00", "route": "any", "fault": "status", "status": 503}
//     ]
//   },
//   "hardKills": [{"launch": 1, "afterMs": 700}],  // SIGKILL of a launch process, wall-clock
//   "killWindows": [{"launch": 1, "handOff": "block", "count": 1}],  // the launch kills itself
//                                               // right after its 1st hand-off of the kind
//   "storeDamage": [{"launch": 3, "damage": "garble"}]  // before launch 3: "garble" or "empty"
//   "storeLock": [{"launch": 2}]  // another process holds the store locked (every other
//                                 // connection kept out, reads too) while launch 2 runs
//   "storeFault": [{"launch": 2, "fault": "noAccess"}]  // while launch 2 runs, the file system
//                                 // refuses the store's files: "noAccess" (no file of it
//                                 // opens), "readOnlyFolder" (none is made), "fullDisk" (none
//                                 // is written)
//
// Routes: token, clientApp, registration, module, positions, confirmations, activities,
// hostEndpoint, any. Faults: status (with "status"), noReply, delay and answerLate (with "ms"),
// malformedJson, html. A fault with "until" hits every matching request until then; "until" ends
// every fault still armed. The launch that reaches an event's time asks the supervisor, which
// owns the emulator, to play it; an event plays once however many launches the replay has.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace quorvel::emulator {
class BackendEmulator;
class BackendContract;
}  // namespace quorvel::emulator

namespace quorvel::replay {

struct BackendEvent {
    double at = 0;
    std::optional<double> until;
    /// "fault" or "revoke".
    std::string action;
    std::string route;
    std::string fault;
    int status = 503;
    int ms = 0;
    int times = 1;
    /// "tokens" or "clients".
    std::string revoke;
    /// "faults": every fault still armed is cleared.
    std::string clear;
};

/// One point of the schedule: an event starts, or (`end`) its "until" comes.
struct BackendStep {
    double at = 0;
    std::size_t event = 0;
    bool end = false;
};

struct HardKill {
    int launch = 1;
    int afterMs = 0;
};

/// A launch that kills itself (SIGKILL) right after the `count`th time control left the framework
/// at a hand-off of the kind `handOff` ("request", "position-listener", "geofence-listener",
/// "activity-class", "receiver", "block", "exception-handler").
struct KillWindow {
    int launch = 1;
    std::string handOff;
    int count = 1;
};

struct StoreDamage {
    int launch = 2;
    /// "garble" (pages of the store file overwritten) or "empty" (the file cut to nothing).
    std::string damage;
};

/// A launch during which the file system refuses the store's files (the refusal's name).
struct StoreFault {
    int launch = 2;
    /// "noAccess", "readOnlyFolder" or "fullDisk".
    std::string fault;
};

struct ScenarioBackend {
    bool hostEndpoint = false;
    std::optional<double> clientTimeout;
    std::vector<BackendEvent> events;
    std::vector<HardKill> hardKills;
    std::vector<KillWindow> killWindows;
    std::vector<StoreDamage> storeDamage;
    /// The launches during which another process holds the store locked.
    std::vector<int> storeLocks;
    std::vector<StoreFault> storeFaults;

    /// The events' points in time order (an event before its end).
    std::vector<BackendStep> steps() const;
};

/// The backend part of a scenario file (empty without a file). Nothing, with `error`, when the
/// file does not read or the part is malformed.
std::optional<ScenarioBackend> readScenarioBackend(const std::optional<std::string>& scenarioFile,
                                                   std::string* error);

/// The first entry of the keys that act on one launch ("hardKills", "killWindows", "storeDamage",
/// "storeLock", "storeFault") that names a launch no replay of the scenario reaches, the scenario
/// having `killEvents` "kill" events: past the first launch, one comes after each "kill" event and
/// one after each launch killed outright. Nothing when every launch named may come.
std::optional<std::string> launchThatNeverComes(const ScenarioBackend& backend,
                                                std::size_t killEvents);

/// The entries of those keys whose launch did not run in a replay that ran `launches`: a line for
/// each, saying that it did nothing.
std::vector<std::string> entriesNotPlayed(const ScenarioBackend& backend, std::size_t launches);

/// Plays a step on the emulator; a line for the report.
std::string playBackendStep(const ScenarioBackend& backend, const BackendStep& step,
                            emulator::BackendEmulator& emulator,
                            emulator::BackendContract& contract);

/// The path of the framework's store file in `documents`.
std::string storeFilePath(const std::string& documents);

/// Damages the framework's store in `documents` as `damage` says; false with `error` when it
/// cannot.
bool damageStore(const std::string& documents, const std::string& damage, std::string* error);

/// Another process's lock on the framework's store, as a launch meets it: this process holds the
/// file with every other connection kept out (reads too) from `take` until the object goes.
class StoreLock {
public:
    /// Locks the store in `documents`; nothing, with `error`, when there is none or it cannot.
    static std::unique_ptr<StoreLock> take(const std::string& documents, std::string* error);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    explicit StoreLock(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

/// The path pattern of a route name (any method for "any").
std::pair<std::string, std::string> routeOf(const std::string& route);

}  // namespace quorvel::replay
