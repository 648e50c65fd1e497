/*
 * Tests the managed-object layer over an SQLite store file in documents(). open() loads a
 * two-entity JSON model, attaches the store through a PersistentStoreCoordinator and returns a
 * context, or nullptr and the error on failure. Changes stay in a context until save(); a second
 * open() stands for another launch and sees only saved data. Failures are forced through
 * CoreDataFaults hooks, through raw sqlite3 connections that lock or rewrite the file, and through
 * file-system objects placed at the store's paths. Each failure must leave the file's bytes
 * unchanged and be classified by the is...StoreError predicates.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {

// Text holds string pairs for the change-tracking tests; Mixed has one attribute per stored type
// so that each kind can be round-tripped and compared.
const nlohmann::json kModel = {
    {"name", "TestModel"},
    {"entities",
     {{{"name", "Text"},
       {"attributes",
        {{{"name", "key"}, {"type", "string"}}, {{"name", "value"}, {"type", "string"}}}}},
      {{"name", "Mixed"},
       {"attributes",
        {{{"name", "key"}, {"type", "string"}},
         {{"name", "i"}, {"type", "integer64"}},
         {{"name", "d"}, {"type", "double"}},
         {{"name", "b"}, {"type", "boolean"}},
         {{"name", "t"}, {"type", "date"}},
         {{"name", "bytes"}, {"type", "binary"}},
         {{"name", "json"}, {"type", "transformable"}}}}}}}};

class CoreDataTest : public PlatformTest {
protected:
    std::string path() const { return documents() + "/store.sqlite"; }

    // A fresh context over the store file, as a new launch would open it.
    std::shared_ptr<ManagedObjectContext> open(CoreDataError* error = nullptr) {
        // The model is parsed anew on each call, and the error pointer is null because kModel is
        // fixed.
        auto model = ManagedObjectModel::fromJson(kModel, nullptr);
        auto coordinator = std::make_shared<PersistentStoreCoordinator>(model);
        auto context = std::make_shared<ManagedObjectContext>();
        context->setPersistentStoreCoordinator(coordinator);
        CoreDataError e;
        // The error is copied out only when the caller passed a pointer, and nullptr is returned,
        // so a test can write EXPECT_FALSE(open(&error)).
        if (!coordinator->addPersistentStore(kSQLiteStoreType, path(), &e)) {
            if (error != nullptr) {
                *error = e;
            }
            return nullptr;
        }
        return context;
    }

    // Fetches the Text rows whose key equals the given key exactly and returns their value strings
    // sorted, so lists of several rows compare without regard to fetch order. A failed fetch
    // records a test failure and gives an empty list.
    static std::vector<std::string> values(ManagedObjectContext& context, const std::string& key) {
        CoreDataError error;
        auto rows = context.fetch({"Text", std::make_pair(std::string("key"), AttributeValue(key))},
                                  &error);
        EXPECT_TRUE(rows.has_value()) << error.description;
        std::vector<std::string> out;
        for (const auto& row : rows.value_or(std::vector<std::shared_ptr<ManagedObject>>{})) {
            // std::get throws bad_variant_access if a row's value is not a string, which fails the
            // test.
            out.push_back(std::get<std::string>(row->valueForKey("value")));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // ASSERT_TRUE in a void helper returns only from the helper, so the calling test continues
    // after a failed insert.
    static void insertText(ManagedObjectContext& context, const std::string& key,
                           const std::string& value) {
        auto object = context.insertNewObject("Text");
        ASSERT_TRUE(object);
        object->setValueForKey("key", key);
        object->setValueForKey("value", value);
    }
};

}  // namespace

// First "a"→1 and "A"→2 are saved. Then, unsaved, the "a" row is deleted, a new "a"→3 inserted,
// and "A" changed to 22. The same context already sees 3 and 22 while a second open() still sees
// 1, and only after the second save does a relaunch see the new values.
TEST_F(CoreDataTest, FetchSeesUnsavedChangesAndSaveMakesThemDurable) {
    auto context = open();
    ASSERT_TRUE(context);
    // The store file is created with owner-only read and write permission (0600).
    EXPECT_EQ(Files::mode(path()), 0600u);

    insertText(*context, "a", "1");
    insertText(*context, "A", "2");
    EXPECT_EQ(values(*context, "a"), std::vector<std::string>{"1"});  // exact, case-sensitive
    CoreDataError error;
    ASSERT_TRUE(context->save(&error)) << error.description;
    EXPECT_FALSE(context->hasChanges());

    // Delete, change and insert without saving: the context sees it, a second launch does not.
    auto rows = context->fetch(
        {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("a")))}, &error);
    ASSERT_EQ(rows->size(), 1u);
    context->deleteObject(rows->front());
    insertText(*context, "a", "3");
    auto upper = context->fetch(
        {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("A")))}, &error);
    upper->front()->setValueForKey("value", std::string("22"));
    EXPECT_EQ(values(*context, "a"), std::vector<std::string>{"3"});
    EXPECT_EQ(values(*context, "A"), std::vector<std::string>{"22"});
    {
        // A second context over the same file, opened while the first holds unsaved changes, sees
        // only the saved state.
        auto other = open();
        EXPECT_EQ(values(*other, "a"), std::vector<std::string>{"1"});
    }
    ASSERT_TRUE(context->save(&error)) << error.description;
    auto relaunched = open();
    EXPECT_EQ(values(*relaunched, "a"), std::vector<std::string>{"3"});
    EXPECT_EQ(values(*relaunched, "A"), std::vector<std::string>{"22"});

    // An object inserted and deleted before a save never reaches the file.
    insertText(*context, "b", "x");
    auto b = context->fetch(
        {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("b")))}, &error);
    context->deleteObject(b->front());
    // An insert followed by a delete of the same object before a save cancels out, leaving nothing
    // to save.
    EXPECT_FALSE(context->hasChanges());
}

// Rows sit at the edges of each type: int64 max and min, 0.1, -0.0 whose sign must survive,
// infinity and NaN, distantPast, distantFuture, a default TimePoint and a fractional-second date,
// empty and one-zero-byte blobs, and JSON mixing integers, reals, booleans, nulls, empty
// containers and a UTF-8 string. The rows are saved in one context and read back in another.
TEST_F(CoreDataTest, EveryAttributeTypeRoundTripsExactly) {
    struct Row {
        std::int64_t i;
        double d;
        bool b;
        TimePoint t;
        Bytes bytes;
        nlohmann::json json;
    };
    const std::vector<Row> rows = {
        {std::numeric_limits<std::int64_t>::max(),
         0.1,
         true,
         Clock::fromUtc(2019, 6, 20, 10, 15, 30.123456),
         {0, 1, 255},
         {{"int", 1},
          {"real", 1.0},
          {"bool", true},
          {"list", {"a", 2}},
          {"nested", {{"x", nullptr}}}}},
        {std::numeric_limits<std::int64_t>::min(),
         -0.0,
         false,
         distantPast(),
         {},
         nlohmann::json::object()},
        {4102444800LL,
         std::numeric_limits<double>::infinity(),
         false,
         distantFuture(),
         {},
         nlohmann::json::array()},
        {0, std::numeric_limits<double>::quiet_NaN(), true, TimePoint{}, {'\0'}, "caf\xc3\xa9"},
    };
    {
        auto context = open();
        for (std::size_t n = 0; n < rows.size(); ++n) {
            auto object = context->insertNewObject("Mixed");
            object->setValueForKey("key", std::to_string(n));
            object->setValueForKey("i", rows[n].i);
            object->setValueForKey("d", rows[n].d);
            object->setValueForKey("b", rows[n].b);
            object->setValueForKey("t", rows[n].t);
            object->setValueForKey("bytes", rows[n].bytes);
            object->setValueForKey("json", rows[n].json);
        }
        // This row sets only a string into the integer attribute. Every typed attribute must read
        // back as std::monostate, so a value of the wrong kind is dropped rather than stored.
        auto nilRow = context->insertNewObject("Mixed");
        nilRow->setValueForKey("key", std::string("nil"));
        nilRow->setValueForKey("i", std::string("wrong kind"));  // ignored
        ASSERT_TRUE(context->save(nullptr));
    }
    auto context = open();
    for (std::size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(n);
        auto found = context->fetch(
            {"Mixed", std::make_pair(std::string("key"), AttributeValue(std::to_string(n)))},
            nullptr);
        ASSERT_EQ(found->size(), 1u);
        const auto& o = *found->front();
        EXPECT_EQ(std::get<std::int64_t>(o.valueForKey("i")), rows[n].i);
        double d = std::get<double>(o.valueForKey("d"));
        // NaN never compares equal, so it is checked with isnan. For other values the sign bit is
        // compared as well, because -0.0 == 0.0 holds.
        if (std::isnan(rows[n].d)) {
            EXPECT_TRUE(std::isnan(d));
        } else {
            EXPECT_EQ(d, rows[n].d);
            EXPECT_EQ(std::signbit(d), std::signbit(rows[n].d));
        }
        EXPECT_EQ(std::get<bool>(o.valueForKey("b")), rows[n].b);
        EXPECT_EQ(std::get<TimePoint>(o.valueForKey("t")), rows[n].t);
        EXPECT_EQ(std::get<Bytes>(o.valueForKey("bytes")),
                  rows[n].bytes);  // empty bytes are not nil
        const nlohmann::json json = std::get<nlohmann::json>(o.valueForKey("json"));
        EXPECT_TRUE(json == rows[n].json) << json.dump() << " vs " << rows[n].json.dump();
        // nlohmann::json's == treats 1 and 1.0 as equal, so row 0 also checks that the integer,
        // real and boolean kinds survived the round trip.
        if (n == 0) {
            EXPECT_TRUE(json["int"].is_number_integer());
            EXPECT_TRUE(json["real"].is_number_float());
            EXPECT_TRUE(json["bool"].is_boolean());
        }
    }
    auto nilRow = context->fetch(
        {"Mixed", std::make_pair(std::string("key"), AttributeValue(std::string("nil")))}, nullptr);
    ASSERT_EQ(nilRow->size(), 1u);
    for (const char* attribute : {"i", "d", "b", "t", "bytes", "json"}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(nilRow->front()->valueForKey(attribute)))
            << attribute;
    }
}

// failNextSaves(1) fails one save. The context must still hold its delete and insert, a fresh
// open() must still see "old", and the next save, with no fault pending, writes "new".
TEST_F(CoreDataTest, FailedSaveKeepsChangesPendingAndTheFileAsItWas) {
    auto context = open();
    insertText(*context, "k", "old");
    ASSERT_TRUE(context->save(nullptr));

    auto rows = context->fetch(
        {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("k")))}, nullptr);
    context->deleteObject(rows->front());
    insertText(*context, "k", "new");
    CoreDataFaults::failNextSaves(1);
    CoreDataError error;
    EXPECT_FALSE(context->save(&error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(values(*context, "k"), std::vector<std::string>{"new"});
    EXPECT_EQ(values(*open(), "k"), std::vector<std::string>{"old"});

    ASSERT_TRUE(context->save(&error)) << error.description;
    EXPECT_EQ(values(*open(), "k"), std::vector<std::string>{"new"});
}

// Saves one Mixed row, then changes its d column through a raw SQLite connection. Setting i and
// json to equal values of the same kind must leave no changes. Switching json's 1 to 1.0 and i to
// 5 must be saved as an in-place update of only those columns, so the outside 2.0 in d survives
// and the rowid stays the same.
TEST_F(CoreDataTest, AChangeRewritesOnlyTheChangedAttributesOfItsRowAndTheSameValueNothing) {
    auto context = open();
    auto row = context->insertNewObject("Mixed");
    ASSERT_TRUE(row);
    row->setValueForKey("key", std::string("k"));
    row->setValueForKey("i", std::int64_t{1});
    row->setValueForKey("d", 1.0);
    row->setValueForKey("json", nlohmann::json{{"n", 1}});
    ASSERT_TRUE(context->save(nullptr));
    // Another writer changes "d" of the row behind the context's back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE Mixed SET d = 2.0", nullptr, nullptr, nullptr), SQLITE_OK);
    // Reads the first Mixed row's rowid and d; (-1, 0) means there was no row.
    auto rowIdAndD = [&] {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid, d FROM Mixed", -1, &stmt, nullptr);
        std::pair<std::int64_t, double> out{-1, 0};
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            out = {sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1)};
        }
        sqlite3_finalize(stmt);
        return out;
    };
    const auto before = rowIdAndD();

    // The values it holds, of the same kind: no change.
    row->setValueForKey("i", std::int64_t{1});
    row->setValueForKey("json", nlohmann::json{{"n", 1}});
    EXPECT_FALSE(context->hasChanges());
    // Another kind of number is another value.
    row->setValueForKey("json", nlohmann::json{{"n", 1.0}});
    row->setValueForKey("i", std::int64_t{5});
    EXPECT_TRUE(context->hasChanges());
    ASSERT_TRUE(context->save(nullptr));
    const auto after = rowIdAndD();
    sqlite3_close(db);
    EXPECT_EQ(after.first, before.first) << "the row is updated in place";
    EXPECT_EQ(after.second, 2.0) << "an attribute that did not change is not written";
    auto reopenedContext = open();
    auto reopened = reopenedContext->fetch({"Mixed", std::nullopt}, nullptr);
    ASSERT_EQ(reopened->size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(reopened->front()->valueForKey("i")), 5);
    EXPECT_TRUE(
        std::get<nlohmann::json>(reopened->front()->valueForKey("json"))["n"].is_number_float());
}

// rollback() must undo every kind of pending change. The edited object held in kept reverts in
// place, the deleted row reappears to fetches, and the inserted one disappears. A save after the
// rollback writes only what changed since.
TEST_F(CoreDataTest, RollbackDropsEveryPendingChange) {
    auto context = open();
    insertText(*context, "kept", "saved");
    insertText(*context, "removed", "saved");
    ASSERT_TRUE(context->save(nullptr));
    auto fetchOne = [&](const std::string& key) {
        return context
            ->fetch({"Text", std::make_pair(std::string("key"), AttributeValue(key))}, nullptr)
            ->front();
    };
    auto kept = fetchOne("kept");
    kept->setValueForKey("value", std::string("changed"));
    context->deleteObject(fetchOne("removed"));
    insertText(*context, "inserted", "new");
    ASSERT_TRUE(context->hasChanges());
    context->rollback();
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(std::get<std::string>(kept->valueForKey("value")), "saved");
    EXPECT_EQ(values(*context, "kept"), std::vector<std::string>{"saved"});
    EXPECT_EQ(values(*context, "removed"), std::vector<std::string>{"saved"});
    EXPECT_TRUE(values(*context, "inserted").empty());
    // What comes after the rollback is saved as usual, the earlier changes not with it.
    kept->setValueForKey("value", std::string("later"));
    ASSERT_TRUE(context->save(nullptr));
    auto fresh = open();
    EXPECT_EQ(values(*fresh, "kept"), std::vector<std::string>{"later"});
    EXPECT_EQ(values(*fresh, "removed"), std::vector<std::string>{"saved"});
    EXPECT_TRUE(values(*fresh, "inserted").empty());
}

// sameStoredValue decides whether two values would be stored alike. It must treat NaN as NaN and
// nil as nil, but keep apart 0.0 and -0.0, an integer from a double or a bool, empty and one-byte
// blobs, and a JSON integer from a JSON float. Signed and unsigned JSON integers of equal value
// match, while -1 does not match the unsigned one, and JSON arrays compare in order.
TEST_F(CoreDataTest, SameStoredValueTellsWhatTheFileWouldHoldApart) {
    struct Case {
        AttributeValue a;
        AttributeValue b;
        bool same;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {std::string("a"), std::string("a"), true},
        {std::string("a"), std::string("b"), false},
        {0.0, -0.0, false},
        {nan, nan, true},
        {1.5, 1.5, true},
        {std::int64_t{1}, 1.0, false},
        {true, std::int64_t{1}, false},
        {AttributeValue{}, AttributeValue{}, true},
        {Bytes{}, Bytes{0}, false},
        {nlohmann::json{{"n", 1}}, nlohmann::json{{"n", 1u}}, true},
        {nlohmann::json{{"n", 1}}, nlohmann::json{{"n", 1.0}}, false},
        {nlohmann::json{{"n", -0.0}}, nlohmann::json{{"n", 0.0}}, false},
        {nlohmann::json{{"n", -1}}, nlohmann::json{{"n", 18446744073709551615u}}, false},
        {nlohmann::json::array({1, "a", nullptr}), nlohmann::json::array({1, "a", nullptr}), true},
        {nlohmann::json::array({1, 2}), nlohmann::json::array({2, 1}), false},
        {nlohmann::json{{"a", 1}}, nlohmann::json{{"b", 1}}, false},
    };
    // Every case is checked in both argument orders, so the comparison must be symmetric.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sameStoredValue(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
        EXPECT_EQ(sameStoredValue(cases[i].b, cases[i].a), cases[i].same) << "case " << i;
    }
}

// "old" is saved first. For each save step, a child process deletes the "k" row, inserts "new-N"
// and sends itself SIGKILL when the save hook reports that step. A kill before Committed must
// leave "old", a kill at Committed the new value, and either way exactly one row. After the
// Committed round the old value is restored, so every round starts alike.
TEST_F(CoreDataTest, ProcessKilledInsideASaveLeavesTheLastCommittedState) {
    {
        auto context = open();
        insertText(*context, "k", "old");
        ASSERT_TRUE(context->save(nullptr));
    }
    for (SaveStep killAt : {SaveStep::Began, SaveStep::DeletesWritten, SaveStep::InsertsWritten,
                            SaveStep::Committed}) {
        auto run = quorvel::test::runInChild([&] {
            auto context = open();
            auto rows = context->fetch(
                {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("k")))},
                nullptr);
            for (const auto& row : *rows) {
                context->deleteObject(row);
            }
            // N is the step's enum value, so the surviving text names the round that wrote it.
            insertText(*context, "k", "new-" + std::to_string(static_cast<int>(killAt)));
            CoreDataFaults::setSaveStepHook([killAt](SaveStep step) {
                if (step == killAt) {
                    ::kill(::getpid(), SIGKILL);
                }
            });
            context->save(nullptr);
            // Reached only if the hook never matched killAt, so the save finished without being
            // killed.
            ADD_FAILURE() << "the save ran to its end";
        });
        EXPECT_EQ(run.signal, SIGKILL);
        auto seen = values(*open(), "k");
        ASSERT_EQ(seen.size(), 1u) << static_cast<int>(killAt);
        if (killAt == SaveStep::Committed) {
            EXPECT_EQ(seen.front(), "new-" + std::to_string(static_cast<int>(killAt)));
            // Put the old value back for the next round.
            auto context = open();
            auto rows = context->fetch(
                {"Text", std::make_pair(std::string("key"), AttributeValue(std::string("k")))},
                nullptr);
            rows->front()->setValueForKey("value", std::string("old"));
            ASSERT_TRUE(context->save(nullptr));
        } else {
            EXPECT_EQ(seen.front(), "old");
        }
    }
}

// Three stores must be refused by open() without a byte changing: filler text, a file with the
// SQLite header text but no valid header, and a real database whose Text table has a different
// column, built by a coordinator for another model.
TEST_F(CoreDataTest, ForeignOrDamagedFilesAreRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::string bytes;
        int sqliteFirst;  // 1 when the file is made by SQLite from `bytes` as SQL
    };
    const std::vector<Case> cases = {
        {"not a database", std::string(4096, 'x') + "garbage", 0},
        {"truncated header", std::string("SQLite format 3\0", 16) + std::string(80, '\x01'), 0},
        {"other schema", "CREATE TABLE Text (other TEXT);", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path().c_str());
        if (c.sqliteFirst != 0) {
            // A database whose "Text" table lacks the model's columns.
            auto model = ManagedObjectModel::fromJson(
                {{"name", "Other"},
                 {"entities",
                  {{{"name", "Text"}, {"attributes", {{{"name", "other"}, {"type", "string"}}}}}}}},
                nullptr);
            PersistentStoreCoordinator coordinator(model);
            ASSERT_TRUE(coordinator.addPersistentStore(kSQLiteStoreType, path(), nullptr));
        } else {
            ASSERT_TRUE(Files::writeWhole(path(), c.bytes));
        }
        // The bytes are taken after the file is made, so any write by the refused open() would
        // show in the comparison.
        auto before = Files::readWhole(path());
        CoreDataError error;
        EXPECT_FALSE(open(&error));
        EXPECT_FALSE(error.description.empty());
        EXPECT_EQ(Files::readWhole(path()), before);
    }
}

// Each case starts from a good store with one row and folds the log into the main file. It then
// alters the store so the library cannot write to it: a schema format byte, a write-version byte,
// or a trigger that aborts every insert. open() must fail, report damage rather than a lock, and
// leave the bytes as they were.
TEST_F(CoreDataTest, AFileTheLibraryRefusesOpensReadOnlyOrThatHoldsTriggersIsDamaged) {
    // A store of this model with a row, changed behind the engine's back.
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Rewrites one byte of the main store file in place, first asserting that the file is long
    // enough for the offset.
    auto setByte = [this](std::size_t offset, char value) {
        auto bytes = Files::readWhole(path());
        ASSERT_TRUE(bytes && bytes->size() > offset);
        (*bytes)[offset] = value;
        ASSERT_TRUE(Files::writeWhole(path(), *bytes));
    };
    auto runSql = [this](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    const std::vector<Case> cases = {
        // The schema format number (bytes 44 to 47) of a later version of the library.
        {"an unsupported format number", [&] { setByte(47, 5); }},
        // A write version the library does not know: it would open the file read-only.
        {"a write version of 3", [&] { setByte(18, 3); }},
        {"a trigger that refuses inserts",
         [&] {
             runSql(
                 "CREATE TRIGGER refuse BEFORE INSERT ON Text "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the store and its companion files so each case starts from a newly created
        // store.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ::unlink((path() + suffix).c_str());
        }
        {
            auto context = open();
            ASSERT_TRUE(context);
            insertText(*context, "k", "v");
            ASSERT_TRUE(context->save(nullptr));
        }
        // What the log holds goes into the file, so that its header is the one that counts.
        runSql("PRAGMA wal_checkpoint(TRUNCATE)");
        // Applied after the checkpoint, so the altered header is what the next open() reads.
        c.change();
        const auto before = Files::readWhole(path());
        CoreDataError error;
        EXPECT_FALSE(open(&error));
        EXPECT_TRUE(isDamagedStoreError(error)) << error.code << ": " << error.description;
        EXPECT_FALSE(isLockedStoreError(error));
        EXPECT_EQ(Files::readWhole(path()), before);
    }
}

namespace {
// Another process's hold on a store file (a connection of its own): `exclusive` keeps every other
// connection out, else only other writers.
class LockHolder {
public:
    // EXCLUSIVE locking mode plus BEGIN EXCLUSIVE keeps every other connection out while this one
    // stays open; BEGIN IMMEDIATE takes only the write lock, so others can still read.
    LockHolder(const std::string& path, bool exclusive) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        const char* sql =
            exclusive ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;";
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    // Rolls back the open transaction and closes the connection, freeing the lock; db_ is cleared,
    // so a later call, such as the destructor's, does nothing.
    void release() {
        if (db_ != nullptr) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~LockHolder() { release(); }

private:
    sqlite3* db_ = nullptr;
};

// Elapsed wall time in seconds on the monotonic clock, used to bound the lock waits.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

// An exclusive hold makes addPersistentStore fail after about the wait it is given (0 and 400 ms)
// and report a lock, not damage. With a store attached and another connection holding the write
// lock, the first save waits about kStoreLockWait and fails as locked, and the hook counts one
// wait. A second save while the lock stays fails without waiting, and the save succeeds once the
// lock is released.
TEST_F(CoreDataTest, ALockedFileIsWaitedForABoundedTimeOnceAndIsNoDamage) {
    {
        auto context = open();
        ASSERT_TRUE(context);
        insertText(*context, "k", "v");
        ASSERT_TRUE(context->save(nullptr));
    }
    // Adding the store waits the time it is given, then fails as locked.
    LockHolder everyone(path(), true);
    auto model = ManagedObjectModel::fromJson(kModel, nullptr);
    for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(400)}) {
        SCOPED_TRACE(wait.count());
        PersistentStoreCoordinator coordinator(model);
        CoreDataError error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(coordinator.addPersistentStore(kSQLiteStoreType, path(), &error, wait));
        const double took = secondsSince(start);
        // The 0.9 factor allows for timer granularity when checking that the full wait was taken.
        EXPECT_GE(took, 0.9 * std::chrono::duration<double>(wait).count());
        EXPECT_LT(took, 5.0) << "well under the operations' bound";
        EXPECT_TRUE(isLockedStoreError(error)) << error.code << ": " << error.description;
        EXPECT_FALSE(isDamagedStoreError(error));
    }
    everyone.release();

    // Attached, its operations wait for another writer at most kStoreLockWait, and once one of
    // them met the lock the next ones do not wait until one gets through.
    auto context = open();
    ASSERT_TRUE(context);
    LockHolder writer(path(), false);
    int lockWaits = 0;
    CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
    insertText(*context, "k2", "v2");
    const auto start = std::chrono::steady_clock::now();
    CoreDataError error;
    EXPECT_FALSE(context->save(&error));
    const double bound = std::chrono::duration<double>(kStoreLockWait).count();
    EXPECT_GE(secondsSince(start), 0.9 * bound);
    // An upper limit of three times kStoreLockWait shows the wait is bounded, not repeated.
    EXPECT_LT(secondsSince(start), 3 * bound);
    EXPECT_EQ(lockWaits, 1);
    EXPECT_TRUE(isLockedStoreError(error));
    EXPECT_FALSE(context->save(&error));
    EXPECT_EQ(lockWaits, 1) << "no second wait while the lock stays";
    writer.release();
    ASSERT_TRUE(context->save(&error)) << error.description;
    EXPECT_EQ(values(*open(), "k2"), (std::vector<std::string>{"v2"}));
}

// Each failNext* fault fails only the next call of its kind, and the call after it succeeds. A
// fetch of an unknown entity, a fetch after the only store is removed, and a context with no
// coordinator all fail. Model files that are empty, malformed, not an object, or have no entities
// all load as nullptr, as do files with an attribute named rowid or an unknown type, and a missing
// file.
TEST_F(CoreDataTest, InjectedFailuresAndMalformedModels) {
    CoreDataFaults::failNextStoreAdds(1);
    EXPECT_FALSE(open());
    auto context = open();
    ASSERT_TRUE(context);
    CoreDataFaults::failNextFetches(1);
    CoreDataError error;
    EXPECT_FALSE(context->fetch({"Text", std::nullopt}, &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_TRUE(context->fetch({"Text", std::nullopt}, &error));
    EXPECT_FALSE(context->fetch({"Nope", std::nullopt}, &error));

    auto coordinator = context->persistentStoreCoordinator();
    auto store = coordinator->persistentStores().back();
    CoreDataFaults::failNextStoreRemovals(1);
    EXPECT_FALSE(coordinator->removePersistentStore(store, &error));
    EXPECT_TRUE(coordinator->removePersistentStore(store, &error));
    EXPECT_FALSE(context->fetch({"Text", std::nullopt}, &error));  // no store attached

    ManagedObjectContext bare;
    EXPECT_EQ(bare.insertNewObject("Text"), nullptr);
    EXPECT_FALSE(bare.fetch({"Text", std::nullopt}, &error));

    for (
        const char* text :
        {"", "{", "[]", R"({"name":"m","entities":[]})",
         R"({"name":"m","entities":[{"name":"E","attributes":[{"name":"rowid","type":"string"}]}]})",
         R"({"name":"m","entities":[{"name":"E","attributes":[{"name":"k","type":"float"}]}]})"}) {
        ASSERT_TRUE(Files::writeWhole(documents() + "/model.json", text));
        EXPECT_EQ(ManagedObjectModel::load(documents() + "/model.json", &error), nullptr) << text;
    }
    EXPECT_EQ(ManagedObjectModel::load(documents() + "/missing.json", &error), nullptr);
}

// For each way the system can refuse a file, set with refuseFiles on the store or one companion,
// open() must fail with exactly one of the no-access, read-only or full causes. It must name the
// companion in error.companion, never report damage or a lock, and leave the main file's bytes
// unchanged. Another store in the same folder still opens, and once the refusal is lifted the
// store opens with its data and accepts a save.
TEST_F(CoreDataTest, AFileTheSystemRefusesIsNoDamageNamesItsCauseAndIsLeftAsItWas) {
    struct Case {
        const char* name;
        FileRefusal refusal;
        // A store saved and closed before; else the file is first made now.
        bool existing;
        bool (*cause)(const CoreDataError&);
        // The files beside the store that a launch killed before left there, and the one refused
        // (none: every file of the store); the file named in the error.
        std::vector<const char*> leftBeside = {};
        const char* refused = "";
        const char* named = "";
    };
    const Case cases[] = {
        {"no access", FileRefusal::NoAccess, true, isNoAccessStoreError},
        {"a read-only folder", FileRefusal::ReadOnlyFolder, true, isReadOnlyStoreError},
        {"a full disk", FileRefusal::FullDisk, true, isFullStoreError},
        {"a full disk, no file yet", FileRefusal::FullDisk, false, isFullStoreError},
        // The library would open the file read-only and refuse every save, as if the store were
        // damaged.
        {"an unwritable -wal",
         FileRefusal::ReadOnlyFile,
         true,
         isNoAccessStoreError,
         {"-wal", "-shm"},
         "-wal",
         "-wal"},
        {"an unwritable -shm",
         FileRefusal::ReadOnlyFile,
         true,
         isNoAccessStoreError,
         {"-wal", "-shm"},
         "-shm",
         "-shm"},
        {"an unopenable -shm",
         FileRefusal::NoAccess,
         true,
         isNoAccessStoreError,
         {"-wal", "-shm"},
         "-shm",
         "-shm"},
        // A -shm to be made beside the -wal, in a folder that takes no new file.
        {"a read-only folder, -shm missing",
         FileRefusal::ReadOnlyFolder,
         true,
         isReadOnlyStoreError,
         {"-wal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            ::unlink((path() + suffix).c_str());
        }
        if (c.existing) {
            auto context = open();
            ASSERT_TRUE(context);
            insertText(*context, "k", "v");
            ASSERT_TRUE(context->save(nullptr));
        }
        for (const char* suffix : c.leftBeside) {
            // Creates the empty companion files the case lists before the refusal is applied.
            ASSERT_TRUE(Files::writeWhole(path() + suffix, ""));
        }
        const auto before = Files::readWhole(path());
        // c.refused is appended to the store path, so "" refuses the main file and "-wal" or
        // "-shm" only that companion.
        CoreDataFaults::refuseFiles(path() + c.refused, c.refusal);
        CoreDataError error;
        EXPECT_FALSE(open(&error));
        EXPECT_TRUE(c.cause(error)) << error.code << ": " << error.description;
        EXPECT_EQ(error.companion, c.named) << error.description;
        // One cause only, and none that says the file is to be replaced.
        EXPECT_EQ(int{isNoAccessStoreError(error)} + int{isReadOnlyStoreError(error)} +
                      int{isFullStoreError(error)},
                  1);
        EXPECT_FALSE(isDamagedStoreError(error));
        EXPECT_FALSE(isLockedStoreError(error));
        // The file is as it was; one that could not be made is not left behind, empty, nor what
        // SQLite made beside it.
        EXPECT_EQ(Files::readWhole(path()), before);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            // Where a store existed, its companions may have been there before, so only the
            // no-file cases must leave none.
            EXPECT_TRUE(c.existing || !Files::exists(path() + suffix)) << suffix;
        }
        // Another store beside it is not refused.
        {
            PersistentStoreCoordinator other(ManagedObjectModel::fromJson(kModel, nullptr));
            EXPECT_TRUE(
                other.addPersistentStore(kSQLiteStoreType, documents() + "/other.sqlite", &error))
                << error.description;
        }
        // FileRefusal::None lifts the refusal on the store path before the recovery check.
        CoreDataFaults::refuseFiles(path(), FileRefusal::None);
        auto context = open();
        ASSERT_TRUE(context);
        EXPECT_EQ(values(*context, "k"),
                  c.existing ? std::vector<std::string>{"v"} : std::vector<std::string>{});
        insertText(*context, "k", "w");
        EXPECT_TRUE(context->save(&error)) << error.description;
    }
}

// A folder, FIFO, socket or symbolic link at a companion path, or a link in the store's own place,
// must make open() fail with kCoreDataFileError naming the suffix and the kind of object, the same
// way on both attempts. Nothing may be followed, replaced or created: lstat shows the same mode
// and inode, and neither the store, the link target nor any new companion changes.
TEST_F(CoreDataTest, SomethingElseBesideTheStoreOrALinkInItsPlaceKeepsItOffUntouchedUntilGone) {
    enum class Obstacle { Folder, Fifo, Socket, Link };
    struct Case {
        const char* name;
        // Where it stands: beside the store ("-wal", "-shm", "-journal") or in its place ("").
        const char* at;
        Obstacle obstacle;
        const char* problem;
    };
    const Case cases[] = {
        {"a folder at -wal", "-wal", Obstacle::Folder, "is a folder"},
        {"a link at -wal", "-wal", Obstacle::Link, "is a symbolic link"},
        {"a FIFO at -shm", "-shm", Obstacle::Fifo, "is a named pipe"},
        {"a socket at -shm", "-shm", Obstacle::Socket, "is a socket"},
        // The library would wait on it for a writer.
        {"a FIFO at -journal", "-journal", Obstacle::Fifo, "is a named pipe"},
        {"a folder at -journal", "-journal", Obstacle::Folder, "is a folder"},
        // Leading to the store itself, moved elsewhere.
        {"a link in the store's place", "", Obstacle::Link, "is a symbolic link"},
    };
    const std::string elsewhere = documents() + "/elsewhere.sqlite";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            ::unlink((path() + suffix).c_str());
        }
        {
            auto context = open();
            ASSERT_TRUE(context);
            insertText(*context, "k", "v");
            ASSERT_TRUE(context->save(nullptr));
        }
        ASSERT_FALSE(Files::exists(path() + "-wal")) << "closed: the log is in the file";
        const std::string at = path() + c.at;
        // An empty suffix means the store itself is the obstacle: it is moved to elsewhere and a
        // link put in its place. Otherwise elsewhere gets unrelated bytes, which would change if a
        // link were followed and written through.
        if (*c.at == '\0') {
            ASSERT_EQ(::rename(path().c_str(), elsewhere.c_str()), 0);
        } else {
            ASSERT_TRUE(Files::writeWhole(elsewhere, "not the store's"));
        }
        // Reads the store's bytes from wherever they now live, so the check after the failed opens
        // compares the right file.
        const auto before = Files::readWhole(*c.at == '\0' ? elsewhere : path());
        const auto target = Files::readWhole(elsewhere);
        switch (c.obstacle) {
            case Obstacle::Folder:
                ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
                break;
            case Obstacle::Fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Obstacle::Socket:
                // mknod with S_IFSOCK makes a socket node at the path without binding a socket.
                ASSERT_EQ(::mknod(at.c_str(), S_IFSOCK | 0600, 0), 0);
                break;
            case Obstacle::Link:
                ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
                break;
        }
        // lstat reads the obstacle itself rather than what a link points to, so the mode and inode
        // after the opens can be compared.
        struct stat placed {};
        ASSERT_EQ(::lstat(at.c_str(), &placed), 0);

        // Twice, as a launch tries: the same answer, and nothing moved, made or followed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CoreDataError error;
            EXPECT_FALSE(open(&error));
            EXPECT_EQ(error.code, kCoreDataFileError) << error.description;
            EXPECT_EQ(error.companion, std::string(c.at)) << error.description;
            EXPECT_EQ(error.problem, std::string(c.problem));
            EXPECT_NE(error.description.find(at + " " + c.problem), std::string::npos)
                << error.description;
            EXPECT_FALSE(isDamagedStoreError(error));
            EXPECT_FALSE(isLockedStoreError(error));
            EXPECT_FALSE(isNoAccessStoreError(error));
        }
        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, placed.st_mode);
        EXPECT_EQ(after.st_ino, placed.st_ino);
        EXPECT_EQ(Files::readWhole(*c.at == '\0' ? elsewhere : path()), before);
        EXPECT_EQ(Files::readWhole(elsewhere), target);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            // The obstacle's own suffix is skipped, since it is meant to exist.
            if (std::string(suffix) != c.at) {
                EXPECT_FALSE(Files::exists(path() + suffix)) << suffix;
            }
            EXPECT_FALSE(Files::exists(elsewhere + suffix)) << suffix;
        }

        // Once it is gone, the store opens with what it held.
        if (c.obstacle == Obstacle::Folder) {
            // A folder needs rmdir; every other obstacle is removed with unlink.
            ASSERT_EQ(::rmdir(at.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(at.c_str()), 0);
        }
        // Moves the store back into its place, or removes the unrelated file, before checking that
        // the store opens with its row.
        if (*c.at == '\0') {
            ASSERT_EQ(::rename(elsewhere.c_str(), path().c_str()), 0);
        } else {
            ::unlink(elsewhere.c_str());
        }
        CoreDataError error;
        auto context = open(&error);
        ASSERT_TRUE(context) << error.description;
        EXPECT_EQ(values(*context, "k"), std::vector<std::string>{"v"});
    }
}
