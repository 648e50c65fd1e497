// When the key-value store writes: a value equal to the stored one writes nothing, a change
// updates the key's row in place, the changes of one main-loop task reach the file together at its
// end (earlier when the task sends a request), a task ended by an exception keeps nothing, a
// transaction that throws is undone. New stores get small pages; an existing store (one written by
// an earlier version among them) opens and reads the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "StoreFixtureValues.h"
#include "base/Costants.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/Exceptions.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::CoreDataFaults;
using platform::MainLoop;
using platform::SaveStep;

namespace {

// One row as the file holds it, read by a connection of its own (no framework code involved).
struct Row {
    // The SQLite rowid of the row; the tests compare it before and after a change to check that
    // the same row was updated rather than the key's row being replaced.
    std::int64_t rowId = 0;
    std::string text;  // the value exactly: a text as it is, other kinds as their bytes in hex
};

// Renders one column so that any change in the stored value shows up as different text. A text
// comes back as it is, a real as the hex of its in-memory bytes, an integer in decimal, a blob as
// hex, and anything else as "null". Because a real goes by its bytes, 0.0 and -0.0 give different
// text even though they compare equal as doubles. The prefixes keep an integer 1 apart from a real
// 1.0.
std::string exactValue(sqlite3_stmt* stmt, int column) {
    // Two lowercase digits per byte, high nibble first: byte 0x2a gives "2a", so n bytes give 2n
    // characters.
    auto hex = [](const unsigned char* bytes, int n) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    };
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_TEXT:
            return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(stmt, column);
            // The double's eight bytes in machine order; a sign-bit difference alone is enough to
            // change this text.
            return "real " + hex(reinterpret_cast<const unsigned char*>(&d), sizeof d);
        }
        case SQLITE_INTEGER:
            return "integer " + std::to_string(sqlite3_column_int64(stmt, column));
        case SQLITE_BLOB:
            return "blob " +
                   hex(static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column)),
                       sqlite3_column_bytes(stmt, column));
        default:
            return "null";
    }
}

// Opens the store file read-only on a connection of its own, so it sees only what committed
// transactions have put in the file, not this process's pending changes. It returns every row of
// the table for the key, ordered by rowid. If the open or the prepare fails, the result is empty
// and reads exactly like a missing key.
std::vector<Row> rowsInFile(const std::string& table, const std::string& key) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(CoreDataController::storePath().c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // The table name is quoted as an identifier, while the key is bound as a parameter.
        const std::string sql =
            "SELECT rowid, value FROM \"" + table + "\" WHERE key = ? ORDER BY rowid";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                rows.push_back({sqlite3_column_int64(stmt, 0), exactValue(stmt, 1)});
            }
        }
        // Finalizing and closing sit outside the success branches, so a failed prepare or open
        // still releases whatever handle SQLite handed back; both calls accept a null pointer.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// The first "QVString" row's value for the key as the file holds it, or nullopt when the file has
// no row for it.
std::optional<std::string> textInFile(const std::string& key) {
    auto rows = rowsInFile("QVString", key);
    return rows.empty() ? std::nullopt : std::optional<std::string>(rows.front().text);
}

int pageSizeOf(const std::string& path) {
    sqlite3* db = nullptr;
    int size = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            size = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return size;
}

class StoreWritesTest : public test::PlatformTest {
protected:
    void SetUp() override {
        // The base fixture runs first, then the info-plist setting is applied on top of it.
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    void TearDown() override {
        // Clears injected fetch failures and save-step hooks before the base teardown, so one
        // test's faults never reach the next test.
        CoreDataFaults::reset();
        PlatformTest::TearDown();
    }

    // Counts the saves (transactions) from now on.
    void countSaves() {
        // The hook is called at each step of each save, so counting only Began gives one per
        // transaction however many steps a save has.
        CoreDataFaults::setSaveStepHook([this](SaveStep step) {
            if (step == SaveStep::Began) {
                ++saves;
            }
        });
    }

    // Tests set this back to 0 right before the part they measure, so setup writes are not
    // counted.
    int saves = 0;
};

// An HTTP transport that records what the store file holds for a key when a request is sent.
class FileReadingTransport : public platform::HttpTransport {
public:
    // Nothing is ever delivered or answered: the callback is dropped and send only takes a reading
    // of the file.
    explicit FileReadingTransport(std::string key) : key_(std::move(key)) {}
    void send(platform::TransportRequest, std::function<void(platform::TransportReply)>) override {
        // Reading at send time shows whether changes made earlier in the same task were already
        // committed when the request went out; seen gains one entry per request.
        seen.push_back(textInFile(key_));
    }
    // Reports no requests in flight, since send never keeps one.
    std::size_t inFlightCount() const override { return 0; }
    std::vector<std::optional<std::string>> seen;

private:
    std::string key_;
};

}  // namespace

TEST_F(StoreWritesTest, AnUnchangedValueWritesNothingAndAChangeUpdatesTheRowInPlace) {
    // For each table, first stores a value and second stores one that differs only in a way an
    // equality check on values could miss.
    struct Case {
        const char* table;
        std::function<void(PersistentManager&)> first;
        std::function<void(PersistentManager&)> second;
    };
    const nlohmann::json dictionary = {{"n", 1}, {"list", {"a", 2.5}}};
    // The pairs are: 0.0 against -0.0, a microsecond between dates, a trailing empty string, a
    // trailing zero byte, and an added activity name; the integers are beyond the 32-bit range.
    const std::vector<Case> cases = {
        {"QVString", [](auto& s) { s.storeString("k", "a"); },
         [](auto& s) { s.storeString("k", "b"); }},
        {"QVDouble", [](auto& s) { s.storeDouble("k", 0.0); },
         [](auto& s) { s.storeDouble("k", -0.0); }},  // not the same value to the store
        {"QVInt", [](auto& s) { s.storeInt("k", 4102444800LL); },
         [](auto& s) { s.storeInt("k", 4102444801LL); }},
        {"QVBool", [](auto& s) { s.storeBool("k", false); },
         [](auto& s) { s.storeBool("k", true); }},
        {"QVDate",
         [](auto& s) { s.storeDate("k", platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0.5)); },
         [](auto& s) { s.storeDate("k", platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0.500001)); }},
        {"QVDictionary", [&](auto& s) { s.storeDictionary("k", dictionary); },
         [](auto& s) {
             s.storeDictionary("k", {{"n", 1.0}, {"list", {"a", 2.5}}});  // 1.0 is not 1
         }},
        {"QVListString",
         [](auto& s) {
             s.storeListString("k", {"a", ""});
         },
         [](auto& s) { s.storeListString("k", {"a"}); }},
        {"QVData",
         [](auto& s) {
             s.storeData("k", {1, 2});
         },
         [](auto& s) {
             s.storeData("k", {1, 2, 0});
         }},
        {"QVRegisteredActivity",
         [](auto& s) {
             s.storeRegisteredActivity({{"walking", {"A"}}});
         },
         [](auto& s) {
             s.storeRegisteredActivity({{"walking", {"A", "B"}}});
         }},
    };
    auto& store = PersistentManager::shared();
    countSaves();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Registered activities are stored under a fixed constant key, not "k".
        const std::string key = std::string(c.table) == "QVRegisteredActivity"
                                    ? Costants::MOTION_TRIGGER_REGISTERED
                                    : "k";
        // The first write must leave exactly one row, which gives the rowid and value that the
        // later checks compare against.
        c.first(store);
        const auto before = rowsInFile(c.table, key);
        ASSERT_EQ(before.size(), 1u);
        // Only the repeated write and the change are counted from here on.
        saves = 0;
        c.first(store);
        EXPECT_EQ(saves, 0) << "the same value again writes nothing";
        c.second(store);
        EXPECT_EQ(saves, 1);
        const auto after = rowsInFile(c.table, key);
        ASSERT_EQ(after.size(), 1u);
        // The same rowid after the change means the key's row was updated rather than a new row
        // written.
        EXPECT_EQ(after.front().rowId, before.front().rowId) << "updated in place";
        EXPECT_NE(after.front().text, before.front().text);
    }
    // Every second value reads back as stored in the next launch.
    EXPECT_TRUE(test::runInChild([] {
                    auto& s = PersistentManager::shared();
                    const double negativeZero = s.readDouble("k");
                    const auto dictionary = s.readDictionary("k");
                    EXPECT_EQ(s.readString("k"), std::string("b"));
                    // -0.0 == 0.0 holds, so only the signbit check below tells that the negative
                    // zero came back.
                    EXPECT_EQ(negativeZero, 0.0);
                    EXPECT_TRUE(std::signbit(negativeZero));
                    ASSERT_TRUE(dictionary);
                    // The dictionary's "n" must come back as a float, not as the integer 1 that
                    // was stored first.
                    EXPECT_TRUE((*dictionary)["n"].is_number_float());
                    EXPECT_EQ(s.readListString("k"), std::vector<std::string>{"a"});
                    EXPECT_EQ(s.readInt("k"), 4102444801LL);
                    EXPECT_TRUE(s.readBool("k"));
                }).passed());
}

TEST_F(StoreWritesTest, TheChangesOfATaskReachTheFileTogetherAtItsEnd) {
    auto& store = PersistentManager::shared();
    store.storeString("a", "old");
    store.storeString("b", "old");
    countSaves();
    std::vector<std::optional<std::string>> duringTask;
    // All the changes happen inside one posted task, so they belong to that task's save.
    MainLoop::main().post([&] {
        store.storeString("a", "new");
        store.storeString("b", "new");
        store.storeString("c", "new");
        store.storeString("c", "newer");
        store.removeString("b");
        // This process sees its changes at once; the file does not have them yet.
        EXPECT_EQ(store.readString("c"), std::string("newer"));
        EXPECT_FALSE(store.containsStringKey("b"));
        // These readings are taken from the file while the task is still running: "c" has never
        // been written, and "a" and "b" still hold their old values.
        duringTask = {textInFile("a"), textInFile("b"), textInFile("c")};
    });
    // Runs the task and then whatever is done at its end, including the save.
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(duringTask, (std::vector<std::optional<std::string>>{"old", "old", std::nullopt}));
    EXPECT_EQ(saves, 1) << "one transaction for the whole task";
    EXPECT_EQ(textInFile("a"), std::string("new"));
    // The removal reaches the file in the same save as the other changes, even though "b" was
    // changed earlier in the same task.
    EXPECT_EQ(textInFile("b"), std::nullopt);
    EXPECT_EQ(textInFile("c"), std::string("newer"));

    // A task that changes a value and puts it back writes nothing.
    saves = 0;
    // The net effect of this task is no change at all, so it produces no save.
    MainLoop::main().post([&] {
        store.storeString("a", "between");
        store.storeString("a", "new");
    });
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(saves, 0);
}

TEST_F(StoreWritesTest, AProcessKilledInsideATaskKeepsTheEarlierTasksAndNoneOfThisOne) {
    // The starting value is written by a process of its own, so that it is in the file before the
    // rounds begin.
    ASSERT_TRUE(
        test::runInChild([] { PersistentManager::shared().storeString("a", "old"); }).passed());
    // Killed between two changes of one task, and (next) at every step of the task's save.
    for (int killAtStep = 0; killAtStep <= 5; ++killAtStep) {
        SCOPED_TRACE(killAtStep);
        const test::ChildRun run = test::runInChild([killAtStep] {
            auto& store = PersistentManager::shared();
            // Shared so that the hook, which captures it by value, keeps counting across calls.
            auto steps = std::make_shared<int>(0);
            // Posted before the task under test, so its save finishes before that task begins.
            MainLoop::main().post([&store] { store.storeString("earlier", "kept"); });
            MainLoop::main().post([&store, killAtStep, steps] {
                store.storeString("a", "new");
                if (killAtStep == 0) {
                    ::kill(::getpid(), SIGKILL);
                }
                // Installed after the first change and before the second, so only the steps of
                // this task's save are counted.
                CoreDataFaults::setSaveStepHook([killAtStep, steps](SaveStep) {
                    if (++*steps == killAtStep) {
                        ::kill(::getpid(), SIGKILL);
                    }
                });
                store.storeString("b", "new");
            });
            MainLoop::main().runUntilIdle();
        });
        // A separate process reads the file and sorts what it finds into the earlier task lost,
        // before the task, after the task, or half of it.
        const std::string seen = test::runInChildFor<std::string>([] {
            auto& store = PersistentManager::shared();
            if (store.readString("earlier") != std::string("kept")) {
                return "the earlier task lost";
            }
            const auto a = store.readString("a");
            const auto b = store.readString("b");
            if (a == std::string("old") && !b) {
                return "as before the task";
            }
            if (a == std::string("new") && b == std::string("new")) {
                return "as after the task";
            }
            return "half of the task";
        });
        // Whether killed or not, the file must hold the task's changes all together or none of
        // them.
        EXPECT_TRUE(seen == "as before the task" || seen == "as after the task")
            << (run.signal ? "killed" : "not killed") << ", " << seen;
        if (killAtStep == 0) {
            // A kill between the two changes happens before any save of the task, so nothing of
            // the task may remain.
            EXPECT_EQ(seen, "as before the task");
        }
        if (!run.signal) {
            EXPECT_TRUE(run.passed());
            EXPECT_EQ(seen, "as after the task");
        }
        // Back to the value before the task for the next round.
        ASSERT_TRUE(test::runInChild([] {
                        PersistentManager::shared().storeString("a", "old");
                        PersistentManager::shared().removeString("b");
                    }).passed());
    }
}

TEST_F(StoreWritesTest, WhatATaskStoredIsInTheFileBeforeItsRequestGoesOut) {
    // The transport reads the key "stamp" at the moment each request is sent.
    auto transport = std::make_shared<FileReadingTransport>("stamp");
    platform::HttpSession::shared().setTransport(transport);
    auto& store = PersistentManager::shared();
    MainLoop::main().post([&] {
        store.storeString("stamp", "sending");
        platform::HttpRequest request;
        request.url = "https://backend.quorvel.invalid/v2/positions";
        platform::HttpSession::shared().request(request, [](const platform::HttpResponse&) {});
        // This change comes after the request within the same task; it is still saved when the
        // task ends.
        store.storeString("after", "request");
    });
    MainLoop::main().runUntilIdle();
    // The transport is removed so that later tests do not send through it.
    platform::HttpSession::shared().setTransport(nullptr);
    ASSERT_EQ(transport->seen.size(), 1u);
    // The value stored before the request was already in the file when the request went out.
    EXPECT_EQ(transport->seen.front(), std::string("sending"));
    EXPECT_EQ(textInFile("after"), std::string("request"));
}

TEST_F(StoreWritesTest, ATaskEndedByAnExceptionKeepsNothingButWhatTheHandlerStores) {
    const test::ChildRun crash = test::runInChild([] {
        PersistentManager::shared().storeString("a", "old");
        // Runs when the exception escapes the task; what it stores is expected to survive.
        platform::setUncaughtExceptionHandler([](const platform::ExceptionInfo& info) {
            PersistentManager::shared().storeString("handled", info.reason.value_or(""));
        });
        MainLoop::main().post([] {
            PersistentManager::shared().storeString("a", "half");
            PersistentManager::shared().storeString("b", "half");
            throw std::runtime_error("broken");
        });
        MainLoop::main().runUntilIdle();
    });
    // The process ends with SIGABRT, so the checks after it run in a fresh process.
    EXPECT_EQ(crash.signal, SIGABRT);
    EXPECT_TRUE(test::runInChild([] {
                    auto& store = PersistentManager::shared();
                    // The handler's write reached the file, but neither of the task's two changes
                    // did.
                    EXPECT_EQ(store.readString("handled"), std::string("broken"));
                    EXPECT_EQ(store.readString("a"), std::string("old"));
                    EXPECT_FALSE(store.containsStringKey("b"));
                }).passed());
}

TEST_F(StoreWritesTest, ATransactionThatThrowsIsUndoneAndLaterChangesAreKept) {
    auto& store = PersistentManager::shared();
    store.storeString("a", "old");
    // Makes changes, runs a nested transaction that completes, makes another change, then throws.
    auto throwing = [&] {
        store.storeString("a", "inside");
        store.performInTransaction([&] { store.storeInt("nested", 1); });
        store.storeString("b", "inside");
        throw std::runtime_error("broken");
    };
    // Outside a task, and inside one after changes of the task's own.
    EXPECT_THROW(store.performInTransaction(throwing), std::runtime_error);
    EXPECT_EQ(store.readString("a"), std::string("old"));
    EXPECT_FALSE(store.containsStringKey("b"));
    // The nested transaction's value is undone together with the outer transaction.
    EXPECT_EQ(store.readInt("nested"), 0);
    bool thrown = false;
    MainLoop::main().post([&] {
        store.storeString("task", "kept");
        try {
            // Here the transaction runs inside a task that already has a change of its own
            // ("task"); the catch lets the task go on to "later".
            store.performInTransaction(throwing);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        store.storeString("later", "kept");
    });
    MainLoop::main().runUntilIdle();
    EXPECT_TRUE(thrown);
    // A change made outside any task, after the loop has gone idle.
    store.storeString("outside", "kept");
    // A fresh process checks what the file holds: the thrown transaction left nothing, and the
    // changes before it, after it and outside the task were all kept.
    EXPECT_TRUE(test::runInChild([] {
                    auto& s = PersistentManager::shared();
                    EXPECT_EQ(s.readString("a"), std::string("old"));
                    EXPECT_FALSE(s.containsStringKey("b"));
                    EXPECT_EQ(s.readInt("nested"), 0);
                    EXPECT_EQ(s.readString("task"), std::string("kept"));
                    EXPECT_EQ(s.readString("later"), std::string("kept"));
                    EXPECT_EQ(s.readString("outside"), std::string("kept"));
                }).passed());
}

TEST_F(StoreWritesTest, ReadsComeFromThisProcesssCopyAndAFamilyThatCannotBeReadTriesAgain) {
    auto& store = PersistentManager::shared();
    // The first use of a family reads its rows; when that fails, the operation answers its
    // default with the family's line and the next one reads again.
    CoreDataFaults::failNextFetches(1);
    // This fetch is made to fail: the read answers nullopt and logs an error line.
    EXPECT_EQ(store.readString("k"), std::nullopt);
    // The next use of the family reads it again, so a store followed by a read works as usual.
    store.storeString("k", "v");
    EXPECT_EQ(store.readString("k"), std::string("v"));
    CoreDataFaults::failNextFetches(1);
    store.storeBool("flag", true);  // the old value cannot be known: nothing is stored
    EXPECT_FALSE(store.containsBooleanKey("flag"));
    CoreDataFaults::failNextFetches(1);
    // A removal whose fetch fails logs an error line.
    store.removeDouble("d");
    // Counts console lines that begin with the error prefix followed by the given text.
    auto count = [](const std::string& prefix) {
        return test::consoleLinesStartingWith("[QV-logErrors] - ERROR - " + prefix);
    };
    // Each failed operation logs exactly one line with the injected failure.
    EXPECT_EQ(count("Failed to fetch string ...: Injected"), 1u);
    EXPECT_EQ(count("Failed to remove boolean key ...: Injected"), 1u);
    EXPECT_EQ(count("Failed to remove double key ...: Injected"), 1u);
    // Once read, the rows are this process's: lookups in the file no longer happen.
    CoreDataFaults::failNextFetches(100);
    EXPECT_EQ(store.readString("k"), std::string("v"));
    EXPECT_TRUE(store.containsStringKey("k"));
}

TEST_F(StoreWritesTest, NewStoresGetSmallPagesAndAnExistingStoreKeepsItsOwn) {
    // A store made with other pages (one launch), written again by the next launch.
    EXPECT_TRUE(test::runInChild([] {
                    // Only the first launch makes its new store with 4096-byte pages.
                    platform::PersistentStoreCoordinator::setPageSizeForNewStores(4096);
                    PersistentManager::shared().storeString("k", "v");
                }).passed());
    EXPECT_EQ(test::runInChildFor<std::optional<std::string>>([] {
                  // A second launch writes a value of 3000 characters into that existing store and
                  // reads it back.
                  PersistentManager::shared().storeString("k", std::string(3000, 'w'));
                  return PersistentManager::shared().readString("k");
              }),
              std::string(3000, 'w'));
    // The existing store kept its own page size after being written again.
    EXPECT_EQ(pageSizeOf(CoreDataController::storePath()), 4096);
    // A new one.
    std::filesystem::remove(CoreDataController::storePath());
    std::filesystem::remove(CoreDataController::storePath() + "-wal");
    std::filesystem::remove(CoreDataController::storePath() + "-shm");
    // The default page size for new stores.
    EXPECT_EQ(platform::PersistentStoreCoordinator::pageSizeForNewStores(), 512);
    PersistentManager::shared().storeString("k", "v");
    EXPECT_EQ(pageSizeOf(CoreDataController::storePath()), 512);
}

TEST_F(StoreWritesTest, AStoreWrittenByTheEarlierVersionReadsTheSameAndStaysWritable) {
    namespace fixture = test::fixture;
    const std::string path = CoreDataController::storePath();
    // The file is copied to the store path before the store is first used, so the store opens this
    // file instead of creating one.
    std::filesystem::copy_file(test::testDataPath("store-790dc76.sqlite"), path);
    auto& store = PersistentManager::shared();
    for (const auto& [key, value] : fixture::strings()) {
        EXPECT_EQ(store.readString(key), value) << key;
    }
    for (const auto& [key, value] : fixture::doubles()) {
        const double read = store.readDouble(key);
        // A NaN is compared with isnan because NaN != NaN, and the signbit check tells -0.0 from
        // 0.0.
        EXPECT_TRUE(std::isnan(value) ? std::isnan(read)
                                      : read == value && std::signbit(read) == std::signbit(value))
            << key;
        EXPECT_TRUE(store.containsDoubleKey(key)) << key;
    }
    for (const auto& [key, value] : fixture::ints()) {
        EXPECT_EQ(store.readInt(key), value) << key;
    }
    for (const auto& [key, value] : fixture::bools()) {
        EXPECT_EQ(store.readBool(key), value) << key;
        EXPECT_TRUE(store.containsBooleanKey(key)) << key;
    }
    for (const auto& [key, value] : fixture::dates()) {
        EXPECT_EQ(store.readDate(key), value) << key;
    }
    for (const auto& [key, value] : fixture::dictionaries()) {
        auto read = store.readDictionary(key);
        ASSERT_TRUE(read) << key;
        EXPECT_EQ(*read, value) << key;
        // json == treats 1 and 1.0 as equal numbers, so this second check is what confirms the
        // number kinds were kept.
        EXPECT_TRUE(platform::sameStoredValue(*read, value)) << key << ": kinds of numbers kept";
    }
    for (const auto& [key, value] : fixture::lists()) {
        EXPECT_EQ(store.readListString(key), value) << key;
    }
    for (const auto& [key, value] : fixture::datas()) {
        EXPECT_EQ(store.readData(key), value) << key;
        EXPECT_TRUE(store.containsData(key)) << key;
    }
    EXPECT_EQ(store.readRegisteredActivity(), fixture::activities());
    EXPECT_FALSE(store.containsStringKey("removed"));
    // The reads above printed nothing to the console.
    EXPECT_EQ(platform::Console::captured().size(), 0u) << "read without a complaint";

    // Its rows are updated in place, and its pages stay as they were.
    const auto before = rowsInFile("QVString", "plain");
    store.storeString("plain", "changed");
    const auto after = rowsInFile("QVString", "plain");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().rowId, before.front().rowId);
    // Writing to the old store kept its 4096-byte pages.
    EXPECT_EQ(pageSizeOf(path), 4096);
}
