#include "storage/PersistentManager.h"

#include <functional>
#include <mutex>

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

// A value family: its entity and its log texts.
struct PersistentManager::Family {
    const std::string& entity;
    const char* readFailure;      // + error
    const char* removeNoStack;    // + key (the registered-activity line has nothing appended)
    const char* removeFailure;    // + error
    const char* presenceFailure;  // + error
};

namespace {

using Family = PersistentManager::Family;

const Family kString{QVStringMO::tableName,
                     "Failed to fetch string ...: ", "Failed to remove String key: ",
                     "Failed to remove string key ...: ", "Failed to found string key ...: "};
const Family kDouble{QVDoubleMO::tableName,
                     "Failed to fetch double ...: ", "Failed to remove double key: ",
                     "Failed to remove double key ...: ", "Failed to found double key ...: "};
const Family kInt{QVIntMO::tableName, "Failed to fetch integer ...: ", "Failed to remove int key: ",
                  "Failed to remove int key ...: ", ""};
const Family kBool{QVBoolMO::tableName,
                   "Failed to fetch boolean ...: ", "Failed to remove boolean key: ",
                   "Failed to remove boolean key ...: ", "Failed to found boolean key ...: "};
const Family kDate{QVDateMO::tableName, "Failed to fetch date ...: ", "Failed to remove date key: ",
                   "Failed to remove date key ...: ", ""};
const Family kDictionary{QVDictionaryMO::tableName,
                         "Failed to fetch dictionary ...: ", "Failed to remove dictionary key: ",
                         "Failed to remove dictionary key ...: ", ""};
const Family kListString{QVListStringMO::tableName,
                         "Failed to fetch list string ...: ", "Failed to remove list string key: ",
                         "Failed to remove list string key ...: ", ""};
const Family kData{QVDataMO::tableName,
                   "Failed to fetch data string ...: ", "Failed to remove data key: ",
                   "Failed to remove data key ...: ", "Failed to found data key ...: "};
const Family kRegisteredActivity{
    QVRegisteredActivityMO::tableName,
    "Failed to fetch registered activity ...: ", "Failed to remove registeredActivity",
    "Failed to remove registered activity key ...: ", ""};

// Every row of the family that holds the key, pending changes of the context included.
std::optional<std::vector<std::shared_ptr<ManagedObject>>> lookup(ManagedObjectContext& context,
                                                                  const Family& family,
                                                                  const std::string& key,
                                                                  CoreDataError* error) {
    return context.fetch({family.entity, std::make_pair(std::string("key"), AttributeValue(key))},
                         error);
}

template <typename T>
std::optional<T> as(const std::optional<AttributeValue>& value) {
    if (value) {
        if (const T* typed = std::get_if<T>(&*value)) {
            return *typed;
        }
    }
    return std::nullopt;
}

}  // namespace

PersistentManager& PersistentManager::shared() {
    static platform::ProcessSlot<PersistentManager> slot;
    return *slot.get([] { return new PersistentManager; });
}

// --- The four operations, for any family
// -------------------------------------------------------------
namespace {

using Rows = std::vector<std::shared_ptr<ManagedObject>>;

// The common frame of every operation: under the stack's lock, get the stack (after one reload
// attempt) and the key's rows, then hand both to `onRows`. Without a stack the answer is
// `fallback` (after `noStack`); when the lookup fails, `failureText` and the error go to the error
// channel and the answer is `fallback`.
template <typename Result, typename OnRows>
Result withRows(const Family& family, const std::string& key, const char* failureText,
                Result fallback, OnRows onRows, const std::function<void()>& noStack = nullptr) {
    auto& controller = CoreDataController::shared();
    std::lock_guard<std::recursive_mutex> lock(controller.mutex());
    CoreDataController* stack = controller.getInstance();
    if (stack == nullptr) {
        if (noStack) {
            noStack();
        }
        return fallback;
    }
    ManagedObjectContext& context = stack->managedObjectContext();
    CoreDataError error;
    auto rows = lookup(context, family, key, &error);
    if (!rows) {
        Log::logErrors(failureText + error.description);
        return fallback;
    }
    return onRows(context, *rows);
}

}  // namespace

template <typename Entity>
void PersistentManager::store(const Family& family, const std::string& key, AttributeValue value) {
    // When the old rows cannot be looked up the new row could only sit beside them: the old value
    // stays (and the removal's failure line is logged).
    withRows(family, key, family.removeFailure, 0,
             [&](ManagedObjectContext& context, const Rows& rows) {
                 // Deleting the old rows and inserting the new one are saved together, in one
                 // transaction.
                 for (const auto& row : rows) {
                     context.deleteObject(row);
                 }
                 auto object = context.insertNewObject<Entity>(family.entity);
                 if (object) {
                     object->setValueForKey("key", key);
                     object->setValueForKey("value", std::move(value));
                 }
                 commitChanges(context);
                 return 0;
             });
}

std::optional<AttributeValue> PersistentManager::read(const Family& family,
                                                      const std::string& key) {
    return withRows(
        family, key, family.readFailure, std::optional<AttributeValue>(),
        [&](ManagedObjectContext&, const Rows& rows) {
            if (rows.empty()) {
                return std::optional<AttributeValue>();
            }
            AttributeValue value = rows.front()->valueForKey("value");
            if (std::holds_alternative<std::monostate>(value)) {
                // A value that cannot be read back (a damaged archive) is absent.
                Log::logErrors(family.readFailure + std::string("the stored value cannot be read"));
                return std::optional<AttributeValue>();
            }
            return std::optional<AttributeValue>(std::move(value));
        });
}

bool PersistentManager::contains(const Family& family, const std::string& key) {
    return withRows(family, key, family.presenceFailure, false,
                    [](ManagedObjectContext&, const Rows& rows) { return !rows.empty(); });
}

void PersistentManager::remove(const Family& family, const std::string& key) {
    withRows(
        family, key, family.removeFailure, 0,
        [&](ManagedObjectContext& context, const Rows& rows) {
            for (const auto& row : rows) {
                context.deleteObject(row);
            }
            commitChanges(context);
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
    ++transactionDepth_;
    changes();
    if (--transactionDepth_ > 0) {
        return;
    }
    if (CoreDataController* stack = controller.getInstance()) {
        ManagedObjectContext& context = stack->managedObjectContext();
        if (context.hasChanges()) {
            commitChanges(context);
        }
    }
}

void PersistentManager::commitChanges(ManagedObjectContext& m) {
    if (transactionDepth_ > 0) {
        return;  // saved by the transaction's end
    }
    // A store that cannot save fails every call until it recovers: one line per streak of
    // failures, not one per call.
    static bool failing = [] {
        platform::atEveryProcessReset([](platform::ResetDepth) { failing = false; });
        return false;
    }();
    CoreDataError error;
    if (m.save(&error)) {
        failing = false;
        return;
    }
    if (!failing) {
        Log::logErrors("Failure to save context: " + error.description);
    }
    failing = true;
}

// --- Stores
// ---------------------------------------------------------------------------------------------
void PersistentManager::storeString(const std::string& key, const std::string& value) {
    store<QVStringMO>(kString, key, value);
}
void PersistentManager::storeDouble(const std::string& key, double value) {
    store<QVDoubleMO>(kDouble, key, value);
}
void PersistentManager::storeInt(const std::string& key, std::int64_t value) {
    store<QVIntMO>(kInt, key, value);
}
void PersistentManager::storeBool(const std::string& key, bool value) {
    store<QVBoolMO>(kBool, key, value);
}
void PersistentManager::storeDate(const std::string& key, platform::TimePoint value) {
    store<QVDateMO>(kDate, key, value);
}
void PersistentManager::storeDictionary(const std::string& key, const nlohmann::json& value) {
    store<QVDictionaryMO>(kDictionary, key, value);
}
void PersistentManager::storeListString(const std::string& key,
                                        const std::vector<std::string>& value) {
    store<QVListStringMO>(kListString, key, nlohmann::json(value));
}
void PersistentManager::storeData(const std::string& key, const Bytes& value) {
    store<QVDataMO>(kData, key, value);
}
void PersistentManager::storeRegisteredActivity(const RegisteredActivity& value) {
    store<QVRegisteredActivityMO>(kRegisteredActivity, Costants::MOTION_TRIGGER_REGISTERED,
                                  nlohmann::json(value));
}

// --- Reads
// ------------------------------------------------------------------------------------------------
std::optional<std::string> PersistentManager::readString(const std::string& key) {
    return as<std::string>(read(kString, key));
}
double PersistentManager::readDouble(const std::string& key) {
    return as<double>(read(kDouble, key)).value_or(0.0);
}
std::int64_t PersistentManager::readInt(const std::string& key) {
    return as<std::int64_t>(read(kInt, key)).value_or(0);
}
bool PersistentManager::readBool(const std::string& key) {
    return as<bool>(read(kBool, key)).value_or(false);
}
std::optional<platform::TimePoint> PersistentManager::readDate(const std::string& key) {
    return as<platform::TimePoint>(read(kDate, key));
}
std::optional<nlohmann::json> PersistentManager::readDictionary(const std::string& key) {
    return as<nlohmann::json>(read(kDictionary, key));
}
std::optional<std::vector<std::string>> PersistentManager::readListString(const std::string& key) {
    auto json = as<nlohmann::json>(read(kListString, key));
    if (!json || !json->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (const auto& item : *json) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}
std::optional<PersistentManager::RegisteredActivity> PersistentManager::readRegisteredActivity() {
    auto json = as<nlohmann::json>(read(kRegisteredActivity, Costants::MOTION_TRIGGER_REGISTERED));
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    RegisteredActivity table;
    for (const auto& [activity, classes] : json->items()) {
        if (!classes.is_array()) {
            return std::nullopt;
        }
        auto& list = table[activity];
        for (const auto& name : classes) {
            if (!name.is_string()) {
                return std::nullopt;
            }
            list.push_back(name.get<std::string>());
        }
    }
    return table;
}
std::optional<PersistentManager::Bytes> PersistentManager::readData(const std::string& key) {
    return as<Bytes>(read(kData, key));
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
