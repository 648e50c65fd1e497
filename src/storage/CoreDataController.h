#pragma once
// The Core Data stack under the key-value store: the "QvDataModel" model from the framework's
// bundle, the SQLite store file "QuorvelPersistency-" + PersistentManager::version + ".sqlite" in
// the Documents directory, and the one main-queue context. A store that failed to attach is tried
// again at each getInstance(). A file that cannot be used as a store of this model (not a
// database, damaged pages, a format the library refuses, another schema, triggers, a header that
// allows no writes, emptied, a directory), or whose first save fails because of what the file
// holds (platform::isDamagedStoreError), is moved aside under a dated name (".damaged-" + UTC time,
// owner-only) and a fresh store replaces it, with an error line on the debug and error channels; a
// failure that may pass (no access, a lock, no space, an input/output error) leaves the file alone.
// A file another process holds locked is waited for a bounded time at the first opening only; when
// it stays locked, the store answers for the rest of the launch as one that cannot be opened,
// without trying it again (what this launch read without it must not be written over it), with an
// error line on the debug and error channels; the next launch opens it again.
//
// Every use of the context, getInstance() and reloadStore() is serialised by mutex(), so the one
// caller off the main thread (the uncaught-exception handler) can use the store safely.
#include <cstdint>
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
    /// The file was locked by another process when this launch opened it: the launch goes on
    /// without a store (nothing it stores is kept, not even for the rest of the launch).
    bool lockedOut() const;

    /// This stack when the store is attached (after one reload attempt when it was not), else null.
    CoreDataController* getInstance();
    /// The first save to the attached file failed with `failure`: when that says the file is
    /// damaged, the file is moved aside and a fresh store attached (what was read is stale).
    void replaceStoreAfterFailedSave(const platform::CoreDataError& failure);
    /// Tries once to attach the store again.
    void reloadStore();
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
    /// Moves the store file (and its -wal, -shm and -journal files) aside; the new path, or ""
    /// when the file could not be moved.
    static std::string moveAside(const std::string& path);
    /// When `failure` says the file is damaged: moves it aside and attaches a fresh store; the
    /// error line says the data could not be `what` ("read", "written").
    void replaceDamagedStore(platform::PersistentStoreCoordinator& coordinator,
                             const platform::CoreDataError& failure, const char* what = "read");
    std::shared_ptr<platform::ManagedObjectContext> managedObjectContext_;
    bool addedPersistentStoreCorrectly_ = false;
    std::uint64_t attachments_ = 0;
    /// The file was locked by another process when this launch opened it.
    bool lockedOut_ = false;
};

}  // namespace quorvel
