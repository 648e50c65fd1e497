/*
 * Reads the scenario keys that act on the backend emulator and on single launches into a
 * ScenarioBackend, and applies them during the replay. readScenarioBackend checks each key
 * strictly: helpers throw Malformed, and one catch turns it into a message prefixed with the
 * file's path. steps() orders every event's start and optional end in time, and playBackendStep
 * applies each step to the emulator and returns a line describing it. The launch checks compare
 * the launch numbers in the scenario with how many launches can run or did run. damageStore and
 * StoreLock act on the SQLite store file between launches.
 */
#include "ReplayBackend.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <set>

#include "ReplayOptions.h"
#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/Scenario.h"
#include "storage/CoreDataController.h"

#include <sqlite3.h>
#include <unistd.h>

namespace quorvel::replay {

using emulator::BackendContract;
using emulator::BackendEmulator;
using emulator::Fault;
using nlohmann::json;

namespace {

// Thrown only inside readScenarioBackend's try block, and carries the message without the file
// name.
struct Malformed {
    std::string text;
};

// Calls the namespace-level replay::offsetOf, which gives nothing for a bad value, and turns that
// nothing into Malformed.
double offsetOf(const json& value, const std::string& where) {
    auto seconds = replay::offsetOf(value);
    if (!seconds) {
        throw Malformed{where + ": expected seconds or \"H:MM:SS\""};
    }
    return *seconds;
}

// The range is checked on the long long value before get<int>, so a number beyond int is refused
// instead of being cut down. For example, status 600 fails with "at least 100 and at most 599",
// and a float such as 3.0 fails because it is not an integer.
int intOf(const json& value, const std::string& where, int least, int most = INT_MAX) {
    if (!value.is_number_integer() || value.get<long long>() < least ||
        value.get<long long>() > most) {
        throw Malformed{where + ": expected a whole number of at least " + std::to_string(least) +
                        (most == INT_MAX ? "" : " and at most " + std::to_string(most))};
    }
    return value.get<int>();
}

// The names readEvent accepts for "route". Each must have a branch in routeOf, and "any" falls
// through to its wildcard.
const char* const kRoutes[] = {"token",         "clientApp",  "registration", "module", "positions",
                               "confirmations", "activities", "hostEndpoint", "any"};
const char* const kFaults[] = {"status", "noReply", "delay", "answerLate", "malformedJson", "html"};

// An empty text matches no name, so a missing "fault" or "route" is refused by the same check.
template <std::size_t N>
bool oneOf(const std::string& text, const char* const (&names)[N]) {
    return std::any_of(std::begin(names), std::end(names),
                       [&text](const char* n) { return text == n; });
}

// Reads every key first, then decides the kind in this order: "clear", then "revoke", then a
// fault. A "clear" or "revoke" event returns before the fault and route checks.
BackendEvent readEvent(const json& entry, const std::string& where) {
    if (!entry.is_object()) {
        throw Malformed{where + ": expected an object"};
    }
    BackendEvent e;
    bool haveAt = false;
    for (const auto& [key, value] : entry.items()) {
        const std::string name = where + "." + key;
        if (key == "at") {
            e.at = offsetOf(value, name);
            haveAt = true;
        } else if (key == "until") {
            e.until = offsetOf(value, name);
        } else if (key == "route" || key == "fault" || key == "revoke" || key == "clear") {
            if (!value.is_string()) {
                throw Malformed{name + ": expected a text"};
            }
            (key == "route"   ? e.route
             : key == "fault" ? e.fault
             : key == "clear" ? e.clear
                              : e.revoke) = value.get<std::string>();
        } else if (key == "status") {
            // An HTTP status: three digits, 100 to 599.
            e.status = intOf(value, name, 100, 599);
        } else if (key == "ms") {
            // Milliseconds used only by the delay and answerLate faults.
            e.ms = intOf(value, name, 0);
        } else if (key == "times") {
            // How many requests the fault hits. playBackendStep ignores it when "until" is given.
            e.times = intOf(value, name, 1);
        } else {
            throw Malformed{name + ": unknown key"};
        }
    }
    // Checked after the loop because keys come in any order.
    if (!haveAt) {
        throw Malformed{where + ": an event needs \"at\""};
    }
    // A "clear" event allows no revoke, fault, route or until, and "faults" is the only value it
    // takes.
    if (!e.clear.empty()) {
        if (e.clear != "faults" || !e.revoke.empty() || !e.fault.empty() || !e.route.empty() ||
            e.until) {
            throw Malformed{where + ": \"clear\": \"faults\" stands alone"};
        }
        e.action = "clear";
        return e;
    }
    // A revocation has the same restriction as "clear", apart from the two values it takes.
    if (!e.revoke.empty()) {
        if (e.revoke != "tokens" && e.revoke != "clients") {
            throw Malformed{where + ".revoke: expected tokens or clients"};
        }
        if (!e.fault.empty() || !e.route.empty() || e.until) {
            throw Malformed{where + ": a revocation takes no fault, route or until"};
        }
        e.action = "revoke";
        return e;
    }
    // Reaching here means the event is a fault, so an object with only "at" is refused for lacking
    // "fault".
    if (!oneOf(e.fault, kFaults)) {
        throw Malformed{where +
                        ".fault: expected status, noReply, delay, answerLate, "
                        "malformedJson or html"};
    }
    if (!oneOf(e.route, kRoutes)) {
        throw Malformed{where +
                        ".route: expected token, clientApp, registration, module, "
                        "positions, confirmations, activities, hostEndpoint or any"};
    }
    // "until" must be strictly later: "at": 60 with "until": 60 is refused.
    if (e.until && *e.until <= e.at) {
        throw Malformed{where + ".until: must come after \"at\""};
    }
    e.action = "fault";
    return e;
}

// Only delay and answerLate read ms. A status of 503 becomes 200 for malformedJson and 502 for
// html, and any other status passes through unchanged. For example, malformedJson with status 404
// gives malformedJson(404).
Fault faultOf(const BackendEvent& e) {
    if (e.fault == "noReply") {
        return Fault::noReply();
    }
    if (e.fault == "delay") {
        return Fault::delayed(std::chrono::milliseconds(e.ms));
    }
    if (e.fault == "answerLate") {
        return Fault::answerLate(std::chrono::milliseconds(e.ms));
    }
    if (e.fault == "malformedJson") {
        return Fault::malformedJson(e.status == 503 ? 200 : e.status);
    }
    if (e.fault == "html") {
        return Fault::html(e.status == 503 ? 502 : e.status);
    }
    return Fault::withStatus(e.status);
}

}  // namespace

// Each event gives a start step, and an end step when it has "until". The stable sort keeps steps
// at equal times in file order. For example, A at 10 until 30 and B at 20 give A start at 10, B at
// 20, then A's end at 30.
std::vector<BackendStep> ScenarioBackend::steps() const {
    std::vector<BackendStep> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        out.push_back({events[i].at, i, false});
        if (events[i].until) {
            out.push_back({*events[i].until, i, true});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const BackendStep& a, const BackendStep& b) { return a.at < b.at; });
    return out;
}

// With no scenario file the result is an empty ScenarioBackend, not nothing. Top-level keys other
// than those read here are not checked in this function.
std::optional<ScenarioBackend> readScenarioBackend(const std::optional<std::string>& scenarioFile,
                                                   std::string* error) {
    ScenarioBackend out;
    if (!scenarioFile) {
        return out;
    }
    auto text = platform::Files::readInputFile(*scenarioFile, platform::kScenarioFileSizeLimit,
                                               "a scenario", error);
    if (!text) {
        return std::nullopt;
    }
    // Parsing without exceptions gives a discarded value for bad JSON, which is_object rejects
    // along with valid non-objects.
    json scenario = json::parse(*text, nullptr, false);
    if (!scenario.is_object()) {
        *error = *scenarioFile + ": cannot be read as a scenario";
        return std::nullopt;
    }
    try {
        if (scenario.contains("hostEndpoint")) {
            if (!scenario["hostEndpoint"].is_boolean()) {
                throw Malformed{"hostEndpoint: expected true or false"};
            }
            out.hostEndpoint = scenario["hostEndpoint"].get<bool>();
        }
        if (scenario.contains("backend")) {
            const json& backend = scenario["backend"];
            if (!backend.is_object()) {
                throw Malformed{"backend: expected an object"};
            }
            for (const auto& [key, value] : backend.items()) {
                if (key == "clientTimeout") {
                    // The timeout must be a number that platform::checkedOffset accepts and must
                    // be above 0.
                    if (!value.is_number() || !platform::checkedOffset(value.get<double>()) ||
                        value.get<double>() <= 0) {
                        throw Malformed{"backend.clientTimeout: expected seconds above 0"};
                    }
                    out.clientTimeout = value.get<double>();
                } else if (key == "events") {
                    if (!value.is_array()) {
                        throw Malformed{"backend.events: expected a list"};
                    }
                    // Each event's position goes into its messages as "backend.events[i]", so an
                    // error points at the entry.
                    for (std::size_t i = 0; i < value.size(); ++i) {
                        out.events.push_back(
                            readEvent(value[i], "backend.events[" + std::to_string(i) + "]"));
                    }
                } else {
                    throw Malformed{"backend." + key + ": unknown key"};
                }
            }
        }
        if (scenario.contains("hardKills")) {
            const json& kills = scenario["hardKills"];
            if (!kills.is_array()) {
                throw Malformed{"hardKills: expected a list"};
            }
            for (std::size_t i = 0; i < kills.size(); ++i) {
                const std::string where = "hardKills[" + std::to_string(i) + "]";
                // Exactly the two keys: an extra key is refused, not ignored.
                if (!kills[i].is_object() || !kills[i].contains("launch") ||
                    !kills[i].contains("afterMs") || kills[i].size() != 2) {
                    throw Malformed{where + ": expected {\"launch\": N, \"afterMs\": MS}"};
                }
                out.hardKills.push_back({intOf(kills[i]["launch"], where + ".launch", 1),
                                         intOf(kills[i]["afterMs"], where + ".afterMs", 0)});
            }
        }
        if (scenario.contains("killWindows")) {
            const json& kills = scenario["killWindows"];
            if (!kills.is_array()) {
                throw Malformed{"killWindows: expected a list"};
            }
            for (std::size_t i = 0; i < kills.size(); ++i) {
                const std::string where = "killWindows[" + std::to_string(i) + "]";
                const json& k = kills[i];
                // The hand-off name must be one that platform::handOffNamed accepts, and is stored
                // as the text.
                const bool known = k.is_object() && k.contains("handOff") &&
                                   k["handOff"].is_string() &&
                                   platform::handOffNamed(k["handOff"].get<std::string>());
                if (!known || k.size() != 3 || !k.contains("launch") || !k.contains("count")) {
                    throw Malformed{where +
                                    ": expected {\"launch\": N, \"handOff\": KIND, \"count\": N}"
                                    " with KIND one of request, position-listener, "
                                    "geofence-listener, activity-class, receiver, block, "
                                    "exception-handler"};
                }
                out.killWindows.push_back({intOf(k["launch"], where + ".launch", 1),
                                           k["handOff"].get<std::string>(),
                                           intOf(k["count"], where + ".count", 1)});
            }
        }
        if (scenario.contains("storeDamage")) {
            const json& damages = scenario["storeDamage"];
            if (!damages.is_array()) {
                throw Malformed{"storeDamage: expected a list"};
            }
            for (std::size_t i = 0; i < damages.size(); ++i) {
                const std::string where = "storeDamage[" + std::to_string(i) + "]";
                const json& d = damages[i];
                // The launch must be at least 2, as for storeLock, and the damage is one of two
                // names.
                if (!d.is_object() || d.size() != 2 || !d.contains("launch") ||
                    !d.contains("damage") || !d["damage"].is_string() ||
                    (d["damage"] != "garble" && d["damage"] != "empty")) {
                    throw Malformed{where +
                                    ": expected {\"launch\": N, \"damage\": \"garble\" or "
                                    "\"empty\"}"};
                }
                out.storeDamage.push_back(
                    {intOf(d["launch"], where + ".launch", 2), d["damage"].get<std::string>()});
            }
        }
        if (scenario.contains("storeLock")) {
            const json& locks = scenario["storeLock"];
            if (!locks.is_array()) {
                throw Malformed{"storeLock: expected a list"};
            }
            for (std::size_t i = 0; i < locks.size(); ++i) {
                const std::string where = "storeLock[" + std::to_string(i) + "]";
                if (!locks[i].is_object() || locks[i].size() != 1 || !locks[i].contains("launch")) {
                    throw Malformed{where + ": expected {\"launch\": N}"};
                }
                // The first launch makes the store: a later one can find it locked.
                out.storeLocks.push_back(intOf(locks[i]["launch"], where + ".launch", 2));
            }
        }
        if (scenario.contains("storeFault")) {
            const json& faults = scenario["storeFault"];
            if (!faults.is_array()) {
                throw Malformed{"storeFault: expected a list"};
            }
            // Unlike damage and locks, a store fault may hit the first launch.
            for (std::size_t i = 0; i < faults.size(); ++i) {
                const std::string where = "storeFault[" + std::to_string(i) + "]";
                const json& f = faults[i];
                if (!f.is_object() || f.size() != 2 || !f.contains("launch") ||
                    !f.contains("fault") || !f["fault"].is_string() ||
                    (f["fault"] != "noAccess" && f["fault"] != "readOnlyFolder" &&
                     f["fault"] != "fullDisk")) {
                    throw Malformed{where +
                                    ": expected {\"launch\": N, \"fault\": \"noAccess\", "
                                    "\"readOnlyFolder\" or \"fullDisk\"}"};
                }
                out.storeFaults.push_back(
                    {intOf(f["launch"], where + ".launch", 1), f["fault"].get<std::string>()});
            }
        }
    } catch (const Malformed& m) {
        *error = *scenarioFile + ": " + m.text;
        return std::nullopt;
    }
    return out;
}

namespace {

/// Each entry of the keys that act on one launch, by its name in the scenario, with its launch.
void forEachLaunchEntry(const ScenarioBackend& backend,
                        const std::function<void(const std::string&, int)>& entry) {
    // Gives names such as "storeLock[2]", after the scenario's key and not the field's name.
    auto name = [](const char* key, std::size_t i) {
        return std::string(key) + "[" + std::to_string(i) + "]";
    };
    for (std::size_t i = 0; i < backend.hardKills.size(); ++i) {
        entry(name("hardKills", i), backend.hardKills[i].launch);
    }
    for (std::size_t i = 0; i < backend.killWindows.size(); ++i) {
        entry(name("killWindows", i), backend.killWindows[i].launch);
    }
    for (std::size_t i = 0; i < backend.storeDamage.size(); ++i) {
        entry(name("storeDamage", i), backend.storeDamage[i].launch);
    }
    for (std::size_t i = 0; i < backend.storeLocks.size(); ++i) {
        entry(name("storeLock", i), backend.storeLocks[i]);
    }
    for (std::size_t i = 0; i < backend.storeFaults.size(); ++i) {
        entry(name("storeFault", i), backend.storeFaults[i].launch);
    }
}

}  // namespace

// The count of possible launches starts at 1 + killEvents. Each distinct launch killed outright,
// taken in ascending order, adds one when it is within the count so far. For example, with one
// kill event and outright kills at launches 3 and 2, the count goes 2, then 3 for launch 2, then 4
// for launch 3. In descending order launch 3 would have missed it, and the set gives that order
// and counts a repeated launch once.
std::optional<std::string> launchThatNeverComes(const ScenarioBackend& backend,
                                                std::size_t killEvents) {
    // A launch killed outright is followed by another, once it has come itself.
    std::set<int> killedOutright;
    for (const auto& k : backend.hardKills) {
        killedOutright.insert(k.launch);
    }
    for (const auto& k : backend.killWindows) {
        killedOutright.insert(k.launch);
    }
    std::size_t most = 1 + killEvents;
    for (int launch : killedOutright) {
        if (static_cast<std::size_t>(launch) <= most) {
            ++most;
        }
    }
    // Only the first entry beyond the count is reported, in forEachLaunchEntry's key order.
    std::optional<std::string> found;
    forEachLaunchEntry(backend, [&](const std::string& name, int launch) {
        if (!found && static_cast<std::size_t>(launch) > most) {
            found = name + ".launch: launch " + std::to_string(launch) +
                    " never runs: the scenario has at most " + std::to_string(most) +
                    (most == 1 ? " launch" : " launches") +
                    " (the first, and one after each \"kill\" event and each launch killed "
                    "outright)";
        }
    });
    return found;
}

// Checked after the run against the launches that actually ran, giving one line per entry that
// never took effect.
std::vector<std::string> entriesNotPlayed(const ScenarioBackend& backend, std::size_t launches) {
    std::vector<std::string> lines;
    forEachLaunchEntry(backend, [&](const std::string& name, int launch) {
        if (static_cast<std::size_t>(launch) > launches) {
            lines.push_back("the scenario's " + name + " did nothing: launch " +
                            std::to_string(launch) + " did not run (the replay ran " +
                            std::to_string(launches) + (launches == 1 ? " launch)" : " launches)"));
        }
    });
    return lines;
}

std::string storeFilePath(const std::string& documents) {
    return documents + "/" + CoreDataController::storeFileName();
}

// The whole store is read into memory and written back in place. Removing the -wal and -shm files
// keeps SQLite from rebuilding the content from its log, and an unlink that fails because the file
// is absent is ignored.
bool damageStore(const std::string& documents, const std::string& damage, std::string* error) {
    const std::string store = storeFilePath(documents);
    auto bytes = platform::Files::readWhole(store);
    if (!bytes) {
        *error = store + ": no store to damage";
        return false;
    }
    // An emptied store is a zero-byte file at the same path.
    if (damage == "empty") {
        bytes->clear();
        ::unlink((store + "-wal").c_str());
        ::unlink((store + "-shm").c_str());
    } else {
        // Every page after the first overwritten, and the log with it: nothing of the tables
        // reads.
        for (std::size_t i = 4096; i < bytes->size(); ++i) {
            (*bytes)[i] = static_cast<char>(0xA5 ^ (i * 31));
        }
        ::unlink((store + "-wal").c_str());
        ::unlink((store + "-shm").c_str());
    }
    // A store of 4096 bytes or less is written back unchanged, with only its log removed.
    if (!platform::Files::writeWhole(store, *bytes)) {
        *error = store + ": cannot be written";
        return false;
    }
    return true;
}

// The 10-second busy timeout waits for another holder of the store. The exclusive locking mode
// plus an open exclusive transaction keeps the lock until the destructor runs.
std::unique_ptr<StoreLock> StoreLock::take(const std::string& documents, std::string* error) {
    const std::string store = storeFilePath(documents);
    sqlite3* db = nullptr;
    // An existing file only: without SQLITE_OPEN_CREATE none is made.
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        *error = store + ": the store cannot be locked: " +
                 (db != nullptr ? sqlite3_errmsg(db) : "no memory");
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here.
        // sqlite3_close on a null handle does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return std::unique_ptr<StoreLock>(new StoreLock(db));
}

StoreLock::~StoreLock() {
    // Ending the transaction and closing the connection releases the exclusive lock for the next
    // process.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

// Gives the method and a path pattern, where "/[^/]+" stands for one device path segment. For
// example, confirmations gives PATCH on the modules path + "/[^/]+/positions/[^/]+". Any other
// name, "any" included, gives "*" and ".*".
std::pair<std::string, std::string> routeOf(const std::string& route) {
    const std::string device = "/[^/]+";
    const std::string modules = BackendContract::kModulesPath;
    if (route == "token") {
        return {"POST", BackendEmulator::kTokenPath};
    }
    if (route == "clientApp") {
        return {"GET", BackendContract::kClientAppPath};
    }
    if (route == "registration") {
        return {"POST", modules};
    }
    if (route == "module") {
        return {"PATCH", modules + device};
    }
    if (route == "positions") {
        return {"POST", modules + device + "/positions"};
    }
    if (route == "confirmations") {
        return {"PATCH", modules + device + "/positions" + device};
    }
    if (route == "activities") {
        return {"POST", modules + device + "/motion-activities"};
    }
    if (route == "hostEndpoint") {
        return {"POST", BackendContract::kHostEndpointPath};
    }
    return {"*", ".*"};
}

std::string playBackendStep(const ScenarioBackend& backend, const BackendStep& step,
                            BackendEmulator& emulator, BackendContract& contract) {
    const BackendEvent& e = backend.events.at(step.event);
    // An end step clears every fault in the emulator, not only the one its event injected.
    if (step.end || e.action == "clear") {
        emulator.clearFaults();
        return "faults cleared";
    }
    if (e.action == "revoke") {
        // Revoking clients removes each known device's client and then revokes tokens as well. A
        // device without credentials is skipped.
        if (e.revoke == "clients") {
            for (const auto& id : contract.deviceIds()) {
                if (auto credentials = contract.credentials(id)) {
                    emulator.removeClient(credentials->clientId);
                }
            }
        }
        emulator.revokeTokens();
        return e.revoke == "clients" ? "clients and tokens revoked" : "tokens revoked";
    }
    auto [method, path] = routeOf(e.route);
    // A fault with "until" gets INT_MAX hits, so it lasts until its end step clears it.
    emulator.injectFault(method, path, faultOf(e), e.until ? INT_MAX : e.times);
    return e.fault + " on " + e.route +
           (e.until ? " until cleared" : " x" + std::to_string(e.times));
}

}  // namespace quorvel::replay
