/*
 * Keeps host listener classes as a stored list of runtime names and turns each delivered position
 * into calls on fresh instances of them. Each operation reads the list from the store and, when it
 * changes the list, writes the whole list back, so no copy is held in memory between calls. Names
 * are turned into classes only when they are used. A name that no longer resolves is simply
 * skipped each time.
 */
#include "facade/LocalForwardManager.h"

#include <algorithm>

#include "diagnostics/Log.h"
#include "facade/QVTrackingListener.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

namespace quorvel {

LocalForwardManager& LocalForwardManager::shared() {
    static platform::ProcessSlot<LocalForwardManager> slot;
    return *slot.get([] { return new LocalForwardManager; });
}

std::vector<std::string> LocalForwardManager::readList() const {
    // A missing entry reads as an empty list, so the first registration starts from nothing.
    return PersistentManager::shared()
        .readListString(registrationsKey)
        .value_or(std::vector<std::string>{});
}

void LocalForwardManager::registerClass(const platform::ClassRef& type) {
    const std::string name = classUtility.getStringClassName(type);
    Log::logBehaviour("asked to register class: " + name + " for local notification");
    auto list = readList();
    // Registering the same class twice leaves the list unchanged: for example, [A, B] plus A stays
    // [A, B].
    if (std::find(list.begin(), list.end(), name) != list.end()) {
        Log::logBehaviour("class already registered");
        return;
    }
    list.push_back(name);
    PersistentManager::shared().storeListString(registrationsKey, list);
}

bool LocalForwardManager::deregisterClass(const platform::ClassRef& type) {
    const std::string name = classUtility.getStringClassName(type);
    Log::logBehaviour("asked to DEregister class: " + name + " for local notification");
    auto list = readList();
    auto found = std::find(list.begin(), list.end(), name);
    if (found == list.end()) {
        Log::logBehaviour("class not found");
        return false;
    }
    list.erase(found);
    Log::logBehaviour("class removed");
    PersistentManager::shared().storeListString(registrationsKey, list);
    return true;
}

void LocalForwardManager::forwardReceivedLocation(const PositionModel& location) {
    // An absent entry ends delivery at once; a stored empty list, as left by
    // removeAllRegisteredClasses, loops zero times.
    auto list = PersistentManager::shared().readListString(registrationsKey);
    if (!list) {
        return;
    }
    for (const auto& name : *list) {
        auto cls = classUtility.getClassByName(name);
        if (!cls) {
            continue;
        }
        auto listener = cls->instantiateAs<QVTrackingListener>();
        if (!listener) {
            continue;
        }
        Log::logDebugMode("delivering new location to class: " + name);
        // Each listener gets its own QVLocation, built from the position once per class.
        const QVLocation value = location.getQVLocation();
        platform::handOver(platform::HandOff::PositionListener,
                           [&] { listener->onNewLocationUpdate(value); });
    }
}

void LocalForwardManager::removeAllRegisteredClasses() {
    PersistentManager::shared().storeListString(registrationsKey, {});
}

std::optional<std::vector<platform::ClassRef>> LocalForwardManager::getAllClasses() {
    std::vector<platform::ClassRef> classes;
    for (const auto& name : readList()) {
        auto cls = classUtility.getClassByName(name);
        if (cls && cls->conformsTo<QVTrackingListener>()) {
            classes.push_back(*cls);
        }
    }
    // Both an empty list and a list of names that no longer resolve give nullopt, never an empty
    // vector.
    if (classes.empty()) {
        return std::nullopt;
    }
    return classes;
}

}  // namespace quorvel
