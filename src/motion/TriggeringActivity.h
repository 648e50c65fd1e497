#pragma once
// The host's activity-change registrations: per motion type, the names of the host classes that
// want to hear of a change to that type. One table in the store's registered-activity family,
// under "MotionTriggerRegistered": key the type's description ("still", "walking", "running",
// "cycling", "automotive", "unknown"), value the class names in registration order, each once. A
// list emptied by deregistration keeps its key. Classes are kept by name and resolve only through
// the in-process class registry, so the registrations are the same in every launch.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ClassRegistrationsUtility.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Object.h"
#include "positions/QVMotionType.h"
#include "storage/PersistentManager.h"

namespace quorvel {

class TriggeringActivity : public platform::Object {
public:
    TriggeringActivity() = default;

    /// Adds the class to the list of each type (each name once) and stores the table. A class
    /// that is not registered with the runtime, or is no QVActivityDelegate, is registered all the
    /// same after a line on the debug channel.
    void registerMotionType(const platform::ClassRef& delegate,
                            const std::vector<QVMotionType>& motionTypes);
    /// Removes the class from the list of each type and stores the table; nothing is stored when
    /// no table exists.
    void deRegister(const platform::ClassRef& delegate,
                    const std::vector<QVMotionType>& motionTypes);
    /// For each class name, the types it is registered for; nothing when no table is stored.
    static std::optional<std::map<std::string, std::vector<QVMotionType>>>
    getCurrentActivityRegistrations();
    /// The table key of a type: its description.
    static std::string getRepresentation(QVMotionType motionType);
    /// The type whose key is `motionRepresentation` (exact match); unknown for anything else.
    static QVMotionType getRepresentation(const std::optional<std::string>& motionRepresentation);
    /// The table as text for log lines: ["walking": ["Host.A"], ...].
    static std::string description(const PersistentManager::RegisteredActivity& table);

    ClassRegistrationsUtility classUtility;
};

}  // namespace quorvel
