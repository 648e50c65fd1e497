// A store damaged between two launches: the next launch moves the damaged file aside, starts a
// fresh store, tells the host, enrols once and uploads the positions taken once the host grants
// consent again. A store another process holds locked at the launch: the launch goes on without
// it, and says why it cannot enrol.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/files/Files.h"
#include "registration_model/ModuleKeys.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/StoreLockHolder.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using platform::Files;

namespace {

const std::string kPositionsPath = BackendContract::kModulesPath + "/.*/positions";
const std::string kReplacedLine = "[Quorvel]: The stored data could not be read (";

enum class Damage {
    Emptied,
    CutInHalf,
    Directory,
    ForeignSchema,
    GarbledPages,
    GarbledWal,
    UnsupportedFormat,
    ReadOnlyWriteVersion,
    TriggerRefusesInserts,
};

struct DamageCase {
    const char* name;
    Damage damage;
    // Whether the next launch must find the file damaged. A garbled write-ahead log is ignored by
    // SQLite: the store opens as of its last checkpoint (what that holds decides the rest).
    bool movedAside;
};

std::string path() {
    return CoreDataController::storePath();
}

/// A text the store file holds, read straight from the file.
std::string storedText(const std::string& key) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM QVString WHERE key = ?", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
                value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

void garble(const std::string& file, std::size_t from, std::size_t count) {
    auto bytes = Files::readWhole(file);
    ASSERT_TRUE(bytes);
    for (std::size_t i = from; i < from + count && i < bytes->size(); ++i) {
        (*bytes)[i] = static_cast<char>(0xA5 ^ (i * 31));
    }
    ASSERT_TRUE(Files::writeWhole(file, *bytes));
}

void setByte(std::size_t offset, char value) {
    auto bytes = Files::readWhole(path());
    ASSERT_TRUE(bytes && bytes->size() > offset);
    (*bytes)[offset] = value;
    ASSERT_TRUE(Files::writeWhole(path(), *bytes));
}

void damage(Damage kind) {
    switch (kind) {
        case Damage::Emptied:
            ASSERT_EQ(::truncate(path().c_str(), 0), 0);
            ::unlink((path() + "-wal").c_str());
            break;
        case Damage::CutInHalf: {
            auto size = Files::readWhole(path())->size();
            ASSERT_EQ(::truncate(path().c_str(), static_cast<off_t>(size / 2)), 0);
            break;
        }
        case Damage::Directory:
            ASSERT_EQ(::unlink(path().c_str()), 0);
            ::unlink((path() + "-wal").c_str());
            ::unlink((path() + "-shm").c_str());
            ASSERT_TRUE(Files::createDirectories(path()));
            break;
        case Damage::ForeignSchema: {
            ::unlink(path().c_str());
            ::unlink((path() + "-wal").c_str());
            ::unlink((path() + "-shm").c_str());
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
            sqlite3_exec(db, "CREATE TABLE Contacts (name TEXT, phone TEXT)", nullptr, nullptr,
                         nullptr);
            sqlite3_close(db);
            break;
        }
        case Damage::GarbledPages:
            garble(path(), 4096, 16384);
            break;
        case Damage::GarbledWal:
            garble(path() + "-wal", 0, 64 * 1024);
            break;
        case Damage::UnsupportedFormat:
            // The schema format number (bytes 44 to 47) of a later version of the library.
            setByte(47, 5);
            break;
        case Damage::ReadOnlyWriteVersion:
            // A write version the library does not know: it opens the file read-only.
            setByte(18, 3);
            break;
        case Damage::TriggerRefusesInserts: {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
            for (const char* table : {"QVString", "QVInt", "QVDouble", "QVBool", "QVDate", "QVData",
                                      "QVDictionary", "QVListString", "QVRegisteredActivity"}) {
                const std::string sql = std::string("CREATE TRIGGER refuse") + table +
                                        " BEFORE INSERT ON " + table +
                                        " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
                EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            }
            sqlite3_close(db);
            break;
        }
    }
}

class StoreDamageTest : public FrameworkBackendTest,
                        public ::testing::WithParamInterface<DamageCase> {
protected:
    StoreDamageTest() : FrameworkBackendTest(false) {}

    // The first launch, in a process of its own before the emulator starts: a registered device
    // with consent and enough stored to span several pages. Then its store is damaged; the next
    // launch (the test) has the host and the backend as before.
    void beforeBackend() override {
        const bool checkpoint = GetParam().damage != Damage::GarbledWal;
        ASSERT_TRUE(runInChild([checkpoint] {
                        storeRegistration("old-client", "old-secret", "old-device");
                        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
                        PersistentManager::shared().storeListString(
                            "filler", std::vector<std::string>(300, std::string(60, 'f')));
                        if (checkpoint) {
                            // What the log holds is written into the file, as SQLite does from
                            // time to time.
                            sqlite3* db = nullptr;
                            sqlite3_open(path().c_str(), &db);
                            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                                         nullptr);
                            sqlite3_close(db);
                        }
                        // Ends without closing the store: its write-ahead log stays.
                    }).passed());
        if (GetParam().damage == Damage::GarbledWal) {
            ASSERT_TRUE(Files::exists(path() + "-wal")) << "the first launch left its log";
        }
        damage(GetParam().damage);
    }

    std::vector<std::string> setAside() const {
        std::vector<std::string> names;
        for (const auto& name : Files::list(documents())) {
            if (name.find(".sqlite.damaged-") != std::string::npos &&
                name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_P(StoreDamageTest, TheNextLaunchReplacesTheStoreEnrolsOnceAndUploadsAfterConsent) {
    const DamageCase& c = GetParam();
    auto quorvel = Quorvel::sharedInstance();
    quorvel->enable();
    ASSERT_TRUE(runUntil([] { return ModuleKeys().isModuleRegistered(); }));

    if (c.movedAside) {
        EXPECT_EQ(consoleLinesContaining(kReplacedLine), 1u);
        // What goes with the file: the registration and consents, and what it still queued.
        EXPECT_EQ(consoleLinesEndingWith(" and a fresh store replaces it: registration and "
                                         "consents start anew, and any positions still queued in "
                                         "it for upload are lost"),
                  2u)
            << "the host's line and the error channel's";
        const auto aside = setAside();
        ASSERT_EQ(aside.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::stat((documents() + "/" + aside[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
        // The fresh store is a file of its own, owner-only.
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A fresh store: the old device's credentials and consent are gone, one enrolment.
        EXPECT_NE(ModuleKeys().getModuleId(), std::string("old-device"));
        EXPECT_EQ(received("POST", BackendContract::kModulesPath), 1u);
    }

    // The host asks for consent again and grants it: what is tracked from then on is uploaded.
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    for (int i = 0; i < 3; ++i) {
        const auto time = defaultStartTime() + std::chrono::minutes(i);
        NewVisitEngine::shared().handlerPositionReception(std::make_shared<PositionModel>(
            positionAt(QVDateFormatter::stringFromDate(time), 45.0 + 0.01 * i)));
    }
    // The upload goes out; what the upload rules hold back stays queued, nothing is dropped.
    const std::string device = ModuleKeys().getModuleId().value_or("");
    ASSERT_TRUE(
        runUntil([&] { return !backend.positions(device).empty(); }, std::chrono::hours(2)));
    EXPECT_EQ(backend.positions(device).size() +
                  LocationUploaderEngine::shared().getInternalQueue().size(),
              3u);
    // At most one enrolment: none when the store kept the device, one when it lost it.
    EXPECT_LE(received("POST", BackendContract::kModulesPath), 1u);
    EXPECT_EQ(consoleLinesContaining("Failure to save context"), 0u);
    // What this launch stored is in the file for the next one.
    EXPECT_EQ(storedText(Costants::DEVICE_ID), device);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, StoreDamageTest,
    ::testing::Values(DamageCase{"Emptied", Damage::Emptied, true},
                      DamageCase{"CutInHalf", Damage::CutInHalf, true},
                      DamageCase{"Directory", Damage::Directory, true},
                      DamageCase{"ForeignSchema", Damage::ForeignSchema, true},
                      DamageCase{"GarbledPages", Damage::GarbledPages, true},
                      DamageCase{"GarbledWal", Damage::GarbledWal, false},
                      DamageCase{"UnsupportedFormat", Damage::UnsupportedFormat, true},
                      DamageCase{"ReadOnlyWriteVersion", Damage::ReadOnlyWriteVersion, true},
                      DamageCase{"TriggerRefusesInserts", Damage::TriggerRefusesInserts, true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A store another process holds locked when the launch opens it: the launch goes on without a
// store, so no token it fetched and no enrolment could be kept. It asks the backend nothing, and
// the console says that the lock is the reason, not the network.
class StoreLockedAtLaunchTest : public FrameworkBackendTest {
protected:
    StoreLockedAtLaunchTest() : FrameworkBackendTest(false) {}

    void beforeBackend() override {
        ASSERT_TRUE(runInChild([] {
                        PersistentManager::shared().storeString("earlier", "launch");
                    }).passed());
        other = std::make_unique<StoreLockHolder>(
            path(),
            "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
            "INSERT INTO QVString (key, value) VALUES ('theirs', 'kept');");
        ASSERT_TRUE(other->lock());
    }

    std::unique_ptr<StoreLockHolder> other;
};

TEST_F(StoreLockedAtLaunchTest, EveryFailedEnrolmentNamesTheLockAndNoneBlamesTheNetwork) {
    auto quorvel = Quorvel::sharedInstance();
    quorvel->enable();
    // A day of the launch, then the host enables the framework again: no attempt fetches a token
    // it could not keep, and none waits on a timer for a store this launch never opens again.
    runUntil([] { return false; }, std::chrono::hours(24));
    EXPECT_FALSE(RegisteringProcedure::nextRetry().has_value());
    const std::string lockedOut =
        "[QV-logErrors] - ERROR - regProcedure - enrolment not possible: this launch goes on "
        "without its stored data (it is locked by another process)";
    const std::size_t attempts = consoleLinesEqualTo(lockedOut);
    EXPECT_GE(attempts, 1u);
    quorvel->enable();
    runUntil([] { return false; }, std::chrono::minutes(10));
    EXPECT_FALSE(registered());
    EXPECT_EQ(received("POST", BackendEmulator::kTokenPath), 0u);
    EXPECT_EQ(received("GET", BackendContract::kClientAppPath), 0u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " + path() +
                                       " cannot be opened: it is locked by another process "
                                       "(SQLite error 5: "),
              1u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
    EXPECT_EQ(consoleLinesEndingWith("): this launch goes on without it, the next one opens it "
                                     "again once that process lets it go"),
              2u)
        << "the host's line and the error channel's";
    EXPECT_EQ(consoleLinesEqualTo(lockedOut), attempts + 1);
    // No line tells of a request that never went out.
    EXPECT_EQ(consoleLinesContaining("Wrong status code for GET /client_app"), 0u);
    EXPECT_EQ(consoleLinesContaining("not reached"), 0u);
}

}  // namespace
