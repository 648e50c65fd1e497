/*
 * Edits and reads the store's motion-type registration table. registerMotionType and deRegister
 * each copy the stored table, change the lists of the given types, log each step and write the
 * whole table back once. getCurrentActivityRegistrations turns the table around into class name →
 * types, and description and quotedList render the table for log lines.
 */
#include "motion/TriggeringActivity.h"

#include <algorithm>
#include "diagnostics/Log.h"

#include "motion/QVActivityDelegate.h"

namespace quorvel {

namespace {

// Renders names as a quoted list: {"Host.A", "Host.B"} gives ["Host.A", "Host.B"], and an empty
// vector gives [].
std::string quotedList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") + items[i] + "\"";
    }
    return text + "]";
}

}  // namespace

std::string TriggeringActivity::description(const PersistentManager::RegisteredActivity& table) {
    std::string text = "[";
    for (const auto& [key, names] : table) {
        // text holds only "[" until the first entry is appended, so size() > 1 marks every later
        // entry for a ", " separator; a table {"running": []} renders as ["running": []].
        text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + quotedList(names);
    }
    return text + "]";
}

std::string TriggeringActivity::getRepresentation(QVMotionType motionType) {
    return motionType.getDescription();
}

QVMotionType TriggeringActivity::getRepresentation(
    const std::optional<std::string>& motionRepresentation) {
    // The scan returns the first type in allValues whose description matches exactly; an absent
    // string and a string matching no description both end in unknown.
    if (motionRepresentation) {
        for (QVMotionType type : QVMotionType::allValues()) {
            if (getRepresentation(type) == *motionRepresentation) {
                return type;
            }
        }
    }
    return QVMotionType::unknown;
}

void TriggeringActivity::registerMotionType(const platform::ClassRef& delegate,
                                            const std::vector<QVMotionType>& motionTypes) {
    auto& store = PersistentManager::shared();
    // With nothing stored yet the edit starts from an empty table, so even an empty motionTypes
    // list writes a table.
    auto table = store.readRegisteredActivity().value_or(PersistentManager::RegisteredActivity{});
    for (QVMotionType type : motionTypes) {
        const std::string key = getRepresentation(type);
        const std::string name = classUtility.getStringClassName(delegate);
        auto cls = classUtility.getClassByName(name);
        // This check only logs; the name is added below whichever way it goes.
        if (!cls || !cls->conformsTo<QVActivityDelegate>()) {
            Log::logDebugMode("Error during the registration of the class " + name + ", found nil");
        }
        const std::string subject =
            "class '" + name + "' for motion of type '" + type.getDescription() + "'";
        Log::logBehaviour("registering " + subject);
        Log::logDebugMode("Registering " + subject);
        auto& names = table[key];
        // Registering the same class twice for a type leaves one entry at its first position;
        // operator[] above creates the key on first use.
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    store.storeRegisteredActivity(table);
}

void TriggeringActivity::deRegister(const platform::ClassRef& delegate,
                                    const std::vector<QVMotionType>& motionTypes) {
    auto& store = PersistentManager::shared();
    auto table = store.readRegisteredActivity();
    std::vector<std::string> descriptions;
    for (QVMotionType type : motionTypes) {
        descriptions.push_back(type.getDescription());
    }
    Log::logBehaviour("DEREGISTER, class: " + classUtility.getStringClassName(delegate) +
                      ", activitues: " + quotedList(descriptions));
    Log::logBehaviour("current registrations: " +
                      (table ? description(*table) : std::string("nil")));
    // The log lines above are written first, so a call with no stored table is still recorded.
    if (!table) {
        return;
    }
    for (QVMotionType type : motionTypes) {
        const std::string key = getRepresentation(type);
        const std::string name = classUtility.getStringClassName(delegate);
        const std::string subject =
            "class '" + name + "' for motion of type '" + type.getDescription() + "'";
        Log::logBehaviour("deregistering " + subject);
        Log::logDebugMode("Deregistering " + subject);
        auto found = table->find(key);
        if (found == table->end()) {
            continue;
        }
        auto& names = found->second;
        // Walking from the end lets erase remove every copy of the name without skipping the
        // element that slides into the erased slot; the key stays even when its list empties.
        for (std::size_t i = names.size(); i-- > 0;) {
            if (names[i] == name) {
                names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    store.storeRegisteredActivity(*table);
    // Read back after the write so the AFTER line shows what the store now holds, not the local
    // copy.
    auto after = store.readRegisteredActivity();
    Log::logBehaviour("AFTER: " + (after ? description(*after) : std::string("nil")));
}

std::optional<std::map<std::string, std::vector<QVMotionType>>>
TriggeringActivity::getCurrentActivityRegistrations() {
    auto table = PersistentManager::shared().readRegisteredActivity();
    if (!table) {
        return std::nullopt;
    }
    std::map<std::string, std::vector<QVMotionType>> result;
    // Each name collects the type of every key whose list holds it, and a key matching no
    // description comes back as unknown. For {"walking": ["Host.A"], "running": ["Host.A",
    // "Host.B"]}, Host.A gets both types and Host.B only running.
    for (const auto& [key, names] : *table) {
        for (const auto& name : names) {
            result[name].push_back(getRepresentation(std::optional<std::string>(key)));
        }
    }
    return result;
}

}  // namespace quorvel
