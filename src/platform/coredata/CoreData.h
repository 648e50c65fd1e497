#pragma once
// The part of Core Data the framework's store uses, realised over SQLite: a managed object model
// read from a resource file, a persistent store coordinator that attaches SQLite store files, and
// a main-queue managed object context with fetch by one attribute, insertion, deletion and save.
//
// Every entity is one table whose columns are the entity's attributes. A fetch sees the context's
// own unsaved insertions, deletions and changes. A save writes every pending change in one SQLite
// transaction: a crash during a save leaves the file as it was before the save or as after it.
// A changed row is updated in place, only in the attributes that changed; setting an attribute
// to the value it holds changes nothing. When a save fails, the pending changes stay in the
// context (a later save writes them); a rollback drops them.
//
// A new store file gets the page size `PersistentStoreCoordinator::pageSizeForNewStores()`; an
// existing file keeps its own.
//
// Store files are created readable by the owner only (0600). A file that is not a database, whose
// tables do not match the model or that holds triggers, or that the library would only open
// read-only, is never written to: adding it fails. So does a store whose -wal or -shm file this
// process cannot open for writing (the library would open it read-only and refuse every save),
// or whose -wal, -shm or -journal file is not a regular file (a folder, a FIFO, a socket, a
// device, a symbolic link), with that file named in the error; and so does a symbolic link at
// the store file's own path. A link is never followed, and nothing beside the store is opened
// before it has shown itself a regular file (a FIFO would hold the launch up).
//
// A store file that another process holds locked is waited for a bounded time: when it is added
// (the wait the caller gives), and at most kStoreLockWait by each operation on it after that; once
// an operation found it still locked, the next ones do not wait until a save gets through (a read
// that gets through proves nothing: under the write-ahead log reads go on beside another
// process's write lock).
//
// One process at a time uses a store file: holdStoreFile() keeps every other process off it for
// the rest of the launch, with an advisory lock on a file beside it that the kernel lets go when
// the process ends, however it ends.
//
// The context may be used by one thread at a time; `mutex()` serialises every use of it (it is
// recursive, so a caller can hold it around several operations).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"

namespace quorvel::platform {

/// A failed Core Data operation: a code and the text the platform gives as its description, and
/// the system's error number (errno) when a call on a file failed with one (0 otherwise).
struct CoreDataError {
    int code = 0;
    std::string description;
    int systemError = 0;
    /// The file beside the store file that cannot be used, when the failure is that file's own
    /// ("-wal", "-shm", "-journal"); empty otherwise (the store file, or its folder).
    std::string companion;
    /// What is wrong with that file (or with the store file, when `companion` is empty), in the
    /// words that follow its name ("cannot be opened for writing", "is a folder", "is a symbolic
    /// link"); empty when the failure does not say.
    std::string problem;
};

/// Error codes of the platform's own store failures (SQLite's own codes are passed on as they
/// are; a file that cannot be opened is kCoreDataFileError, with the system's reason).
inline constexpr int kCoreDataFileError = 134020;
inline constexpr int kCoreDataIncompatibleStoreError = 134100;
inline constexpr int kCoreDataDamagedStoreError = 134110;
/// Another running process holds the store (holdStoreFile).
inline constexpr int kCoreDataStoreHeldError = 134120;

/// How long an operation on a store waits for another process's lock at most.
inline constexpr Duration kStoreLockWait = std::chrono::seconds(5);

/// Whether a store failed because of what the file holds (not a database, damaged pages, a format
/// the library refuses, tables of another model, triggers that refuse a write, a file the library
/// opens read-only, emptied, not a regular file nor a link), as opposed to a failure that may
/// pass (no access, locked, no space, an input/output error, a -wal, -shm or -journal file that
/// is not a regular file, a link at its path).
bool isDamagedStoreError(const CoreDataError& error);
/// Whether a store failed because another process holds its file locked.
bool isLockedStoreError(const CoreDataError& error);
/// Whether a store failed because the disk holding its file has no space left.
bool isFullStoreError(const CoreDataError& error);
/// Whether a store failed because its folder or its file system takes no writes (read-only), not
/// because of what the file holds.
bool isReadOnlyStoreError(const CoreDataError& error);
/// Whether a store failed because this process may not open its file (no access).
bool isNoAccessStoreError(const CoreDataError& error);
/// Whether a write to a store failed because it takes no writes: the library's read-only
/// failures (a file it opened read-only included) and the system's (a read-only file system, no
/// access).
bool isWriteRefusedStoreError(const CoreDataError& error);
/// Whether a store failed with an input/output error (the library's, or the system's EIO), for
/// want of neither space nor a writable file.
bool isInputOutputStoreError(const CoreDataError& error);

/// The file beside a store file whose lock keeps other processes off the store: `path` + "-lock".
/// It is made owner-only (0600) when missing, holds nothing and is never removed (a process that
/// removed it could let another one hold a second lock file of the same name).
std::string storeLockPath(const std::string& path);

/// What holdStoreFile() found.
enum class StoreHold {
    /// This process holds the store (it may have held it already).
    Held,
    /// Another running process held it for the whole wait.
    HeldElsewhere,
    /// The lock file could not be made or opened (no access, a read-only folder, not a regular
    /// file): nothing keeps other processes off the store.
    NoLockFile,
};

/// Keeps every other process off the store file at `path` for the rest of this launch: an
/// advisory lock (flock) on storeLockPath(path), which the kernel lets go when the process ends,
/// a kill included. A lock another process holds is waited for `wait` at most, so that a process
/// the kernel is still ending does not count. The hold lasts until the process ends or forgets its
/// launch (resetProcessState), and is shared with a process forked meanwhile until that one ends
/// or runs another program; a forked child that starts a launch of its own (ResetDepth::ChildStart)
/// goes on with it. `error` says why when the store is not held.
StoreHold holdStoreFile(const std::string& path, Duration wait, CoreDataError* error);

enum class AttributeType {
    String,         // text
    Integer64,      // 64-bit signed integer
    Double,         // 64-bit floating point
    Boolean,        //
    Date,           // point in time, microseconds kept
    Binary,         // byte buffer
    Transformable,  // an archived JSON value, kept whole (object, list, nested maps)
};

using Bytes = std::vector<std::uint8_t>;
/// The value of one attribute; std::monostate is nil.
using AttributeValue = std::variant<std::monostate, std::string, std::int64_t, double, bool,
                                    TimePoint, Bytes, nlohmann::json>;

/// Whether two values are the same to the store: of the same kind and written alike (a double
/// -0.0 is not 0.0; in an archived value 1 is not 1.0, while a whole number is the same signed or
/// unsigned).
bool sameStoredValue(const AttributeValue& a, const AttributeValue& b);

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
};

struct EntityDescription {
    std::string name;
    std::string managedObjectClassName;
    std::vector<AttributeDescription> attributes;
    /// Index of the attribute of that name, or nothing.
    std::optional<std::size_t> attributeIndex(const std::string& attribute) const;
};

/// The compiled model: a named set of entities.
class ManagedObjectModel {
public:
    /// Loads a model file. The file is JSON: {"name": ..., "entities": [{"name": ...,
    /// "class": ..., "attributes": [{"name": ..., "type": "string" | "integer64" | "double" |
    /// "boolean" | "date" | "binary" | "transformable"}]}]}. Nothing, with `error` set, when the
    /// file is missing or malformed.
    static std::shared_ptr<ManagedObjectModel> load(const std::string& path, CoreDataError* error);
    /// Reads a model from the bytes of a model file; `source` names it in the error.
    static std::shared_ptr<ManagedObjectModel> parse(const std::string& bytes,
                                                     const std::string& source,
                                                     CoreDataError* error);
    static std::shared_ptr<ManagedObjectModel> fromJson(const nlohmann::json& json,
                                                        CoreDataError* error);

    const std::string& name() const { return name_; }
    const std::vector<EntityDescription>& entities() const { return entities_; }
    const EntityDescription* entity(const std::string& name) const;

private:
    std::string name_;
    std::vector<EntityDescription> entities_;
};

inline constexpr const char* kSQLiteStoreType = "SQLite";

/// An attached store file. Owned by its coordinator; detaching it never touches the file.
class PersistentStore {
public:
    ~PersistentStore();
    const std::string& path() const { return path_; }
    const std::string& type() const { return type_; }

    PersistentStore(const PersistentStore&) = delete;
    PersistentStore& operator=(const PersistentStore&) = delete;

    struct Impl;  // the SQLite connection

private:
    friend class PersistentStoreCoordinator;
    friend class ManagedObjectContext;
    PersistentStore(std::string type, std::string path, std::unique_ptr<Impl> impl);
    std::string type_;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

class PersistentStoreCoordinator {
public:
    explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
    const ManagedObjectModel& managedObjectModel() const { return *model_; }

    /// Opens (creating when missing) the store file at `path` and attaches it, waiting at most
    /// `lockWait` for another process's lock. Nothing, with `error` set, when it cannot be opened,
    /// is not a database, fails SQLite's integrity check, was emptied (an existing file of 0
    /// bytes), does not match the model, would open read-only or stays locked.
    std::shared_ptr<PersistentStore> addPersistentStore(const std::string& type,
                                                        const std::string& path,
                                                        CoreDataError* error,
                                                        Duration lockWait = kStoreLockWait);
    const std::vector<std::shared_ptr<PersistentStore>>& persistentStores() const {
        return stores_;
    }
    /// Detaches a store (its file stays as it is).
    bool removePersistentStore(const std::shared_ptr<PersistentStore>& store, CoreDataError* error);

    /// The page size (bytes) a store file created from now on gets: 512 unless set (a power of
    /// two from 512 to 65536; another value is ignored). Files that exist keep theirs.
    static int pageSizeForNewStores();
    static void setPageSizeForNewStores(int bytes);

private:
    std::shared_ptr<const ManagedObjectModel> model_;
    std::vector<std::shared_ptr<PersistentStore>> stores_;
};

class ManagedObjectContext;

/// A row of an entity, as the context sees it. Subclasses add nothing but their entity name.
class ManagedObject : public Object, public std::enable_shared_from_this<ManagedObject> {
public:
    ManagedObject(const EntityDescription& entity, ManagedObjectContext* context);

    const EntityDescription& entity() const { return *entity_; }
    /// The attribute's value (nil for an unknown attribute).
    AttributeValue valueForKey(const std::string& attribute) const;
    /// The value of the attribute at `index` of the entity, without a copy (the caller holds the
    /// context's lock while it uses it).
    const AttributeValue& valueAt(std::size_t index) const { return values_.at(index); }
    /// Sets an attribute; a change of a saved object is written by the next save. A value of the
    /// wrong kind for the attribute is ignored, and so is the value the attribute already holds.
    void setValueForKey(const std::string& attribute, AttributeValue value);

    bool isInserted() const { return inserted_; }
    bool isDeleted() const { return deleted_; }

private:
    friend class ManagedObjectContext;
    const EntityDescription* entity_;
    ManagedObjectContext* context_;
    std::vector<AttributeValue> values_;
    // The saved values of a saved object with pending changes (what a rollback puts back), and
    // which attributes changed.
    std::vector<AttributeValue> savedValues_;
    std::vector<bool> changedAttributes_;
    std::int64_t rowId_ = 0;  // 0 until saved
    bool inserted_ = false;
    bool deleted_ = false;
    bool updated_ = false;
};

/// Fetches every row of an entity, or those whose attribute equals a value. No order, no limit.
struct FetchRequest {
    std::string entityName;
    std::optional<std::pair<std::string, AttributeValue>> equals;
};

enum class ConcurrencyType { MainQueue };

class ManagedObjectContext {
public:
    explicit ManagedObjectContext(ConcurrencyType type = ConcurrencyType::MainQueue);
    ~ManagedObjectContext();

    ConcurrencyType concurrencyType() const { return type_; }
    std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator() const;
    void setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator);

    /// Serialises every use of the context (recursive).
    std::recursive_mutex& mutex() const { return mutex_; }

    /// A new object of the entity, pending insertion; null without a coordinator or for an
    /// unknown entity.
    template <typename T = ManagedObject>
    std::shared_ptr<T> insertNewObject(const std::string& entityName) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const EntityDescription* entity = entityNamed(entityName);
        if (entity == nullptr) {
            return nullptr;
        }
        auto object = std::make_shared<T>(*entity, this);
        registerInserted(object);
        return object;
    }

    /// The objects matching the request, pending changes included. Nothing, with `error` set,
    /// when the fetch fails.
    std::optional<std::vector<std::shared_ptr<ManagedObject>>> fetch(const FetchRequest& request,
                                                                     CoreDataError* error);
    /// Marks an object for deletion (an object inserted since the last save is simply dropped).
    void deleteObject(const std::shared_ptr<ManagedObject>& object);
    bool hasChanges() const;
    /// A number that changes when another connection (another process) committed a change to the
    /// store file since this context last asked; nothing, with `error`, when it cannot be read.
    std::optional<std::int64_t> storeDataVersion(CoreDataError* error);
    /// Writes every pending change in one transaction. On failure the changes stay pending.
    bool save(CoreDataError* error);
    /// Drops every pending change: inserted objects leave the context, changed and deleted ones
    /// are as last saved.
    void rollback();
    /// Overwrites with zeros the pages of the store file that hold no row any more (where removed
    /// and replaced values lay), then copies the write-ahead log into the file and empties it, so
    /// that no earlier value stays in the files. Saves nothing: pending changes stay pending.
    /// False, with `error`, when it could not be done whole (the file keeps every row either way).
    bool eraseFreedSpace(CoreDataError* error);

    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

private:
    friend class ManagedObject;
    const EntityDescription* entityNamed(const std::string& name) const;
    void registerInserted(const std::shared_ptr<ManagedObject>& object);
    void objectDidChange(ManagedObject& object);
    PersistentStore* targetStore(CoreDataError* error) const;

    ConcurrencyType type_;
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::vector<std::shared_ptr<ManagedObject>> inserted_;
    // Saved objects with pending changes or deletion, by entity and row id.
    std::map<std::pair<std::string, std::int64_t>, std::shared_ptr<ManagedObject>> changed_;
};

/// Steps of a save, reported to the fault-injection hook.
enum class SaveStep { Began, DeletesWritten, UpdatesWritten, InsertsWritten, Committed };

/// How the file system refuses files, as it would refuse this process (with the system's error).
enum class FileRefusal {
    None,
    /// Opening a file that exists fails with EACCES, as for a file this user may not open.
    NoAccess,
    /// Making a file or removing one fails with EACCES; files that exist open and are written as
    /// ever.
    ReadOnlyFolder,
    /// Writing fails with ENOSPC; a new file is still made, empty.
    FullDisk,
    /// Opening a file that exists for writing fails with EACCES, as for a file whose mode lets
    /// this user only read it; it opens for reading.
    ReadOnlyFile,
    /// Writing, making a file, opening one for writing and removing one fail with EROFS, as on a
    /// file system the system remounted read-only.
    ReadOnlyDisk,
    /// Writing fails with EIO, as on a failing disk; files open as ever.
    InputOutputError,
    /// Reading and writing fail with EIO, as on a disk that can no longer be read; files open as
    /// ever.
    UnreadableDisk,
    /// Opening a file fails with EMFILE, as for a process that has no descriptor left.
    NoDescriptorLeft,
};

/// Failure injection for tests: the next N operations of a kind fail with an injected error, and
/// a hook sees every step of every save (a test may end the process there).
class CoreDataFaults {
public:
    static void failNextStoreAdds(int count);
    static void failNextStoreRemovals(int count);
    static void failNextFetches(int count);
    static void failNextSaves(int count);
    static void setSaveStepHook(std::function<void(SaveStep)> hook);
    /// `hook` runs each time holdStoreFile() finds the store held by another process, before it
    /// waits (a test may end that process there).
    static void setStoreHeldHook(std::function<void()> hook);
    /// `hook` runs each time the store, at its opening or in an operation, begins to wait for
    /// another process's lock on its file.
    static void setLockWaitHook(std::function<void()> hook);
    /// From now on every file whose path begins with `pathPrefix` is refused as `refusal` says
    /// (None: no longer), in SQLite's calls on it and in the store's own opening of it, in every
    /// thread of the process.
    static void refuseFiles(const std::string& pathPrefix, FileRefusal refusal);
    static void reset();

    // Used by the implementation.
    static bool consumeStoreAddFailure();
    static bool consumeStoreRemovalFailure();
    static bool consumeFetchFailure();
    static bool consumeSaveFailure();
    static void reportSaveStep(SaveStep step);
    static void reportStoreHeld();
    static void reportLockWait();
    /// The system error opening `path` with the flags of open(2) meets, 0 when none.
    static int fileOpenRefusal(const char* path, int flags);
};

}  // namespace quorvel::platform
