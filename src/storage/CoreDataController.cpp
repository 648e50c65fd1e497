#include "storage/CoreDataController.h"

#include "base/FrameworkBundle.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/files/Files.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace quorvel {

using platform::CoreDataError;

CoreDataController& CoreDataController::shared() {
    static platform::ProcessSlot<CoreDataController> slot;
    // A forgotten launch's store is closed, so that its file can go; a forked child leaves the
    // connection it inherited to the parent.
    return *slot.get(
        [] { return new CoreDataController; },
        [](CoreDataController& retired, platform::ResetDepth depth) {
            if (depth == platform::ResetDepth::ChildStart) {
                platform::keepRetired(new std::shared_ptr<platform::ManagedObjectContext>(
                    retired.managedObjectContext_));
            }
            retired.managedObjectContext_.reset();
        });
}

std::string CoreDataController::storePath() {
    return platform::Files::documentsPath(storeFileName());
}

std::string CoreDataController::storeFileName() {
    return "QuorvelPersistency-" + std::string(PersistentManager::version) + ".sqlite";
}

CoreDataController::CoreDataController()
    : managedObjectContext_(
          std::make_shared<platform::ManagedObjectContext>(platform::ConcurrencyType::MainQueue)) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    addedPersistentStoreCorrectly_ = false;
    platform::Bundle* bundle = FrameworkBundle::bundle();
    auto modelBytes =
        bundle != nullptr ? bundle->contentsOfResource("QvDataModel", "momd") : std::nullopt;
    if (!modelBytes) {
        Log::logErrors("Error loading model from bundle");
        return;
    }
    auto model = platform::ManagedObjectModel::parse(*modelBytes, "QvDataModel.momd", nullptr);
    if (!model) {
        Log::logErrors("Error initializing mom from: " + bundle->locationOf("QvDataModel.momd"));
        return;
    }
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(model);
    managedObjectContext_->setPersistentStoreCoordinator(coordinator);

    const std::string path = storePath();
    // One launch per store: another running process of the framework that holds it is waited for
    // as for a lock, then this launch goes on without it. The waits together stay within the
    // bound of one.
    const auto start = std::chrono::steady_clock::now();
    auto waitLeft = [&start] {
        return std::max(platform::Duration::zero(),
                        platform::kStoreLockWait - std::chrono::duration_cast<platform::Duration>(
                                                       std::chrono::steady_clock::now() - start));
    };
    CoreDataError unheld;
    switch (platform::holdStoreFile(path, platform::kStoreLockWait, &unheld)) {
        case platform::StoreHold::Held:
            break;
        case platform::StoreHold::HeldElsewhere:
            keepOff(unheld, "another running process holds this store",
                    "the next one opens it again once that process has ended");
            return;
        case platform::StoreHold::NoLockFile:
            // The store itself says whether it can be used.
            Log::logErrors(unheld.description + ": other processes are not kept off the store");
            break;
    }
    openStore(*coordinator, path, waitLeft);
    if (addedPersistentStoreCorrectly_ && !unheld.description.empty()) {
        // The host hears it only of a store this launch uses; a launch kept off says why.
        Log::logDebugMode(
            "Other processes running the framework over the same Documents folder "
            "are not kept off the stored data in " +
            path + " while this launch uses it (" + unheld.description + ")");
    }
}

void CoreDataController::openStore(platform::PersistentStoreCoordinator& coordinator,
                                   const std::string& path,
                                   const std::function<platform::Duration()>& waitLeft) {
    // A file another process holds locked is waited for once, a bounded time.
    CoreDataError first;
    if (coordinator.addPersistentStore(platform::kSQLiteStoreType, path, &first, waitLeft())) {
        addedPersistentStoreCorrectly_ = true;
        ++attachments_;
        return;
    }
    // The first failure is not reported: detach what may be attached and try once more.
    CoreDataError error;
    bool detached = true;
    if (!coordinator.persistentStores().empty()) {
        detached = coordinator.removePersistentStore(coordinator.persistentStores().back(), &error);
    }
    const platform::Duration wait =
        platform::isLockedStoreError(first) ? platform::Duration::zero() : waitLeft();
    if (detached &&
        coordinator.addPersistentStore(platform::kSQLiteStoreType, path, &error, wait)) {
        addedPersistentStoreCorrectly_ = true;
        ++attachments_;
        return;
    }
    Log::logErrors("Error loading store: " + error.description);
    if (platform::isDamagedStoreError(error)) {
        replaceDamagedStore(coordinator, error);
        return;
    }
    // Attached later in this launch, it would take writes made from what this launch read
    // without it: it is left alone until the next launch opens it.
    keepOff(error);
}

namespace {
// Why a store failed to open, as the host reads it (empty when the failure does not say), and
// what becomes of the launches after this one.
struct OpenFailure {
    std::string cause;
    std::string then;
};

// The next launch tries the file again.
const char* const kTriedAgain = "the next one tries it again";
// What stays until someone changes it keeps every launch off.
std::string untilChanged(const std::string& what) {
    return "and so does every launch until " + what;
}

OpenFailure causeOf(const CoreDataError& failure) {
    if (platform::isLockedStoreError(failure)) {
        return {"it is locked by another process",
                "the next one opens it again once that process lets it go"};
    }
    if (platform::isFullStoreError(failure)) {
        return {"the disk is full", "the next one opens it again once the disk has room"};
    }
    if (!failure.problem.empty()) {
        const std::string file =
            failure.companion.empty() ? "it" : "its " + failure.companion + " file";
        // Something other than a regular file stands at the path (a folder, a named pipe, a
        // link): it stays until it is removed. A file this application may not write stays
        // until its access changes.
        const bool standsInTheWay = failure.problem.rfind("is ", 0) == 0;
        const std::string obstacle = failure.companion.empty()
                                         ? std::string("the link")
                                         : "its " + failure.companion + " file";
        return {file + " " + failure.problem,
                standsInTheWay ? untilChanged(obstacle + " is removed")
                               : untilChanged("this application may write " + obstacle)};
    }
    if (platform::isReadOnlyStoreError(failure)) {
        return {"its folder is read-only", untilChanged("its folder takes writes again")};
    }
    if (platform::isNoAccessStoreError(failure)) {
        return {"this application has no access to it",
                untilChanged("this application has access to it")};
    }
    if (failure.code == platform::kCoreDataFileError &&
        (failure.systemError == ENOENT || failure.systemError == ENOTDIR)) {
        return {"its folder does not exist", untilChanged("its folder is there again")};
    }
    if (failure.systemError == EMFILE) {
        // Descriptors are this process's own: the next one starts with its own.
        return {"this process has too many files open", "the next one opens it again"};
    }
    if (failure.systemError == ENFILE) {
        return {"the system has too many files open",
                "the next one opens it again once the system has fewer open"};
    }
    if (platform::isInputOutputStoreError(failure) &&
        (failure.systemError == 0 || failure.systemError == EIO)) {
        return {"the disk reports an input/output error", kTriedAgain};
    }
    if (failure.systemError != 0) {
        // The library's own text does not give the system's reason.
        return {"the system reports \"" + std::string(std::strerror(failure.systemError)) + "\"",
                kTriedAgain};
    }
    return {"", kTriedAgain};
}
}  // namespace

void CoreDataController::keepOff(const CoreDataError& failure, std::string cause,
                                 std::string then) {
    OpenFailure found = causeOf(failure);
    if (!cause.empty()) {
        found.cause = std::move(cause);
        found.then = then.empty() ? kTriedAgain : std::move(then);
    }
    keptOff_ = true;
    addedPersistentStoreCorrectly_ = false;
    whyKeptOff_ = found.cause.empty() ? "it cannot be opened" : found.cause;
    const std::string line = "The stored data in " + storePath() + " cannot be opened" +
                             (found.cause.empty() ? "" : ": " + found.cause) + " (" +
                             failure.description + "): this launch goes on without it, " +
                             found.then;
    Log::logDebugMode(line);
    Log::logErrors(line);
}

std::string CoreDataController::moveAside(const std::string& path) {
    // Kept for support under a dated name beside the store, with its log files.
    std::string stamp = QVDateFormatter::stringFromDate(platform::Clock::now());
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    std::string aside = path + ".damaged-" + stamp;
    for (int n = 2; platform::Files::exists(aside); ++n) {
        aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return "";
    }
    ::chmod(aside.c_str(), platform::Files::isDirectory(aside) ? 0700 : 0600);
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        if (platform::Files::exists(path + companion) &&
            std::rename((path + companion).c_str(), (aside + companion).c_str()) == 0) {
            ::chmod((aside + companion).c_str(),
                    platform::Files::isDirectory(aside + companion) ? 0700 : 0600);
        }
    }
    return aside;
}

void CoreDataController::replaceDamagedStore(platform::PersistentStoreCoordinator& coordinator,
                                             const CoreDataError& failure, const char* what) {
    const std::string path = storePath();
    const std::string aside = moveAside(path);
    if (aside.empty()) {
        const int why = errno;
        Log::logErrors("The damaged store could not be moved aside: " + path);
        keepOff(failure, "it is damaged and could not be moved aside (" +
                             std::string(std::strerror(why)) + ")");
        return;
    }
    movedAside_ = true;
    const std::string moved = std::string("The stored data could not be ") + what + " (" +
                              failure.description + "); it was moved to " + aside;
    CoreDataError error;
    if (!coordinator.addPersistentStore(platform::kSQLiteStoreType, path, &error)) {
        Log::logErrors("Error creating a fresh store: " + error.description);
        Log::logDebugMode(moved);
        Log::logErrors(moved);
        keepOff(error);
        return;
    }
    addedPersistentStoreCorrectly_ = true;
    ++attachments_;
    // Everything the file held goes with it: what the host sees at once (the registration, the
    // consents) and what it does not (the positions it still held for upload).
    const std::string line = moved +
                             " and a fresh store replaces it: registration and consents start "
                             "anew, and any positions still queued in it for upload are lost";
    Log::logDebugMode(line);
    Log::logErrors(line);
}

bool CoreDataController::addedPersistentStoreCorrectly() const {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return addedPersistentStoreCorrectly_;
}

bool CoreDataController::keptOff() const {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return keptOff_;
}

std::string CoreDataController::whyKeptOff() const {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return whyKeptOff_;
}

CoreDataController* CoreDataController::getInstance() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    // The store is opened once, when the stack is made: it is then attached, or replaced, or the
    // launch goes on without it. Only a stack whose model did not load has none of these.
    if (!addedPersistentStoreCorrectly_ && !keptOff_ &&
        !managedObjectContext_->persistentStoreCoordinator()) {
        Log::logErrors("CoreData error get persistentStoreCoordinator ");
    }
    return addedPersistentStoreCorrectly_ ? this : nullptr;
}

void CoreDataController::replaceStoreAfterFailedSave(const CoreDataError& failure) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    auto coordinator = managedObjectContext_->persistentStoreCoordinator();
    if (!coordinator || !platform::isDamagedStoreError(failure) || movedAside_) {
        return;  // a second file is not moved aside in the same launch: its saves keep failing
    }
    // Detached first: the file is moved only once nothing of this process writes to it.
    while (!coordinator->persistentStores().empty()) {
        if (!coordinator->removePersistentStore(coordinator->persistentStores().back(), nullptr)) {
            return;
        }
    }
    addedPersistentStoreCorrectly_ = false;
    ++attachments_;  // what was read from the file is stale
    replaceDamagedStore(*coordinator, failure, "written");
}

}  // namespace quorvel
