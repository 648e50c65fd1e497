#include "storage/PersistentManager.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/mainloop/MainLoop.h"

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"
#include "storage/CoreDataController.h"
#include "storage/ManagedObjects.h"

namespace quorvel {

using platform::AttributeValue;
using platform::CoreDataError;
using platform::ManagedObject;
using platform::ManagedObjectContext;

// A value family: its entity, its place among the families and its log texts.
struct PersistentManager::Family {
    const std::string& entity;
    int index;
    const char* readFailure;      // + error
    const char* removeNoStack;    // + key (the registered-activity line has nothing appended)
    const char* removeFailure;    // + error
    const char* presenceFailure;  // + error
};

namespace {

using Family = PersistentManager::Family;

const Family kString{QVStringMO::tableName,
                     0,
                     "Failed to fetch string ...: ",
                     "Failed to remove String key: ",
                     "Failed to remove string key ...: ",
                     "Failed to found string key ...: "};
const Family kDouble{QVDoubleMO::tableName,
                     1,
                     "Failed to fetch double ...: ",
                     "Failed to remove double key: ",
                     "Failed to remove double key ...: ",
                     "Failed to found double key ...: "};
const Family kInt{QVIntMO::tableName,
                  2,
                  "Failed to fetch integer ...: ",
                  "Failed to remove int key: ",
                  "Failed to remove int key ...: ",
                  ""};
const Family kBool{QVBoolMO::tableName,
                   3,
                   "Failed to fetch boolean ...: ",
                   "Failed to remove boolean key: ",
                   "Failed to remove boolean key ...: ",
                   "Failed to found boolean key ...: "};
const Family kDate{QVDateMO::tableName,
                   4,
                   "Failed to fetch date ...: ",
                   "Failed to remove date key: ",
                   "Failed to remove date key ...: ",
                   ""};
const Family kDictionary{QVDictionaryMO::tableName,
                         5,
                         "Failed to fetch dictionary ...: ",
                         "Failed to remove dictionary key: ",
                         "Failed to remove dictionary key ...: ",
                         ""};
const Family kListString{QVListStringMO::tableName,
                         6,
                         "Failed to fetch list string ...: ",
                         "Failed to remove list string key: ",
                         "Failed to remove list string key ...: ",
                         ""};
const Family kData{QVDataMO::tableName,
                   7,
                   "Failed to fetch data string ...: ",
                   "Failed to remove data key: ",
                   "Failed to remove data key ...: ",
                   "Failed to found data key ...: "};
const Family kRegisteredActivity{QVRegisteredActivityMO::tableName,
                                 8,
                                 "Failed to fetch registered activity ...: ",
                                 "Failed to remove registeredActivity",
                                 "Failed to remove registered activity key ...: ",
                                 ""};
constexpr int kFamilyCount = 9;
const Family* const kFamilies[kFamilyCount] = {&kString,     &kDouble, &kInt,
                                               &kBool,       &kDate,   &kDictionary,
                                               &kListString, &kData,   &kRegisteredActivity};

// Bool key of the wish to erase the freed space: saved with the changes that freed it, removed
// once the erase got through, so that a launch that ends before the erase (killed, or the erase
// failed) leaves the wish to the next one.
const std::string kEraseWish = "QVEraseFreedSpace";

// What this process knows of one key of a family.
struct Entry {
    bool present = false;
    // The value, changes not saved yet included (nil: a stored value that cannot be read).
    AttributeValue value;
    // The key's row in the file, or the row to be inserted by the next save.
    std::shared_ptr<ManagedObject> row;
    // More rows of the key (a damaged file): the next change deletes them.
    std::vector<std::shared_ptr<ManagedObject>> extraRows;
    bool dirty = false;
};

struct FamilyCopy {
    bool loaded = false;
    std::map<std::string, Entry, std::less<>> entries;
};

// A change made inside a task or a transaction, and what the key held before it.
struct Undo {
    int family;
    std::string key;
    bool present;
    AttributeValue value;
};

}  // namespace

struct PersistentManager::Impl : platform::TaskEndObserver {
    FamilyCopy families[kFamilyCount];
    std::uint64_t attachments = 0;
    std::vector<std::pair<int, std::string>> dirty;
    // The changes a task or a transaction may still take back, since the last hand-off; `kept`
    // counts those before them, which nothing takes back any more.
    std::vector<Undo> undo;
    std::size_t kept = 0;
    int transactionDepth = 0;
    bool failing = false;
    // The space freed by removed and replaced values is erased after the next save.
    bool eraseWanted = false;
    // The causes of failed saves the host was told of since the last save that got through
    // (another process's lock, a full disk, a store that became read-only, input/output errors,
    // damage, any other): each once per streak.
    unsigned toldCauses = 0;
    // The attachment of the stack whose file took a save (the first save to a file that cannot
    // take one says the file is damaged).
    std::uint64_t savedAttachment = 0;
    PersistentManager* owner = nullptr;
    // The timer that tries a failed save again while nothing else does, and its next wait.
    std::shared_ptr<platform::Timer> retry;
    platform::Duration retryWait = kFirstSaveRetry;
    // The store file's data version when the copy was last known to match it, and whether the
    // running task already looked.
    std::optional<std::int64_t> dataVersion;
    bool lookedInTask = false;

    // The copy of the stack's store: dropped when another store was attached since it was read,
    // with whatever the context still held for the earlier one.
    void checkAttachment(CoreDataController& stack) {
        if (stack.attachments() != attachments) {
            attachments = stack.attachments();
            stack.managedObjectContext().rollback();
            for (auto& family : families) {
                family = FamilyCopy{};
            }
            dirty.clear();
            forgetUndo();
            stopRetrying();
        }
    }

    // Drops the copy when another process changed the file since (the next launch of a test that
    // forks its launches): once per task, and at every operation outside a task. Never while
    // changes of this process wait for the file (a save that met another process's lock keeps
    // them in the context until a save gets through): they would be lost. The other process's
    // change is then looked at again once they are saved.
    void checkOtherWriters(ManagedObjectContext& context) {
        const bool inTask = platform::MainLoop::main().insideTask();
        if (inTask && lookedInTask) {
            return;
        }
        lookedInTask = inTask;
        auto version = context.storeDataVersion(nullptr);
        if (version && dataVersion && *version != *dataVersion) {
            if (!dirty.empty() || context.hasChanges()) {
                return;
            }
            for (auto& family : families) {
                family = FamilyCopy{};
            }
            forgetUndo();
            context.rollback();
        }
        dataVersion = version;
    }

    // Reads every row of the family into the copy; false (with `error`) when the fetch fails.
    bool load(ManagedObjectContext& context, const Family& family, CoreDataError* error) {
        auto rows = context.fetch({family.entity, std::nullopt}, error);
        if (!rows) {
            return false;
        }
        FamilyCopy& copy = families[family.index];
        copy.entries.clear();
        for (const auto& row : *rows) {
            const auto* key = std::get_if<std::string>(&row->valueAt(0));
            if (key == nullptr) {
                continue;  // a row without a key text is never found by a key
            }
            Entry& entry = copy.entries[*key];
            if (entry.row) {
                entry.extraRows.push_back(row);  // the first row (the oldest) holds the value
                continue;
            }
            entry.present = true;
            entry.row = row;
            entry.value = row->valueAt(1);
        }
        copy.loaded = true;
        auto wish = copy.entries.find(kEraseWish);
        if (family.index == kBool.index && wish != copy.entries.end() && wish->second.present) {
            eraseWanted = true;  // left by a launch that ended before its erase
        }
        return true;
    }

    bool recording() const {
        return transactionDepth > 0 || platform::MainLoop::main().insideTask();
    }

    // Replaces the key's entry; the change is kept for an undo inside a task or transaction.
    void change(const Family& family, const std::string& key, Entry& entry, bool present,
                AttributeValue value) {
        if (recording()) {
            undo.push_back(Undo{family.index, key, entry.present, std::move(entry.value)});
        }
        entry.present = present;
        entry.value = std::move(value);
        if (!entry.dirty) {
            entry.dirty = true;
            dirty.emplace_back(family.index, key);
        }
    }

    // Where the changes recorded so far end, for undoTo().
    std::size_t undoMark() const { return kept + undo.size(); }

    // Nothing done so far can be taken back any more.
    void forgetUndo() {
        kept += undo.size();
        undo.clear();
    }

    // Puts back what the keys held before the changes recorded after `mark` (those before the
    // last hand-off stay).
    void undoTo(std::size_t mark) {
        while (!undo.empty() && kept + undo.size() > mark) {
            Undo& last = undo.back();
            FamilyCopy& copy = families[last.family];
            if (copy.loaded) {
                Entry& entry = copy.entries[last.key];
                entry.present = last.present;
                entry.value = std::move(last.value);
                if (!entry.dirty) {
                    entry.dirty = true;
                    dirty.emplace_back(last.family, last.key);
                }
            }
            undo.pop_back();
        }
    }

    // Saves what is pending unless a task or a transaction is still running.
    void saveUnlessDeferred() {
        if (transactionDepth > 0 || platform::MainLoop::main().insideTask()) {
            return;
        }
        saveNow();
    }

    // Saves what is pending: the changes made since the last save, and those a failed save left
    // in the context (another process held the file locked), so that they reach the file at the
    // first save that gets through, a hand-off or a task's end with no change of its own included.
    void saveNow() {
        auto& controller = CoreDataController::shared();
        std::lock_guard<std::recursive_mutex> lock(controller.mutex());
        if (dirty.empty() && !controller.managedObjectContext().hasChanges()) {
            eraseIfWanted(controller.managedObjectContext());
            return;
        }
        CoreDataController* stack = controller.getInstance();
        if (stack == nullptr) {
            return;
        }
        checkAttachment(*stack);
        owner->commitChanges(stack->managedObjectContext());
        eraseIfWanted(stack->managedObjectContext());
    }

    // Erases the freed space once nothing waits to be saved (a failed save keeps the wish).
    void eraseIfWanted(ManagedObjectContext& context) {
        if (!eraseWanted || !dirty.empty() || context.hasChanges() ||
            !CoreDataController::shared().addedPersistentStoreCorrectly()) {
            return;
        }
        eraseWanted = false;
        CoreDataError error;
        if (!context.eraseFreedSpace(&error)) {
            Log::logErrors(
                "The space that removed values left in the stored data could not be "
                "erased: " +
                error.description);
            return;  // the next launch tries again
        }
        owner->removeBoolean(kEraseWish);
    }

    // A save failed: unless the timer is already set, it is set to try again once the wait has
    // passed, in a task of its own whose end saves what is pending (in a task that runs the loop,
    // that task's end: the changes of one task still reach the file together). The wait grows
    // with each failed try, up to kLongestSaveRetry. Nothing pending then, or no store: it stops.
    void retryLater() {
        if (retry && retry->isValid()) {
            return;
        }
        const platform::Duration wait = retryWait;
        retryWait = std::min<platform::Duration>(retryWait * 2, kLongestSaveRetry);
        retry = platform::MainLoop::main().scheduleTimer(wait, false, [](platform::Timer&) {});
    }

    // A save got through, or nothing is left to save.
    void stopRetrying() {
        if (retry) {
            retry->invalidate();
            retry.reset();
        }
        retryWait = kFirstSaveRetry;
    }

    void taskEnded() override {
        auto& controller = CoreDataController::shared();
        std::lock_guard<std::recursive_mutex> lock(controller.mutex());
        lookedInTask = false;
        saveNow();
        if (transactionDepth == 0) {
            forgetUndo();  // the task is over: its changes are kept
        }
    }

    void taskAbandoned() override {
        auto& controller = CoreDataController::shared();
        std::lock_guard<std::recursive_mutex> lock(controller.mutex());
        transactionDepth = 0;
        undoTo(0);
    }

    // A point of no return: everything done so far goes to the file, and neither an exception
    // later in the task nor a transaction that throws takes it back.
    void handingOff() override {
        auto& controller = CoreDataController::shared();
        std::lock_guard<std::recursive_mutex> lock(controller.mutex());
        saveNow();
        forgetUndo();
    }
};

PersistentManager::PersistentManager() : impl_(new Impl) {
    impl_->owner = this;
    platform::MainLoop::main().addTaskEndObserver(impl_);
}

PersistentManager& PersistentManager::shared() {
    static platform::ProcessSlot<PersistentManager> slot;
    // A forgotten launch tries nothing again: what it left pending is not the next one's.
    return *slot.get(
        [] { return new PersistentManager; },
        [](PersistentManager& retired, platform::ResetDepth) { retired.impl_->stopRetrying(); });
}

// --- The four operations, for any family
// -------------------------------------------------------------
namespace {

// The common frame of every operation: under the stack's lock, get the stack (after one reload
// attempt) and the family's copy (loading it on first use), then hand both to `onCopy`. Without
// a stack the answer is `fallback` (after `noStack`); when the rows cannot be read, `failureText`
// and the error go to the error channel and the answer is `fallback`.
template <typename Result, typename OnCopy>
Result withFamily(PersistentManager::Impl& impl, const Family& family, const char* failureText,
                  Result fallback, OnCopy onCopy, const std::function<void()>& noStack = nullptr) {
    auto& controller = CoreDataController::shared();
    std::lock_guard<std::recursive_mutex> lock(controller.mutex());
    CoreDataController* stack = controller.getInstance();
    if (stack == nullptr) {
        if (noStack) {
            noStack();
        }
        return fallback;
    }
    impl.checkAttachment(*stack);
    impl.checkOtherWriters(stack->managedObjectContext());
    FamilyCopy& copy = impl.families[family.index];
    if (!copy.loaded) {
        CoreDataError error;
        if (!impl.load(stack->managedObjectContext(), family, &error)) {
            Log::logErrors(failureText + error.description);
            return fallback;
        }
    }
    return onCopy(copy);
}

}  // namespace

void PersistentManager::store(const Family& family, const std::string& key, AttributeValue value) {
    // When the rows cannot be read the old value stays (and the removal's failure line is logged).
    withFamily(*impl_, family, family.removeFailure, 0, [&](FamilyCopy& copy) {
        Entry& entry = copy.entries[key];
        if (entry.present && entry.extraRows.empty() &&
            platform::sameStoredValue(entry.value, value)) {
            return 0;  // the key holds this value: nothing to write
        }
        impl_->change(family, key, entry, true, std::move(value));
        impl_->saveUnlessDeferred();
        return 0;
    });
}

bool PersistentManager::withValue(const Family& family, const std::string& key,
                                  const std::function<void(const AttributeValue&)>& use) {
    return withFamily(*impl_, family, family.readFailure, false, [&](FamilyCopy& copy) {
        auto found = copy.entries.find(key);
        if (found == copy.entries.end() || !found->second.present) {
            return false;
        }
        if (std::holds_alternative<std::monostate>(found->second.value)) {
            // A value that cannot be read back (a damaged archive) is absent.
            Log::logErrors(family.readFailure + std::string("the stored value cannot be read"));
            return false;
        }
        use(found->second.value);
        return true;
    });
}

bool PersistentManager::contains(const Family& family, const std::string& key) {
    return withFamily(*impl_, family, family.presenceFailure, false, [&](FamilyCopy& copy) {
        auto found = copy.entries.find(key);
        return found != copy.entries.end() && found->second.present;
    });
}

void PersistentManager::remove(const Family& family, const std::string& key) {
    withFamily(
        *impl_, family, family.removeFailure, 0,
        [&](FamilyCopy& copy) {
            auto found = copy.entries.find(key);
            if (found == copy.entries.end() ||
                (!found->second.present && found->second.extraRows.empty())) {
                return 0;  // no row: nothing to save
            }
            impl_->change(family, key, found->second, false, AttributeValue{});
            impl_->saveUnlessDeferred();
            return 0;
        },
        [&] {
            Log::logBehaviour(&family == &kRegisteredActivity ? std::string(family.removeNoStack)
                                                              : family.removeNoStack + key);
        });
}

void PersistentManager::performInTransaction(const std::function<void()>& changes) {
    auto& controller = CoreDataController::shared();
    std::lock_guard<std::recursive_mutex> lock(controller.mutex());
    const std::size_t mark = impl_->undoMark();
    ++impl_->transactionDepth;
    try {
        changes();
    } catch (...) {
        // Nothing of the transaction stays (but what a hand-off inside it kept); later changes
        // are saved as usual.
        impl_->undoTo(mark);
        --impl_->transactionDepth;
        if (impl_->transactionDepth == 0 && !platform::MainLoop::main().insideTask()) {
            impl_->forgetUndo();
        }
        throw;
    }
    if (--impl_->transactionDepth > 0) {
        return;
    }
    impl_->saveUnlessDeferred();
    if (!platform::MainLoop::main().insideTask()) {
        impl_->forgetUndo();
    }
}

void PersistentManager::eraseFreedSpace() {
    auto& controller = CoreDataController::shared();
    std::lock_guard<std::recursive_mutex> lock(controller.mutex());
    impl_->eraseWanted = true;
    store(kBool, kEraseWish, true);
    impl_->saveUnlessDeferred();
}

void PersistentManager::commitChanges(ManagedObjectContext& m) {
    // The pending changes of the copy become changes of the context's rows: the key's row is
    // updated in place, inserted when the key has none, deleted when the key was removed.
    for (const auto& [familyIndex, key] : impl_->dirty) {
        const Family& family = *kFamilies[familyIndex];
        FamilyCopy& copy = impl_->families[familyIndex];
        auto found = copy.entries.find(key);
        if (found == copy.entries.end()) {
            continue;
        }
        Entry& entry = found->second;
        entry.dirty = false;
        for (const auto& extra : entry.extraRows) {
            m.deleteObject(extra);
        }
        entry.extraRows.clear();
        if (entry.present) {
            if (entry.row && !entry.row->isDeleted()) {
                entry.row->setValueForKey("value", entry.value);
            } else if (auto object = m.insertNewObject<ManagedObject>(family.entity)) {
                object->setValueForKey("key", key);
                object->setValueForKey("value", entry.value);
                entry.row = std::move(object);
            }
        } else {
            if (entry.row) {
                m.deleteObject(entry.row);
                entry.row = nullptr;
            }
            copy.entries.erase(found);
        }
    }
    impl_->dirty.clear();
    if (!m.hasChanges()) {
        return;
    }
    // A store that cannot save fails every save until it recovers: each failure is logged, and
    // the host is told once per cause and streak (no failed save goes unsaid) and again once the
    // file has it all. The changes stay pending for the next save.
    CoreDataError error;
    auto& controller = CoreDataController::shared();
    if (m.save(&error)) {
        if (impl_->toldCauses != 0) {
            // The host was told that what the launch stores waits in memory: now it is in the
            // file.
            const std::string line = "The stored data in " + CoreDataController::storePath() +
                                     " is saved again: what this launch kept in memory is in "
                                     "the file";
            Log::logDebugMode(line);
            Log::logErrors(line);
        }
        impl_->failing = false;
        impl_->toldCauses = 0;
        impl_->savedAttachment = controller.attachments();
        impl_->stopRetrying();
        return;
    }
    Log::logErrors("Failure to save context: " + error.description);
    impl_->failing = true;
    if (impl_->savedAttachment != controller.attachments() &&
        platform::isDamagedStoreError(error)) {
        // A file that takes no save at all (it refuses writes) is damaged: a fresh store replaces
        // it, and what this process read from it is forgotten. A file that stays (a second one in
        // the launch, or one that could not be detached) goes on failing, as damage found later.
        const std::uint64_t before = controller.attachments();
        controller.replaceStoreAfterFailedSave(error);
        if (controller.attachments() != before) {
            // What waited went with the file, as the host was told: nothing is left to try, nor
            // to call saved later.
            impl_->checkAttachment(controller);
            impl_->failing = false;
            impl_->toldCauses = 0;
            return;
        }
    }
    impl_->retryLater();
    // No damage replaced: the file keeps what it holds. What waits in memory is lost if the
    // process ends before a save gets through, so the host hears of it, once per cause until one
    // does (a read that gets through ends nothing: under another process's write lock reads go
    // on).
    enum Cause : unsigned {
        FullDisk = 1,
        ReadOnly = 2,
        InputOutput = 4,
        Locked = 8,
        Damaged = 16,
        Other = 32
    };
    const char* const kept =
        ": what this launch stores is kept in memory and its save tried again every few seconds "
        "until one gets through; if the app ends before, it is lost and the next launch may send "
        "again what was uploaded meanwhile";
    // The library's text, and the system's reason when it gave one (the library's own text for
    // a write the system refused is "disk I/O error").
    const std::string described =
        error.description +
        (error.systemError != 0 ? ": " + std::string(std::strerror(error.systemError)) : "");
    const std::string cannot =
        "The stored data in " + CoreDataController::storePath() + " cannot be saved";
    std::string line;
    unsigned cause = 0;
    if (platform::isLockedStoreError(error)) {
        cause = Locked;
        line = cannot + ": another process holds it locked (" + described +
               "): what this launch stores is kept in memory and saved once the lock goes; if the "
               "app ends before, it is lost and the next launch may send again what was uploaded "
               "meanwhile";
    } else if (platform::isFullStoreError(error)) {
        cause = FullDisk;
        line = "The disk holding the stored data is full (" + error.description + ")" + kept;
    } else if (platform::isWriteRefusedStoreError(error)) {
        cause = ReadOnly;
        line = cannot + ": it has become read-only (" + described + ")" + kept;
    } else if (platform::isInputOutputStoreError(error)) {
        cause = InputOutput;
        line = cannot + ": the disk reports an input/output error (" + described + ")" + kept;
    } else if (platform::isDamagedStoreError(error)) {
        cause = Damaged;
        line = cannot + ": the file is damaged (" + described + ")" + kept;
    } else {
        cause = Other;
        line = cannot + " (" + described + ")" + kept;
    }
    if ((impl_->toldCauses & cause) == 0) {
        impl_->toldCauses |= cause;
        Log::logDebugMode(line);
        Log::logErrors(line);
    }
}

// --- Stores
// ---------------------------------------------------------------------------------------------
void PersistentManager::storeString(const std::string& key, const std::string& value) {
    store(kString, key, value);
}
void PersistentManager::storeDouble(const std::string& key, double value) {
    store(kDouble, key, value);
}
void PersistentManager::storeInt(const std::string& key, std::int64_t value) {
    store(kInt, key, value);
}
void PersistentManager::storeBool(const std::string& key, bool value) {
    store(kBool, key, value);
}
void PersistentManager::storeDate(const std::string& key, platform::TimePoint value) {
    store(kDate, key, value);
}
void PersistentManager::storeDictionary(const std::string& key, const nlohmann::json& value) {
    store(kDictionary, key, value);
}
void PersistentManager::storeListString(const std::string& key,
                                        const std::vector<std::string>& value) {
    store(kListString, key, nlohmann::json(value));
}
void PersistentManager::storeData(const std::string& key, const Bytes& value) {
    store(kData, key, value);
}
void PersistentManager::storeRegisteredActivity(const RegisteredActivity& value) {
    store(kRegisteredActivity, Costants::MOTION_TRIGGER_REGISTERED, nlohmann::json(value));
}

// --- Reads
// ------------------------------------------------------------------------------------------------
template <typename T>
std::optional<T> PersistentManager::readTyped(const Family& family, const std::string& key) {
    std::optional<T> result;
    withValue(family, key, [&](const AttributeValue& value) {
        if (const T* typed = std::get_if<T>(&value)) {
            result = *typed;
        }
    });
    return result;
}

std::optional<std::string> PersistentManager::readString(const std::string& key) {
    return readTyped<std::string>(kString, key);
}
double PersistentManager::readDouble(const std::string& key) {
    return readTyped<double>(kDouble, key).value_or(0.0);
}
std::int64_t PersistentManager::readInt(const std::string& key) {
    return readTyped<std::int64_t>(kInt, key).value_or(0);
}
bool PersistentManager::readBool(const std::string& key) {
    return readTyped<bool>(kBool, key).value_or(false);
}
std::optional<platform::TimePoint> PersistentManager::readDate(const std::string& key) {
    auto date = readTyped<platform::TimePoint>(kDate, key);
    // Only a damaged or foreign store holds a date outside the calendar the system writes (years
    // 1 to 9999): as a time it would overflow the computations made with it (the time since it,
    // its text). It reads as no date, with the error line of a date that does not read.
    static const platform::TimePoint earliest = platform::Clock::fromUtc(1, 1, 1);
    static const platform::TimePoint end = platform::Clock::fromUtc(10000, 1, 1);
    if (date && (*date < earliest || *date >= end)) {
        Log::logErrors("ERROR string date: " + std::to_string(date->time_since_epoch().count()));
        return std::nullopt;
    }
    return date;
}
std::optional<nlohmann::json> PersistentManager::readDictionary(const std::string& key) {
    return readTyped<nlohmann::json>(kDictionary, key);
}
std::optional<std::vector<std::string>> PersistentManager::readListString(const std::string& key) {
    std::optional<std::vector<std::string>> list;
    withValue(kListString, key, [&](const AttributeValue& value) {
        const auto* json = std::get_if<nlohmann::json>(&value);
        if (json == nullptr || !json->is_array()) {
            return;
        }
        std::vector<std::string> items;
        items.reserve(json->size());
        for (const auto& item : *json) {
            if (!item.is_string()) {
                return;
            }
            items.push_back(item.get<std::string>());
        }
        list = std::move(items);
    });
    return list;
}
std::optional<PersistentManager::RegisteredActivity> PersistentManager::readRegisteredActivity() {
    std::optional<RegisteredActivity> result;
    withValue(kRegisteredActivity, Costants::MOTION_TRIGGER_REGISTERED,
              [&](const AttributeValue& value) {
                  const auto* json = std::get_if<nlohmann::json>(&value);
                  if (json == nullptr || !json->is_object()) {
                      return;
                  }
                  RegisteredActivity table;
                  for (const auto& [activity, classes] : json->items()) {
                      if (!classes.is_array()) {
                          return;
                      }
                      auto& list = table[activity];
                      for (const auto& name : classes) {
                          if (!name.is_string()) {
                              return;
                          }
                          list.push_back(name.get<std::string>());
                      }
                  }
                  result = std::move(table);
              });
    return result;
}
std::optional<PersistentManager::Bytes> PersistentManager::readData(const std::string& key) {
    return readTyped<Bytes>(kData, key);
}

// --- Presence tests
// ---------------------------------------------------------------------------------------
bool PersistentManager::containsBooleanKey(const std::string& key) {
    return contains(kBool, key);
}
bool PersistentManager::containsDoubleKey(const std::string& key) {
    return contains(kDouble, key);
}
bool PersistentManager::containsStringKey(const std::string& key) {
    return contains(kString, key);
}
bool PersistentManager::containsData(const std::string& key) {
    return contains(kData, key);
}

// --- Removals
// ---------------------------------------------------------------------------------------------
void PersistentManager::removeBoolean(const std::string& key) {
    remove(kBool, key);
}
void PersistentManager::removeDouble(const std::string& key) {
    remove(kDouble, key);
}
void PersistentManager::removeListString(const std::string& key) {
    remove(kListString, key);
}
void PersistentManager::removeInt(const std::string& key) {
    remove(kInt, key);
}
void PersistentManager::removeString(const std::string& key) {
    remove(kString, key);
}
void PersistentManager::removeDate(const std::string& key) {
    remove(kDate, key);
}
void PersistentManager::removeDictionary(const std::string& key) {
    remove(kDictionary, key);
}
void PersistentManager::removeData(const std::string& key) {
    remove(kData, key);
}
void PersistentManager::removeRegisterdActivity() {
    remove(kRegisteredActivity, Costants::MOTION_TRIGGER_REGISTERED);
}

}  // namespace quorvel
