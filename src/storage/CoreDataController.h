#pragma once
// The Core Data stack under the key-value store: the "QvDataModel" model from the framework's
// bundle, the SQLite store file "QuorvelPersistency-" + PersistentManager::version + ".sqlite" in
// the Documents directory, and the one main-queue context. A store that failed to attach is tried
// again at each getInstance(); a file that cannot be opened is never touched.
//
// Every use of the context, getInstance() and reloadStore() is serialised by mutex(), so the one
// caller off the main thread (the uncaught-exception handler) can use the store safely.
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

    /// This stack when the store is attached (after one reload attempt when it was not), else null.
    CoreDataController* getInstance();
    /// Tries once to attach the store again.
    void reloadStore();

    /// Serialises every use of the stack (recursive).
    std::recursive_mutex& mutex() const { return managedObjectContext_->mutex(); }

    /// Full path of the store file.
    static std::string storePath();

private:
    CoreDataController();
    std::shared_ptr<platform::ManagedObjectContext> managedObjectContext_;
    bool addedPersistentStoreCorrectly_ = false;
};

}  // namespace quorvel
