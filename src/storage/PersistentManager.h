#pragma once
// The one persistent typed key-value store. Each value family (String, Double, Int, Bool, Date,
// Dictionary, ListString, Data, RegisteredActivity) is its own key space; keys match exactly, and
// each key has one row. Absent Int, Double and Bool read as 0, 0.0 and false. Failures are never
// reported to the caller; they are logged.
//
// Reads come from an in-memory copy of each family's rows, loaded by the family's first operation
// and kept in step with every change of this process (the store belongs to one process at a
// time). A store of the value the key holds writes nothing; another value updates the key's row
// in place.
//
// When changes reach the file: the changes of one main-loop task are saved together, in one
// transaction, when the task ends, and earlier at every hand-off (before host code is called or a
// request leaves the process, platform::handOver): a process killed meanwhile leaves the file as
// it was at the task's start, at its last hand-off or at its end. A hand-off is a point of no
// return: a task that ends by an uncaught exception loses only what it changed after its last
// hand-off (the uncaught-exception handler's own changes are kept). Outside a task every store
// and remove is saved before it returns. A failed save keeps its changes pending for the next
// one: the next hand-off, task end or change outside a task tries again, and so does a timer of
// the main loop while nothing else does (a task of its own that saves at its end: first after
// kFirstSaveRetry, then at growing intervals up to kLongestSaveRetry), so that what waits reaches
// the file within kLongestSaveRetry of the cause going, whether or not anything else happens. The
// timer goes once nothing waits (a save got through, the store was replaced or forgotten).
//
// Another process's lock on the file: the first save that meets it waits for it a bounded time
// (kStoreLockWait); while the same lock lasts no save waits (the timer's included), and what this
// process stores stays pending in memory (reads see it) until the first save after the lock went
// writes all of it. A hand-off meanwhile goes on without its saves in the file: a launch killed
// (or ended) before the lock goes leaves the next one the file as it was when the lock began.
//
// A full disk is no damage, nor is a store that became read-only (its file system, its access) or
// whose disk fails with input/output errors: the file keeps what it holds, and what this process
// stores stays pending in memory (reads see it) until a save gets through; a launch killed
// meanwhile loses it. The debug and error channels name the cause once per streak of saves that
// fail for it: another process's lock, a full disk, a store that became read-only, input/output
// errors, damage found once the file took a save, and any other failure, each with its own line.
// Only a save that gets through ends a streak; when the host was told of the streak, a line says
// that the stored data is saved again.
//
// Called on the main thread, and also from the uncaught-exception handler on whichever thread
// raised the exception: every operation holds the stack's lock for its whole length, and a change
// from another thread is saved at once, with what the main thread has pending.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/coredata/CoreData.h"

namespace quorvel {

class PersistentManager {
public:
    using Bytes = std::vector<std::uint8_t>;
    using RegisteredActivity = std::map<std::string, std::vector<std::string>>;

    /// The store's version; it names the store file.
    static constexpr const char* version = "1.2";
    /// How soon a failed save is tried again on its own, at first and at the longest.
    static constexpr platform::Duration kFirstSaveRetry = std::chrono::seconds(1);
    static constexpr platform::Duration kLongestSaveRetry = std::chrono::seconds(5);

    static PersistentManager& shared();

    void storeString(const std::string& key, const std::string& value);
    void storeDouble(const std::string& key, double value);
    /// Kept as a 64-bit integer.
    void storeInt(const std::string& key, std::int64_t value);
    void storeBool(const std::string& key, bool value);
    void storeDate(const std::string& key, platform::TimePoint value);
    void storeDictionary(const std::string& key, const nlohmann::json& value);
    void storeListString(const std::string& key, const std::vector<std::string>& value);
    void storeData(const std::string& key, const Bytes& value);
    /// Under the one key "MotionTriggerRegistered".
    void storeRegisteredActivity(const RegisteredActivity& value);

    std::optional<std::string> readString(const std::string& key);
    double readDouble(const std::string& key);
    std::int64_t readInt(const std::string& key);
    bool readBool(const std::string& key);
    std::optional<platform::TimePoint> readDate(const std::string& key);
    std::optional<nlohmann::json> readDictionary(const std::string& key);
    std::optional<std::vector<std::string>> readListString(const std::string& key);
    std::optional<RegisteredActivity> readRegisteredActivity();
    std::optional<Bytes> readData(const std::string& key);

    /// Runs `changes` as one transaction: the stores and removals made inside are saved together
    /// when it returns (with the task's other changes when a main-loop task runs it; a crash keeps
    /// all of them or none); reads inside see them. A call inside another joins the outer one.
    /// When `changes` throws, its stores and removals are undone (but those a hand-off inside it
    /// saved) and the exception goes on.
    void performInTransaction(const std::function<void()>& changes);

    /// Once what is pending is saved (at once outside a task, else at the task's end or its next
    /// hand-off), overwrites what removed and replaced values left in the store's files (the
    /// file's free pages, the write-ahead log), so that none of their bytes stays there. A
    /// failure is logged; the stored values stay as they are either way. The wish is saved with
    /// the pending changes: a launch that ends before the erase got through (killed, or the erase
    /// failed) leaves it to the next one, which erases at its first save.
    void eraseFreedSpace();

    bool containsBooleanKey(const std::string& key);
    bool containsDoubleKey(const std::string& key);
    bool containsStringKey(const std::string& key);
    bool containsData(const std::string& key);

    void removeBoolean(const std::string& key);
    void removeDouble(const std::string& key);
    void removeListString(const std::string& key);
    void removeInt(const std::string& key);
    void removeString(const std::string& key);
    void removeDate(const std::string& key);
    void removeDictionary(const std::string& key);
    void removeData(const std::string& key);
    void removeRegisterdActivity();

    PersistentManager(const PersistentManager&) = delete;
    PersistentManager& operator=(const PersistentManager&) = delete;

    struct Family;
    struct Impl;

private:
    PersistentManager();

    void store(const Family& family, const std::string& key, platform::AttributeValue value);
    /// Calls `use` with the key's value under the stack's lock; false (nothing called) when the
    /// key holds none or a value that cannot be read (logged).
    bool withValue(const Family& family, const std::string& key,
                   const std::function<void(const platform::AttributeValue&)>& use);
    template <typename T>
    std::optional<T> readTyped(const Family& family, const std::string& key);
    bool contains(const Family& family, const std::string& key);
    void remove(const Family& family, const std::string& key);
    /// Saves every pending change in one transaction.
    void commitChanges(platform::ManagedObjectContext& m);

    Impl* impl_;
};

}  // namespace quorvel
