// stand-in until the owning subsystem lands
#include "motion/TriggeringActivity.h"

#include <algorithm>

#include "diagnostics/Log.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

QVMotionType typeOfKey(const std::string& key) {
    for (auto type : QVMotionType::allValues()) {
        if (type.getDescription() == key) {
            return type;
        }
    }
    return QVMotionType::unknown;
}

}  // namespace

void TriggeringActivity::registerMotionType(const platform::ClassRef& delegate,
                                            const std::vector<QVMotionType>& motionTypes) {
    auto& store = PersistentManager::shared();
    auto table = store.readRegisteredActivity().value_or(PersistentManager::RegisteredActivity{});
    const std::string name = classUtility.getStringClassName(delegate);
    for (auto type : motionTypes) {
        Log::logBehaviour("registering class '" + name + "' for motion of type '" +
                          type.getDescription() + "'");
        auto& list = table[type.getDescription()];
        if (std::find(list.begin(), list.end(), name) == list.end()) {
            list.push_back(name);
        }
    }
    store.storeRegisteredActivity(table);
}

void TriggeringActivity::deRegister(const platform::ClassRef& delegate,
                                    const std::vector<QVMotionType>& motionTypes) {
    auto& store = PersistentManager::shared();
    auto table = store.readRegisteredActivity();
    if (!table) {
        return;
    }
    const std::string name = classUtility.getStringClassName(delegate);
    for (auto type : motionTypes) {
        Log::logBehaviour("deregistering class '" + name + "' for motion of type '" +
                          type.getDescription() + "'");
        auto found = table->find(type.getDescription());
        if (found != table->end()) {
            auto& list = found->second;
            list.erase(std::remove(list.begin(), list.end(), name), list.end());
        }
    }
    store.storeRegisteredActivity(*table);
}

std::optional<std::map<std::string, std::vector<QVMotionType>>>
TriggeringActivity::getCurrentActivityRegistrations() {
    auto table = PersistentManager::shared().readRegisteredActivity();
    if (!table) {
        return std::nullopt;
    }
    std::map<std::string, std::vector<QVMotionType>> result;
    for (const auto& [key, names] : *table) {
        for (const auto& name : names) {
            result[name].push_back(typeOfKey(key));
        }
    }
    return result;
}

}  // namespace quorvel
