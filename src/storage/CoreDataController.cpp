#include "storage/CoreDataController.h"

#include "diagnostics/Log.h"
#include "facade/FrameworkBundle.h"
#include "platform/files/Files.h"
#include "storage/PersistentManager.h"

namespace quorvel {

using platform::CoreDataError;

CoreDataController& CoreDataController::shared() {
    static CoreDataController* instance = new CoreDataController;
    return *instance;
}

std::string CoreDataController::storePath() {
    return platform::Files::documentsPath("QuorvelPersistency-" +
                                          std::string(PersistentManager::version) + ".sqlite");
}

CoreDataController::CoreDataController()
    : managedObjectContext_(
          std::make_shared<platform::ManagedObjectContext>(platform::ConcurrencyType::MainQueue)) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    addedPersistentStoreCorrectly_ = false;
    platform::Bundle* bundle = FrameworkBundle::bundle();
    auto modelPath =
        bundle != nullptr ? bundle->pathForResource("QvDataModel", "momd") : std::nullopt;
    if (!modelPath) {
        Log::logErrors("Error loading model from bundle");
        return;
    }
    auto model = platform::ManagedObjectModel::load(*modelPath, nullptr);
    if (!model) {
        Log::logErrors("Error initializing mom from: " + *modelPath);
        return;
    }
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(model);
    managedObjectContext_->setPersistentStoreCoordinator(coordinator);

    const std::string path = storePath();
    if (coordinator->addPersistentStore(platform::kSQLiteStoreType, path, nullptr)) {
        addedPersistentStoreCorrectly_ = true;
        return;
    }
    // The first failure is not reported: detach what may be attached and try once more.
    CoreDataError error;
    bool detached = true;
    if (!coordinator->persistentStores().empty()) {
        detached =
            coordinator->removePersistentStore(coordinator->persistentStores().back(), &error);
    }
    if (detached && coordinator->addPersistentStore(platform::kSQLiteStoreType, path, &error)) {
        addedPersistentStoreCorrectly_ = true;
        return;
    }
    Log::logErrors("Error loading store: " + error.description);
}

bool CoreDataController::addedPersistentStoreCorrectly() const {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return addedPersistentStoreCorrectly_;
}

CoreDataController* CoreDataController::getInstance() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (!addedPersistentStoreCorrectly_) {
        reloadStore();
    }
    return addedPersistentStoreCorrectly_ ? this : nullptr;
}

void CoreDataController::reloadStore() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    auto coordinator = managedObjectContext_->persistentStoreCoordinator();
    if (!coordinator) {
        Log::logErrors("CoreData error get persistentStoreCoordinator ");
        return;
    }
    const std::string path = storePath();
    CoreDataError error;
    if (!coordinator->persistentStores().empty() &&
        !coordinator->removePersistentStore(coordinator->persistentStores().back(), &error)) {
        Log::logErrors("Error loading store in reload: " + error.description);
        return;
    }
    if (!coordinator->addPersistentStore(platform::kSQLiteStoreType, path, &error)) {
        Log::logErrors("Error loading store in reload: " + error.description);
        return;
    }
    managedObjectContext_->setPersistentStoreCoordinator(coordinator);
    addedPersistentStoreCorrectly_ = true;
}

}  // namespace quorvel
