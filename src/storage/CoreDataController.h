#pragma once
// The Core Data stack under the key-value store: the "QvDataModel" model from the framework's
// bundle, the SQLite store file "QuorvelPersistency-" + PersistentManager::version + ".sqlite" in
// the Documents directory, and the one main-queue context.
//
// The store is opened once, at the first use of the stack (tried twice; a file another process
// holds locked is waited for a bounded time). One launch uses a store at a time: the process that
// opens it first holds it until it ends (platform::holdStoreFile), and a second process of the
// framework over the same Documents folder waits for it as for a lock, within the same bound. A
// launch whose store cannot be opened then, whatever the cause (another running process holds it,
// locked by another process, no access, a read-only folder, a missing folder, a -wal or -shm file
// it may not write, a -wal, -shm or -journal file that is not a regular file, a symbolic link at
// its path, a full disk, a file that cannot be made, no descriptor left, an input/output error),
// goes on without it until it ends:
// the store is never attached later in that launch, since it would take writes made from what the
// launch read without it. The cause is said once, with an error line on the debug and error
// channels, and what becomes of the next launches: one opens the file again once a cause that
// passes has passed (a lock, a full disk), while a cause that stays (something other than a
// regular file at a path of the store, no access) keeps every launch off until it is mended. A lock
// file that cannot be used (something else at its path, no access) leaves other processes free to
// open the store: that is said on the error channel, and on the debug channel when this launch uses
// the store. A file that cannot be used as a store of this model (not a database, damaged pages, a
// format the library refuses, another schema, triggers, a header that allows no writes, emptied, a
// directory), or whose first save fails because of what the file holds
// (platform::isDamagedStoreError), is moved aside under a dated name (".damaged-" + UTC time,
// owner-only) and a fresh store replaces it, with an error line on the debug and error channels;
// at most one file is moved aside in a launch. A file that failed for a cause that may pass (no
// access, a lock, no space, an input/output error) is left alone.
//
// Every use of the context and getInstance() is serialised by mutex(), so the one caller off the
// main thread (the uncaught-exception handler) can use the store safely.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/coredata/CoreData.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class CoreDataController : public platform::Object {
public:
    static CoreDataController& shared();

    /// The one context of the system (always present; without a coordinator when the model did
    /// not load).
    platform::ManagedObjectContext& managedObjectContext() { return *managedObjectContext_; }
    bool addedPersistentStoreCorrectly() const;
    /// The store could not be opened in this launch (or could not be replaced): the launch goes
    /// on without it (nothing it stores is kept, not even for the rest of the launch).
    bool keptOff() const;
    /// Why the launch goes on without its store, as the console line says it ("it is locked by
    /// another process", "the disk is full", ...); empty while it does not.
    std::string whyKeptOff() const;

    /// This stack when the store is attached, else null (logged when the model did not load).
    CoreDataController* getInstance();
    /// The first save to the attached file failed with `failure`: when that says the file is
    /// damaged, the file is moved aside and a fresh store attached (what was read is stale).
    void replaceStoreAfterFailedSave(const platform::CoreDataError& failure);
    /// How many times a store was attached: what was read from an earlier one is stale.
    std::uint64_t attachments() const { return attachments_; }

    /// Serialises every use of the stack (recursive).
    std::recursive_mutex& mutex() const { return managedObjectContext_->mutex(); }

    /// Full path of the store file.
    static std::string storePath();
    /// The store file's name, in the Documents folder of the application.
    static std::string storeFileName();

private:
    CoreDataController();
    /// Attaches the store at `path` (tried twice; a lock of another process waited for at most
    /// `waitLeft()` in all), or replaces it when it is damaged, or keeps the launch off it.
    void openStore(platform::PersistentStoreCoordinator& coordinator, const std::string& path,
                   const std::function<platform::Duration()>& waitLeft);
    /// Moves the store file (and its -wal, -shm and -journal files) aside; the new path, or ""
    /// when the file could not be moved.
    static std::string moveAside(const std::string& path);
    /// When `failure` says the file is damaged: moves it aside and attaches a fresh store; the
    /// error line says the data could not be `what` ("read", "written"). When the file cannot be
    /// moved or the fresh store cannot be made, the launch goes on without a store.
    void replaceDamagedStore(platform::PersistentStoreCoordinator& coordinator,
                             const platform::CoreDataError& failure, const char* what = "read");
    /// From now on the launch goes on without its store, which `failure` kept from opening;
    /// `cause` says why when the failure alone does not, and `then` what becomes of the next
    /// launches (by default: the next one tries again). Said once on the console.
    void keepOff(const platform::CoreDataError& failure, std::string cause = "",
                 std::string then = "");
    std::shared_ptr<platform::ManagedObjectContext> managedObjectContext_;
    bool addedPersistentStoreCorrectly_ = false;
    std::uint64_t attachments_ = 0;
    /// The launch goes on without its store, and why.
    bool keptOff_ = false;
    std::string whyKeptOff_;
    /// A damaged file was moved aside in this launch.
    bool movedAside_ = false;
};

}  // namespace quorvel
