#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/StoreLockHolder.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::Clock;
using platform::Console;
using platform::CoreDataFaults;
using platform::Files;
using platform::SaveStep;
using test::consoleLinesContaining;
using test::consoleLinesEndingWith;
using test::consoleLinesEqualTo;
using test::consoleLinesStartingWith;

namespace {

// Counts rows straight from the SQLite file (no framework code involved).
int rowCount(const std::string& table, const std::string& key) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(CoreDataController::storePath().c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        std::string sql = "SELECT count(*) FROM \"" + table + "\" WHERE key = ?";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                count = sqlite3_column_int(stmt, 0);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

const nlohmann::json kDictionary = {
    {"access", {{"int", 7}, {"real", 7.0}, {"flag", true}, {"zero", 0}}},
    {"list", {"a", 1, 2.5, false, nullptr}},
    {"text", "caf\xc3\xa9 \xe2\x82\xac"}};
const PersistentManager::RegisteredActivity kActivities = {{"walking", {"Host.A", "Host.B"}},
                                                           {"still", {}}};

// One value of every family, stored under "k" by one launch and checked by another.
struct FamilyCase {
    const char* table;
    std::function<void(PersistentManager&)> store;
    std::function<bool(PersistentManager&)> readsBack;
};
const std::vector<FamilyCase>& families() {
    static const std::vector<FamilyCase> cases = {
        {"QVString", [](auto& s) { s.storeString("k", "v\xc3\xa9"); },
         [](auto& s) { return s.readString("k") == std::string("v\xc3\xa9"); }},
        {"QVDouble", [](auto& s) { s.storeDouble("k", -0.1); },
         [](auto& s) { return s.readDouble("k") == -0.1; }},
        {"QVInt",
         [](auto& s) { s.storeInt("k", 4102444800LL); },  // seconds of 2100: beyond 32 bits
         [](auto& s) { return s.readInt("k") == 4102444800LL; }},
        {"QVBool", [](auto& s) { s.storeBool("k", true); },
         [](auto& s) { return s.readBool("k"); }},
        {"QVDate",
         [](auto& s) { s.storeDate("k", Clock::fromUtc(2019, 6, 20, 10, 15, 30.123456)); },
         [](auto& s) { return s.readDate("k") == Clock::fromUtc(2019, 6, 20, 10, 15, 30.123456); }},
        {"QVDictionary", [](auto& s) { s.storeDictionary("k", kDictionary); },
         [](auto& s) {
             auto d = s.readDictionary("k");
             return d && *d == kDictionary && (*d)["access"]["real"].is_number_float() &&
                    (*d)["access"]["flag"].is_boolean() &&
                    (*d)["access"]["int"].is_number_integer();
         }},
        {"QVListString",
         [](auto& s) {
             s.storeListString("k", {"b", "", "a"});
         },
         [](auto& s) {
             return s.readListString("k") == std::vector<std::string>{"b", "", "a"};
         }},
        {"QVData",
         [](auto& s) {
             s.storeData("k", {0, 0xff, 0x80});
         },
         [](auto& s) {
             return s.readData("k") == PersistentManager::Bytes{0, 0xff, 0x80};
         }},
        {"QVRegisteredActivity", [](auto& s) { s.storeRegisteredActivity(kActivities); },
         [](auto& s) { return s.readRegisteredActivity() == kActivities; }},
    };
    return cases;
}

class PersistentManagerTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
};

}  // namespace

TEST_F(PersistentManagerTest, EveryFamilySurvivesARelaunchWithOneRowPerKey) {
    // First launch: store each value three times (the last one wins).
    ASSERT_TRUE(test::runInChild([] {
                    auto& store = PersistentManager::shared();
                    for (int round = 0; round < 3; ++round) {
                        for (const auto& family : families()) {
                            family.store(store);
                        }
                    }
                }).passed());
    EXPECT_EQ(Files::mode(CoreDataController::storePath()), 0600u);
    // Second launch over the same Documents folder.
    EXPECT_TRUE(test::runInChild([] {
                    auto& store = PersistentManager::shared();
                    for (const auto& family : families()) {
                        EXPECT_TRUE(family.readsBack(store)) << family.table << " after a relaunch";
                    }
                }).passed());
    for (const auto& family : families()) {
        const std::string key = std::string(family.table) == "QVRegisteredActivity"
                                    ? Costants::MOTION_TRIGGER_REGISTERED
                                    : std::string("k");
        EXPECT_EQ(rowCount(family.table, key), 1) << family.table;
    }
}

TEST_F(PersistentManagerTest, DefaultsPresenceAndIndependentKeySpaces) {
    auto& store = PersistentManager::shared();
    // Never stored: defaults, and every presence test false.
    EXPECT_EQ(store.readString("k"), std::nullopt);
    EXPECT_EQ(store.readInt("k"), 0);
    EXPECT_EQ(store.readDouble("k"), 0.0);
    EXPECT_FALSE(store.readBool("k"));
    EXPECT_EQ(store.readDate("k"), std::nullopt);
    EXPECT_EQ(store.readDictionary("k"), std::nullopt);
    EXPECT_EQ(store.readListString("k"), std::nullopt);
    EXPECT_EQ(store.readData("k"), std::nullopt);
    EXPECT_EQ(store.readRegisteredActivity(), std::nullopt);
    EXPECT_FALSE(store.containsBooleanKey("k") || store.containsDoubleKey("k") ||
                 store.containsStringKey("k") || store.containsData("k"));

    // Zero values read like absent ones; only the presence tests tell them apart.
    store.storeBool("k", false);
    store.storeDouble("k", 0.0);
    EXPECT_FALSE(store.readBool("k"));
    EXPECT_TRUE(store.containsBooleanKey("k"));
    EXPECT_TRUE(store.containsDoubleKey("k"));
    // Empty values are values.
    store.storeString("k", "");
    store.storeListString("k", {});
    store.storeData("k", {});
    EXPECT_EQ(store.readString("k"), std::string());
    EXPECT_EQ(store.readListString("k"), std::vector<std::string>{});
    EXPECT_EQ(store.readData("k"), PersistentManager::Bytes{});
    EXPECT_TRUE(store.containsStringKey("k"));
    EXPECT_TRUE(store.containsData("k"));

    // Families are separate key spaces; keys are exact.
    store.storeBool("same", true);
    store.storeString("same", "text");
    store.removeString("same");
    EXPECT_TRUE(store.readBool("same"));
    EXPECT_FALSE(store.containsStringKey("same"));
    store.storeString("Key", "upper");
    EXPECT_EQ(store.readString("key"), std::nullopt);
    EXPECT_EQ(store.readString("Key "), std::nullopt);
    store.storeString("", "empty key");
    EXPECT_EQ(store.readString(""), std::string("empty key"));

    // Int keeps 64 bits; the 32-bit edges read back unchanged.
    for (std::int64_t v : {std::int64_t{2147483647}, std::int64_t{-2147483648},
                           std::int64_t{2147483648}, std::int64_t{-9223372036854775807 - 1}}) {
        store.storeInt("int", v);
        EXPECT_EQ(store.readInt("int"), v);
    }

    // Removals: the registered-activity table, and a key with no row (saves, logs nothing).
    store.storeRegisteredActivity(kActivities);
    store.storeRegisteredActivity({{"cycling", {"Host.C"}}});
    EXPECT_EQ(store.readRegisteredActivity(),
              (PersistentManager::RegisteredActivity{{"cycling", {"Host.C"}}}));
    store.removeRegisterdActivity();
    EXPECT_EQ(store.readRegisteredActivity(), std::nullopt);
    Console::clearCaptured();
    store.removeDate("never");
    store.removeInt("int");
    EXPECT_EQ(store.readInt("int"), 0);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors]"), 0u);
    EXPECT_EQ(rowCount("QVInt", "int"), 0);
}

TEST_F(PersistentManagerTest, AStoreKilledAtAnyStepLeavesTheOldValueOrTheNewOne) {
    ASSERT_TRUE(test::runInChild([] {
                    PersistentManager::shared().storeString("credential", "old");
                }).passed());
    // Kill the process at the n-th step of the store's saves, for every step there is.
    bool sawNew = false;
    for (int killAt = 1; killAt <= 12; ++killAt) {
        SCOPED_TRACE(killAt);
        const test::ChildRun run = test::runInChild([killAt] {
            auto steps = std::make_shared<int>(0);
            CoreDataFaults::setSaveStepHook([killAt, steps](SaveStep) {
                if (++*steps == killAt) {
                    ::kill(::getpid(), SIGKILL);
                }
            });
            PersistentManager::shared().storeString("credential", "new");
        });
        const auto seen = test::runInChildFor<std::optional<std::string>>(
            [] { return PersistentManager::shared().readString("credential"); });
        ASSERT_TRUE(seen == "old" || seen == "new")
            << "neither value after a kill: " << seen.value_or("(none)");
        EXPECT_EQ(rowCount("QVString", "credential"), 1);
        if (!run.signal) {
            EXPECT_TRUE(run.passed());
            EXPECT_EQ(seen, "new");  // the store ran to the end
            break;
        }
        EXPECT_EQ(run.signal, SIGKILL);
        if (seen == "new") {
            sawNew = true;
            ASSERT_TRUE(test::runInChild([] {
                            PersistentManager::shared().storeString("credential", "old");
                        }).passed());
        }
    }
    EXPECT_TRUE(sawNew) << "a kill after the commit keeps the new value";
}

TEST_F(PersistentManagerTest, LookupAndSaveFailuresKeepOneRowAndAreLogged) {
    // What an earlier launch stored.
    ASSERT_TRUE(test::runInChild([] {
                    PersistentManager::shared().storeString("k", "old");
                    PersistentManager::shared().storeBool("k", true);
                    PersistentManager::shared().storeDouble("k", 2.5);
                }).passed());
    auto& store = PersistentManager::shared();
    // A family's rows are looked up at its first use in a launch. When that fails, a store
    // changes nothing (the old value stays, alone) and the removal's line is logged.
    CoreDataFaults::failNextFetches(1);
    store.storeString("k", "new");
    EXPECT_EQ(consoleLinesStartingWith(
                  "[QV-logErrors] - ERROR - Failed to remove string key ...: Injected"),
              1u);
    EXPECT_EQ(store.readString("k"), std::string("old"));
    EXPECT_EQ(rowCount("QVString", "k"), 1);

    // Lookup failures of reads, presence tests and removals: defaults and each family's line;
    // the next operation looks the rows up again.
    CoreDataFaults::failNextFetches(1);
    EXPECT_EQ(store.readDouble("k"), 0.0);
    CoreDataFaults::failNextFetches(1);
    EXPECT_FALSE(store.containsBooleanKey("k"));
    CoreDataFaults::failNextFetches(1);
    store.removeData("k");
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failed to fetch double ...: "),
              1u);
    EXPECT_EQ(
        consoleLinesStartingWith("[QV-logErrors] - ERROR - Failed to found boolean key ...: "), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failed to remove data key ...: "),
              1u);
    EXPECT_EQ(store.readDouble("k"), 2.5);
    EXPECT_TRUE(store.containsBooleanKey("k"));

    // A failed save: this launch sees the new value, the file still holds the old one until the
    // next save writes both changes.
    CoreDataFaults::failNextSaves(1);
    store.storeString("k", "new");
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context: "), 1u);
    EXPECT_EQ(store.readString("k"), std::string("new"));
    EXPECT_EQ(test::runInChildFor<std::string>([] {
                  // A fresh connection, as another launch would open it.
                  sqlite3* db = nullptr;
                  sqlite3_open_v2(CoreDataController::storePath().c_str(), &db,
                                  SQLITE_OPEN_READONLY, nullptr);
                  sqlite3_stmt* stmt = nullptr;
                  sqlite3_prepare_v2(db, "SELECT value FROM QVString WHERE key = 'k'", -1, &stmt,
                                     nullptr);
                  std::string value =
                      sqlite3_step(stmt) == SQLITE_ROW
                          ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                          : "";
                  sqlite3_finalize(stmt);
                  sqlite3_close(db);
                  return value;
              }),
              "old");
    store.storeBool("other", true);
    EXPECT_EQ(rowCount("QVString", "k"), 1);
    EXPECT_EQ(test::runInChildFor<std::optional<std::string>>(
                  [] { return PersistentManager::shared().readString("k"); }),
              "new");
}

TEST_F(PersistentManagerTest, ADamagedStoreFileIsMovedAsideAndAFreshStoreWorks) {
    const std::string path = CoreDataController::storePath();
    const std::string garbage =
        "not a database, but the bytes must stay exactly as they are" + std::string(4096, '\x07');
    ASSERT_TRUE(Files::writeWhole(path, garbage));
    ASSERT_TRUE(Files::writeWhole(path + "-wal", "old log"));
    auto& store = PersistentManager::shared();

    store.storeBool("k", true);
    EXPECT_TRUE(store.readBool("k"));
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Error loading store: "), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be read ("), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - The stored data could not be "
                                       "read ("),
              1u);
    // The damaged file and its log are kept for support under a dated name, owner-only.
    const std::string aside = path + ".damaged-2026-03-02T090000Z";
    EXPECT_EQ(Files::readWhole(aside), garbage);
    EXPECT_EQ(Files::mode(aside), 0600u);
    EXPECT_GE(consoleLinesEndingWith("it was moved to " + aside +
                                     " and a fresh store replaces it: registration and consents "
                                     "start anew, and any positions still queued in it for upload "
                                     "are lost"),
              1u);
    EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_EQ(rowCount("QVBool", "k"), 1);
}

namespace {
// Runs `sql` on the store file over a connection of its own (another process's).
void runSqlOnTheStore(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataController::storePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

TEST_F(PersistentManagerTest, AFileWhoseFirstSaveFailsIsMovedAsideAndAFreshStoreKeepsWhatFollows) {
    ASSERT_TRUE(
        test::runInChild([] { PersistentManager::shared().storeString("old", "1"); }).passed());
    auto& store = PersistentManager::shared();
    EXPECT_EQ(store.readString("old"), std::string("1"));  // opened and read as it was
    // From now on the file refuses every new row: the launch's first save fails.
    runSqlOnTheStore(
        "CREATE TRIGGER refuse BEFORE INSERT ON QVString BEGIN SELECT RAISE(ABORT, 'no'); END;");
    store.storeString("first", "lost with the file");
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be written ("), 1u);
    EXPECT_TRUE(Files::exists(CoreDataController::storePath() + ".damaged-2026-03-02T090000Z"));
    // A fresh store: what the damaged file held is gone, what comes next is kept.
    EXPECT_EQ(store.readString("old"), std::nullopt);
    store.storeString("next", "kept");
    EXPECT_EQ(test::runInChildFor<std::optional<std::string>>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return PersistentManager::shared().readString("next");
              }),
              std::string("kept"));
    EXPECT_EQ(rowCount("QVString", "next"), 1);
}

TEST_F(PersistentManagerTest, ASecondFileThatRefusesItsFirstSaveStaysAndIsToldOnce) {
    ASSERT_TRUE(
        test::runInChild([] { PersistentManager::shared().storeString("old", "1"); }).passed());
    auto& store = PersistentManager::shared();
    EXPECT_EQ(store.readString("old"), std::string("1"));
    // The file refuses the launch's first save: it is moved aside and a fresh store made, which
    // refuses its own first save too. No second file is moved aside in a launch: it stays, and
    // its failing saves are told once, as damage found later is.
    runSqlOnTheStore(
        "CREATE TRIGGER refuse BEFORE INSERT ON QVString BEGIN SELECT RAISE(ABORT, 'no'); END;");
    store.storeString("first", "lost with the file");
    ASSERT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be written ("), 1u);
    runSqlOnTheStore(
        "CREATE TRIGGER refuse BEFORE INSERT ON QVInt BEGIN SELECT RAISE(ABORT, 'no'); END;");
    for (int i = 0; i < 3; ++i) {
        store.storeInt("n", i);
    }
    EXPECT_EQ(store.readInt("n"), 2) << "kept in memory";
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be"), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " +
                                       CoreDataController::storePath() +
                                       " cannot be saved: the file is damaged (SQLite error 1811"),
              1u);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context"), 4u)
        << "one for each failed save, of either file";
    EXPECT_EQ(rowCount("QVInt", "n"), 0);
}

TEST_F(PersistentManagerTest, AFirstSaveThatMeetsALockIsNoDamageAndIsMadeOnceTheLockIsGone) {
    auto& store = PersistentManager::shared();
    EXPECT_FALSE(store.readBool("k"));  // attached
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataController::storePath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    store.storeBool("k", true);  // waits for the other writer a bounded time, then stays pending
    const double bound = std::chrono::duration<double>(platform::kStoreLockWait).count();
    EXPECT_LT(secondsSince(start), 3 * bound);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context: "), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be"), 0u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " +
                                       CoreDataController::storePath() +
                                       " cannot be saved: another process holds it locked ("),
              1u);
    EXPECT_TRUE(store.readBool("k"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store.storeBool("j", true);  // saves both
    EXPECT_EQ(rowCount("QVBool", "k"), 1);
    EXPECT_EQ(rowCount("QVBool", "j"), 1);
}

TEST_F(PersistentManagerTest, ALockTakenAfterTheStoreIsAttachedIsWaitedForOnceAndLosesNoSave) {
    // Another process takes the write lock once this launch has attached the store (a
    // transaction with one write of its own), and commits later.
    test::StoreLockHolder other(
        CoreDataController::storePath(),
        "BEGIN IMMEDIATE; INSERT INTO QVString (key, value) VALUES ('theirs', 'kept');");
    auto& store = PersistentManager::shared();
    store.storeInt("before", 1);
    EXPECT_EQ(store.readString("theirs"), std::nullopt);  // this launch has read the family
    ASSERT_TRUE(other.lock());

    // 20 tasks, each storing a value and handing it to host code: one bounded wait in all (the
    // first save's), not one per task, and the loop goes on.
    auto& loop = platform::MainLoop::main();
    const int tasks = 20;
    int heard = 0;
    for (int i = 0; i < tasks; ++i) {
        loop.post([&store, &heard, i] {
            store.storeInt("task" + std::to_string(i), i + 1);
            platform::handOver(platform::HandOff::PositionListener, [&heard] { ++heard; });
        });
    }
    const double bound = std::chrono::duration<double>(platform::kStoreLockWait).count();
    int lockWaits = 0;
    platform::CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
    const auto start = std::chrono::steady_clock::now();
    loop.runUntilIdle();
    EXPECT_LT(secondsSince(start), 3 * bound) << "about one lock wait in all";
    EXPECT_EQ(lockWaits, 1) << "one lock wait in all";
    EXPECT_EQ(heard, tasks);
    EXPECT_EQ(store.readInt("task19"), 20) << "this launch sees what waits for the file";
    EXPECT_GE(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context: "),
              static_cast<std::size_t>(tasks))
        << "each failed save logged";
    const std::string lockedLine = "[Quorvel]: The stored data in " +
                                   CoreDataController::storePath() +
                                   " cannot be saved: another process holds it locked (";
    EXPECT_EQ(consoleLinesStartingWith(lockedLine), 1u) << "once for the whole lock";
    // What a launch killed now leaves to the next one: the file as it was when the lock began.
    EXPECT_EQ(test::runInChildFor<std::vector<std::int64_t>>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  auto& next = PersistentManager::shared();
                  return std::vector<std::int64_t>{next.readInt("before"), next.readInt("task0"),
                                                   next.readInt("task19")};
              }),
              (std::vector<std::int64_t>{1, 0, 0}));

    // The other process commits. The next task reads (and so finds the file changed by another
    // process) and stores nothing; when it hands off, every save is in the file, beside the other
    // process's write.
    ASSERT_TRUE(other.release());
    std::vector<int> inFile;
    loop.post([&store, &inFile] {
        EXPECT_EQ(store.readInt("before"), 1);
        platform::handOver(platform::HandOff::Request, [&inFile] {
            for (int i = 0; i < tasks; ++i) {
                inFile.push_back(rowCount("QVInt", "task" + std::to_string(i)));
            }
            inFile.push_back(rowCount("QVString", "theirs"));
        });
    });
    loop.runUntilIdle();
    EXPECT_EQ(inFile, std::vector<int>(tasks + 1, 1));
    EXPECT_EQ(store.readInt("task0"), 1);
    EXPECT_EQ(store.readString("theirs"), "kept") << "this launch sees the other process's write";
    EXPECT_EQ(consoleLinesStartingWith(lockedLine), 1u);
    EXPECT_EQ(test::runInChildFor<std::int64_t>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return PersistentManager::shared().readInt("task19");
              }),
              20);
}

TEST_F(PersistentManagerTest, AStoreLockedAtTheLaunchIsWaitedForOnceThenLeftForTheNextLaunch) {
    ASSERT_TRUE(
        test::runInChild([] { PersistentManager::shared().storeString("queued", "1"); }).passed());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataController::storePath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const double bound = std::chrono::duration<double>(platform::kStoreLockWait).count();
    auto& store = PersistentManager::shared();
    int lockWaits = 0;
    platform::CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.readString("queued"), std::nullopt);
    EXPECT_GE(secondsSince(start), 0.9 * bound);
    EXPECT_LT(secondsSince(start), 3 * bound) << "one bounded wait";
    EXPECT_EQ(lockWaits, 1);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " +
                                       CoreDataController::storePath() +
                                       " cannot be opened: it is locked by another process ("),
              1u);
    // The launch goes on without the store, and without waiting again: nothing it does reaches
    // the file, not even once the lock is gone.
    for (int i = 0; i < 100; ++i) {
        store.storeString("queued", "written over");
        EXPECT_EQ(store.readString("queued"), std::nullopt);
    }
    EXPECT_EQ(lockWaits, 1) << "the store was waited for again";
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store.storeString("queued", "written over");
    EXPECT_FALSE(CoreDataController::shared().addedPersistentStoreCorrectly());
    // The next launch finds the file as it was.
    EXPECT_EQ(test::runInChildFor<std::optional<std::string>>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return PersistentManager::shared().readString("queued");
              }),
              std::string("1"));
    for (const auto& name : Files::list(documents())) {
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
}

TEST_F(PersistentManagerTest, AStoreThatCannotBeOpenedForNowIsLeftInPlace) {
    // No access is not damage: the file stays where it is, as it is, and the launch goes on
    // without it, also once it could be opened.
    const std::string path = CoreDataController::storePath();
    ASSERT_TRUE(Files::writeWhole(path, "kept"));
    CoreDataFaults::refuseFiles(path, platform::FileRefusal::NoAccess);
    auto& store = PersistentManager::shared();
    EXPECT_FALSE(store.readBool("k"));
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Error loading store: "), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " + path +
                                       " cannot be opened: this application has no access to it ("),
              1u);
    CoreDataFaults::refuseFiles(path, platform::FileRefusal::None);
    store.storeBool("k", true);
    EXPECT_FALSE(store.readBool("k"));
    EXPECT_FALSE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
    EXPECT_EQ(consoleLinesContaining("Error loading store in reload"), 0u);
    EXPECT_EQ(Files::readWhole(path), std::string("kept"));
    for (const auto& name : Files::list(documents())) {
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
}

TEST_F(PersistentManagerTest, ADamagedArchivedValueReadsAsAbsentAndOthersStay) {
    ASSERT_TRUE(test::runInChild([] {
                    auto& store = PersistentManager::shared();
                    store.storeDictionary("good", {{"a", 1}});
                    store.storeDictionary("huge", {{"b", 2}});
                    store.storeListString("deep", {"x"});
                }).passed());
    // Damage two archived values in the file: an array announcing 2^63-1 items and 100,000
    // levels of nesting.
    EXPECT_TRUE(test::runInChild([] {
                    sqlite3* db = nullptr;
                    sqlite3_open(CoreDataController::storePath().c_str(), &db);
                    const std::string huge("\x9b\x7f\xff\xff\xff\xff\xff\xff\xff", 9);
                    std::string deep(100001, '\x81');
                    deep.back() = '\x01';
                    for (const auto& [table, key, bytes] :
                         {std::tuple<const char*, const char*, const std::string*>{"QVDictionary",
                                                                                   "huge", &huge},
                          {"QVListString", "deep", &deep}}) {
                        sqlite3_stmt* stmt = nullptr;
                        std::string sql =
                            std::string("UPDATE ") + table + " SET value = ? WHERE key = ?";
                        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
                        sqlite3_bind_blob(stmt, 1, bytes->data(), static_cast<int>(bytes->size()),
                                          SQLITE_TRANSIENT);
                        sqlite3_bind_text(stmt, 2, key, -1, SQLITE_TRANSIENT);
                        sqlite3_step(stmt);
                        sqlite3_finalize(stmt);
                    }
                    sqlite3_close(db);
                    // The next launch reads them.
                    auto& next = PersistentManager::shared();
                    EXPECT_FALSE(next.readDictionary("huge"));
                    EXPECT_FALSE(next.readListString("deep"));
                    EXPECT_EQ(next.readDictionary("good"), (nlohmann::json{{"a", 1}}));
                }).passed());
}

TEST_F(PersistentManagerTest, AStoredDateOutsideTheCalendarReadsAsNoneWithTheDateErrorLine) {
    using platform::Clock;
    using platform::TimePoint;
    const platform::Duration micro(1);
    struct Case {
        TimePoint stored;
        bool read;
    };
    const std::vector<Case> cases = {
        {Clock::fromUtc(1, 1, 1), true},
        {Clock::fromUtc(10000, 1, 1) - micro, true},
        {Clock::fromUtc(1, 1, 1) - micro, false},
        {Clock::fromUtc(10000, 1, 1), false},
        {TimePoint::min(), false},
        {TimePoint::min() + micro, false},
        {TimePoint::max(), false},
    };
    auto& store = PersistentManager::shared();
    for (const auto& c : cases) {
        const std::string count = std::to_string(c.stored.time_since_epoch().count());
        SCOPED_TRACE(count);
        platform::Console::clearCaptured();
        store.storeDate("d", c.stored);
        const auto read = store.readDate("d");
        EXPECT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(*read, c.stored);
        }
        EXPECT_EQ(test::consoleLinesEqualTo("[QV-logErrors] - ERROR - ERROR string date: " + count),
                  c.read ? 0u : 1u);
    }
}

TEST_F(PersistentManagerTest, EverySaveFailureIsLoggedAndTheHostToldOncePerStreak) {
    auto& store = PersistentManager::shared();
    store.storeString("k", "v");
    CoreDataFaults::failNextSaves(5);
    for (int i = 0; i < 5; ++i) {
        store.storeInt("n", i);
    }
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context: "), 5u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in "), 1u);
    store.storeInt("n", 9);  // saves again, with every pending change
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in "), 2u) << "saved again";
    CoreDataFaults::failNextSaves(1);
    store.storeInt("n", 10);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Failure to save context: "), 6u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in "), 3u) << "a new streak";
    EXPECT_EQ(rowCount("QVInt", "n"), 1);
}

namespace {
// A cause for which every save fails while the app runs, and that may pass: how the system
// refuses every write SQLite makes to the store's files, or another process that holds the
// store's write lock, or a trigger that refuses new rows in a file that took saves before; and
// how the host's line names it (with the store's path, or without) and what it says the launch
// keeps meanwhile.
enum class Way { Refusal, OtherProcessLock, TriggerAddedLater };

const char* const kUntilASave =
    "): what this launch stores is kept in memory and its save tried again every few seconds until "
    "one gets through; if the app ends before, it is lost and the next launch may send again what "
    "was uploaded meanwhile";

// The host's line once a save gets through after a streak it was told of.
std::string savedAgainLine() {
    return "[Quorvel]: The stored data in " + CoreDataController::storePath() +
           " is saved again: what this launch kept in memory is in the file";
}

struct PassingCause {
    const char* name;
    Way way;
    platform::FileRefusal refusal;
    bool namesPath;
    const char* named;
    // The system's reason the line gives after the library's text, 0 when none.
    int reason = 0;
    const char* ending = kUntilASave;
};

class FailingSavesTest : public PersistentManagerTest,
                         public ::testing::WithParamInterface<PassingCause> {
protected:
    void SetUp() override {
        PersistentManagerTest::SetUp();
        // The host's console as a host sees it: without the development switch.
        setHostInfoPlist({});
        if (GetParam().way == Way::OtherProcessLock) {
            // Forked before this launch opens the store. Under the write-ahead log this launch
            // reads beside the lock; only its saves fail.
            other = std::make_unique<test::StoreLockHolder>(CoreDataController::storePath(),
                                                            "BEGIN IMMEDIATE;");
        }
    }

    // The start of the host's line.
    std::string line() const {
        return std::string("[Quorvel]: ") +
               (GetParam().namesPath
                    ? "The stored data in " + CoreDataController::storePath() + " cannot be saved: "
                    : "") +
               GetParam().named + " (";
    }
    // The cause begins, and goes.
    void refuse() {
        switch (GetParam().way) {
            case Way::Refusal:
                CoreDataFaults::refuseFiles(CoreDataController::storePath(), GetParam().refusal);
                break;
            case Way::OtherProcessLock:
                ASSERT_TRUE(other->lock());
                break;
            case Way::TriggerAddedLater:
                runSqlOnTheStore(
                    "CREATE TRIGGER refuseNew BEFORE INSERT ON QVInt BEGIN SELECT RAISE(ABORT, "
                    "'refused'); END; CREATE TRIGGER refuseChange BEFORE UPDATE ON QVInt BEGIN "
                    "SELECT RAISE(ABORT, 'refused'); END;");
                break;
        }
    }
    void allow() {
        switch (GetParam().way) {
            case Way::Refusal:
                CoreDataFaults::refuseFiles(CoreDataController::storePath(),
                                            platform::FileRefusal::None);
                break;
            case Way::OtherProcessLock:
                ASSERT_TRUE(other->release());
                break;
            case Way::TriggerAddedLater:
                runSqlOnTheStore(
                    "DROP TRIGGER IF EXISTS refuseNew; DROP TRIGGER IF EXISTS refuseChange;");
                break;
        }
    }
    // What a launch started now finds in the file (the one that holds the lock goes on holding
    // it: the new launch reads beside it).
    std::vector<std::int64_t> nextLaunchReads() {
        const Way way = GetParam().way;
        if (way == Way::TriggerAddedLater) {
            // A file with a trigger of its own would be taken for damage at the opening: the
            // trigger goes first, as it does for this launch right after.
            allow();
        }
        return test::runInChildFor<std::vector<std::int64_t>>([way] {
            if (way == Way::Refusal) {
                CoreDataFaults::refuseFiles(CoreDataController::storePath(),
                                            platform::FileRefusal::None);
            }
            platform::resetProcessState(platform::ResetDepth::ChildStart);
            auto& next = PersistentManager::shared();
            return std::vector<std::int64_t>{next.readInt("n"), next.readString("k") ? 1 : 0};
        });
    }

    std::unique_ptr<test::StoreLockHolder> other;
};
}  // namespace

TEST_P(FailingSavesTest, AreToldTheHostOncePerStreakAndAreNoDamage) {
    ASSERT_FALSE(Log::testing());
    const std::string causeLine = line();
    auto& store = PersistentManager::shared();
    store.storeString("k", "before");

    // A streak of failed saves, some outside a task and some at a task's end and hand-off: one
    // line for the host. The launch sees what it stored; the file holds what it held. At most
    // the first save of the streak waits.
    refuse();
    int lockWaits = 0;
    CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
    for (int i = 0; i < 3; ++i) {
        store.storeInt("n", i);
    }
    auto& loop = platform::MainLoop::main();
    int heard = 0;
    loop.post([&store, &heard] {
        store.storeInt("n", 3);
        platform::handOver(platform::HandOff::PositionListener, [&heard] { ++heard; });
        store.storeInt("n", 4);
    });
    loop.runUntilIdle();
    EXPECT_EQ(heard, 1) << "the host code is called, as under every cause";
    EXPECT_LE(lockWaits, 1);
    EXPECT_EQ(consoleLinesStartingWith(causeLine), 1u);
    EXPECT_EQ(consoleLinesEndingWith(GetParam().ending), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: "), 1u) << "one cause, named once";
    if (GetParam().reason != 0) {
        const std::string reason = ": " + std::string(std::strerror(GetParam().reason)) +
                                   "): what this launch stores is kept in memory";
        for (const auto& line : Console::captured()) {
            if (line.rfind(causeLine, 0) == 0) {
                EXPECT_NE(line.find(reason), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(store.readInt("n"), 4);
    EXPECT_EQ(rowCount("QVInt", "n"), 0);
    // No damage replaced: the file stays, with what it held, and nothing is moved aside.
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be"), 0u);
    EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_EQ(store.readString("k"), std::string("before"));
    for (const auto& name : Files::list(documents())) {
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
    // A launch killed now leaves the next one the file as it was when the cause began.
    EXPECT_EQ(nextLaunchReads(), (std::vector<std::int64_t>{0, 1}));

    // The cause gone, the next save writes all that waited, and the streak ends.
    allow();
    store.storeInt("m", 1);
    EXPECT_EQ(rowCount("QVInt", "n"), 1);
    EXPECT_EQ(rowCount("QVInt", "m"), 1);
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 1u);

    // A save that fails for another reason is told as that reason, not as the cause.
    CoreDataFaults::failNextSaves(1);
    store.storeInt("m", 2);
    EXPECT_EQ(consoleLinesStartingWith(causeLine), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " +
                                       CoreDataController::storePath() +
                                       " cannot be saved (Injected save failure" + kUntilASave),
              1u);
    store.storeInt("m", 3);
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 2u);

    // The cause comes again: a new streak, a new line.
    refuse();
    store.storeInt("n", 5);
    store.storeInt("n", 6);
    EXPECT_EQ(consoleLinesStartingWith(causeLine), 2u);
    allow();
    store.storeInt("n", 7);
    EXPECT_EQ(consoleLinesStartingWith(causeLine), 2u);
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 3u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: "), 6u) << "each streak and its end";
    EXPECT_EQ(test::runInChildFor<std::int64_t>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return PersistentManager::shared().readInt("n");
              }),
              7);
}

TEST_P(FailingSavesTest, AreTriedAgainOnTheirOwnAndReachTheFileWithinSecondsOfTheCauseGoing) {
    const std::string causeLine = line();
    auto& store = PersistentManager::shared();
    auto& loop = platform::MainLoop::main();
    store.storeString("k", "before");

    // Under the cause the launch hears a position (a task that hands it to host code), stores
    // outside a task, and then changes something every ten minutes, an hour long.
    refuse();
    int heard = 0;
    loop.post([&store, &heard] {
        store.storeInt("n", 1);
        platform::handOver(platform::HandOff::PositionListener, [&heard] { ++heard; });
    });
    loop.runUntilIdle();
    store.storeInt("m", 1);
    for (int i = 1; i <= 6; ++i) {
        loop.postAfter(std::chrono::minutes(10 * i), [&store, i] { store.storeInt("n", 1 + i); });
    }
    const std::uint64_t turnsBefore = loop.turns();
    loop.runFor(std::chrono::hours(1));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(store.readInt("n"), 7);
    EXPECT_EQ(rowCount("QVInt", "n"), 0);
    EXPECT_EQ(rowCount("QVInt", "m"), 0);
    // Tried again on a timer, not in a busy loop (at most one task a second, each a turn and a
    // step of the clock), one timer at a time, and told once.
    EXPECT_LE(loop.turns() - turnsBefore, 2u * 3600u);
    EXPECT_EQ(loop.pendingCount(), 1u);
    EXPECT_EQ(consoleLinesStartingWith(causeLine), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: "), 1u);

    // The cause goes and nothing more happens: what waited is in the file within seconds, and a
    // launch killed then finds all of it. The host hears that it is saved; nothing is left to try.
    allow();
    loop.runFor(PersistentManager::kLongestSaveRetry);
    EXPECT_EQ(nextLaunchReads(), (std::vector<std::int64_t>{7, 1}));
    EXPECT_EQ(rowCount("QVInt", "m"), 1);
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: "), 2u);
    EXPECT_EQ(loop.pendingCount(), 0u);

    // A later change whose save gets through before the timer comes due ends the streak and the
    // timer with it.
    CoreDataFaults::failNextSaves(1);
    store.storeInt("p", 1);
    EXPECT_EQ(loop.pendingCount(), 1u);
    store.storeInt("p", 2);
    EXPECT_EQ(rowCount("QVInt", "p"), 1);
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 2u);
    loop.runFor(std::chrono::hours(1));
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: "), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailingSavesTest,
    ::testing::Values(
        PassingCause{"FullDisk", Way::Refusal, platform::FileRefusal::FullDisk, false,
                     "The disk holding the stored data is full"},
        PassingCause{"ReadOnlyFileSystem", Way::Refusal, platform::FileRefusal::ReadOnlyDisk, true,
                     "it has become read-only", EROFS},
        PassingCause{"InputOutputErrors", Way::Refusal, platform::FileRefusal::InputOutputError,
                     true, "the disk reports an input/output error", EIO},
        PassingCause{
            "AnotherProcesssWriteLock", Way::OtherProcessLock, platform::FileRefusal::None, true,
            "another process holds it locked", 0,
            "): what this launch stores is kept in memory and saved once the lock goes; if "
            "the app ends before, it is lost and the next launch may send again what was "
            "uploaded meanwhile"},
        PassingCause{"DamageFoundLater", Way::TriggerAddedLater, platform::FileRefusal::None, true,
                     "the file is damaged"}),
    [](const ::testing::TestParamInfo<PassingCause>& info) { return info.param.name; });

TEST_F(PersistentManagerTest, ATryAgainInATaskThatRunsTheLoopSavesNothingBeforeThatTaskEnds) {
    auto& store = PersistentManager::shared();
    auto& loop = platform::MainLoop::main();
    CoreDataFaults::failNextSaves(1);
    store.storeInt("waited", 1);  // fails: tried again within a second
    std::vector<int> inFileMeanwhile;
    loop.post([&store, &loop, &inFileMeanwhile] {
        store.storeInt("task", 1);
        loop.runFor(std::chrono::seconds(3));  // the try comes due in here
        inFileMeanwhile = {rowCount("QVInt", "waited"), rowCount("QVInt", "task")};
        store.storeInt("task", 2);
    });
    loop.runUntilIdle();
    // The task's changes reach the file together, at its end, with what waited before it.
    EXPECT_EQ(inFileMeanwhile, (std::vector<int>{0, 0}));
    EXPECT_EQ(test::runInChildFor<std::vector<std::int64_t>>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  auto& next = PersistentManager::shared();
                  return std::vector<std::int64_t>{next.readInt("waited"), next.readInt("task")};
              }),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(PersistentManagerTest, OnTheRealClockAFullDiskFreedIsSavedWithinSecondsWithNothingMoreDone) {
    // As a host runs the loop: on the real clock, in slices.
    Clock::useReal();
    setHostInfoPlist({});
    auto& store = PersistentManager::shared();
    auto& loop = platform::MainLoop::main();
    store.storeString("k", "v");
    CoreDataFaults::refuseFiles(CoreDataController::storePath(), platform::FileRefusal::FullDisk);
    loop.post([&store] { store.storeInt("n", 1); });
    loop.runFor(std::chrono::milliseconds(1500));  // the first try again fails too
    EXPECT_EQ(rowCount("QVInt", "n"), 0);
    CoreDataFaults::refuseFiles(CoreDataController::storePath(), platform::FileRefusal::None);
    EXPECT_TRUE(loop.runUntil([] { return rowCount("QVInt", "n") == 1; },
                              2 * PersistentManager::kLongestSaveRetry));
    EXPECT_EQ(consoleLinesEqualTo(savedAgainLine()), 1u);
    EXPECT_EQ(test::runInChildFor<std::int64_t>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  return PersistentManager::shared().readInt("n");
              }),
              1);
}

TEST_F(PersistentManagerTest, AFailedSaveIsNotTriedAgainOnceItsStoreIsReplacedOrItsLaunchEnds) {
    ASSERT_TRUE(
        test::runInChild([] { PersistentManager::shared().storeString("old", "1"); }).passed());
    auto& loop = platform::MainLoop::main();
    auto& store = PersistentManager::shared();
    EXPECT_EQ(store.readString("old"), std::string("1"));
    CoreDataFaults::failNextSaves(1);
    store.storeInt("waited", 1);  // fails: tried again within a second
    ASSERT_EQ(loop.pendingCount(), 1u);
    // The file refuses the next save as damage: it is moved aside with what waited, as the host
    // is told, and nothing is left to try.
    runSqlOnTheStore(
        "CREATE TRIGGER refuse BEFORE INSERT ON QVInt BEGIN SELECT RAISE(ABORT, 'no'); END;");
    store.storeInt("first", 1);
    ASSERT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data could not be written ("), 1u);
    EXPECT_EQ(loop.pendingCount(), 0u);
    store.storeInt("next", 1);
    loop.runFor(std::chrono::minutes(1));
    EXPECT_EQ(store.readInt("waited"), 0);
    EXPECT_EQ(rowCount("QVInt", "waited"), 0);
    EXPECT_EQ(rowCount("QVInt", "next"), 1);
    EXPECT_EQ(consoleLinesContaining(" is saved again: "), 0u) << "what waited is gone";

    // A launch that ends with a save waiting: the next launch in the process tries none of it.
    CoreDataFaults::failNextSaves(1);
    store.storeInt("forgotten", 1);
    ASSERT_EQ(loop.pendingCount(), 1u);
    platform::resetProcessState(platform::ResetDepth::Objects);
    auto& next = PersistentManager::shared();
    EXPECT_NE(&next, &store);
    next.storeInt("later", 1);
    loop.runFor(std::chrono::minutes(1));
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_EQ(next.readInt("forgotten"), 0);
    EXPECT_EQ(rowCount("QVInt", "forgotten"), 0);
    EXPECT_EQ(rowCount("QVInt", "later"), 1);
}

TEST_F(PersistentManagerTest, AMissingModelLeavesEveryOperationOnItsDefault) {
    const std::string empty = test::makeTempDirectory("quorvel-no-framework");
    platform::Bundle::framework().setPath(empty);
    auto& store = PersistentManager::shared();
    store.storeString("k", "v");
    EXPECT_EQ(store.readString("k"), std::nullopt);
    EXPECT_EQ(consoleLinesEqualTo("[QV-logErrors] - ERROR - Error loading model from bundle"), 1u);
    EXPECT_EQ(consoleLinesEqualTo(
                  "[QV-logErrors] - ERROR - CoreData error get persistentStoreCoordinator "),
              2u);
    EXPECT_FALSE(Files::exists(CoreDataController::storePath()));
    test::removeTree(empty);
}

TEST_F(PersistentManagerTest, AnotherStoreVersionsFileIsNeitherReadNorRemoved) {
    const std::string old = Files::documentsPath("QuorvelPersistency-1.1.sqlite");
    ASSERT_TRUE(Files::writeWhole(old, "older store"));
    auto& store = PersistentManager::shared();
    EXPECT_EQ(store.readString("k"), std::nullopt);
    store.storeString("k", "v");
    EXPECT_EQ(Files::readWhole(old), std::string("older store"));
    EXPECT_EQ(CoreDataController::storePath(),
              Files::documentsPath("QuorvelPersistency-1.2.sqlite"));
    EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors]"), 0u);
}

TEST_F(PersistentManagerTest, AnOffMainCallerNeitherDeadlocksNorCorruptsTheStore) {
    auto& store = PersistentManager::shared();
    store.storeListString(Costants::QV_EXCEPTIONS, {});
    std::atomic<bool> done{false};
    // The uncaught-exception handler appends reports from another thread while the main thread
    // keeps storing.
    std::thread handler([&] {
        for (int i = 0; i < 50; ++i) {
            auto reports =
                store.readListString(Costants::QV_EXCEPTIONS).value_or(std::vector<std::string>{});
            reports.push_back("report " + std::to_string(i));
            store.storeListString(Costants::QV_EXCEPTIONS, reports);
        }
        done = true;
    });
    int rounds = 0;
    while (!done || rounds < 50) {
        store.storeInt("counter", rounds);
        EXPECT_EQ(store.readInt("counter"), rounds);
        ++rounds;
    }
    handler.join();
    EXPECT_EQ(store.readListString(Costants::QV_EXCEPTIONS)->size(), 50u);
    EXPECT_EQ(rowCount("QVListString", Costants::QV_EXCEPTIONS), 1);
    EXPECT_EQ(rowCount("QVInt", "counter"), 1);
}

TEST_F(PersistentManagerTest, AStoreThatFailsToAttachOnceIsAttachedAtTheSecondTryUnreported) {
    // The first failed attachment is not reported; the second attempt succeeds.
    CoreDataFaults::failNextStoreAdds(1);
    auto& store = PersistentManager::shared();
    store.storeString("k", "v");
    EXPECT_EQ(store.readString("k"), std::string("v"));
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors]"), 0u);
}

TEST_F(PersistentManagerTest, AStoreThatFailedToAttachAtTheLaunchIsNotAttachedBeforeItEnds) {
    CoreDataFaults::failNextStoreAdds(2);  // both set-up attempts
    auto& store = PersistentManager::shared();
    EXPECT_EQ(store.readString("k"), std::nullopt);
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - Error loading store: Injected"),
              1u);
    // The failure has passed: the launch still goes on without the store, keeps nothing it
    // stores and logs nothing more.
    store.storeString("k", "v");
    EXPECT_EQ(store.readString("k"), std::nullopt);
    EXPECT_FALSE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_EQ(consoleLinesContaining("Error loading store in reload"), 0u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " +
                                       CoreDataController::storePath() + " cannot be opened ("),
              1u);
    // A cause the failure does not name: the next launch tries again, and attaches it.
    EXPECT_EQ(consoleLinesEndingWith("): this launch goes on without it, the next one tries it "
                                     "again"),
              2u);
    EXPECT_EQ(test::runInChildFor<std::optional<std::string>>([] {
                  platform::resetProcessState(platform::ResetDepth::ChildStart);
                  PersistentManager::shared().storeString("k", "w");
                  return PersistentManager::shared().readString("k");
              }),
              std::string("w"));
}

TEST_F(PersistentManagerTest, AnUnloadableModelIsReportedWithItsLocation) {
    const std::string folder = test::makeTempDirectory("quorvel-bad-model");
    ASSERT_TRUE(Files::writeWhole(
        folder + "/Info.plist",
        platform::writePropertyListXml(platform::PlistValue(
            platform::PlistValue::Dictionary{{"CFBundleIdentifier", "com.quorvel.framework"}}))));
    ASSERT_TRUE(Files::writeWhole(folder + "/QvDataModel.momd", "{ not a model"));
    platform::Bundle::framework().setPath(folder);
    EXPECT_FALSE(PersistentManager::shared().readBool("k"));
    EXPECT_EQ(consoleLinesEqualTo("[QV-logErrors] - ERROR - Error initializing mom from: " +
                                  folder + "/QvDataModel.momd"),
              1u);
    EXPECT_EQ(consoleLinesEqualTo(
                  "[QV-logErrors] - ERROR - CoreData error get persistentStoreCoordinator "),
              1u);
    test::removeTree(folder);
}
