#pragma once
// The host's activity-change registrations: per motion type, the names of the host classes that
// want to hear of a change to that type, kept in the store's registered-activity table under
// "MotionTriggerRegistered" (key: the type's description).
//
// stand-in until the owning subsystem lands: the table is kept as described, with fewer log
// lines.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "facade/ClassRegistrationsUtility.h"
#include "motion/QVMotionType.h"
#include "platform/runtime/ClassRegistry.h"

namespace quorvel {

class TriggeringActivity {
public:
    TriggeringActivity() = default;

    /// Adds the class to the list of each type (each name once) and stores the table.
    void registerMotionType(const platform::ClassRef& delegate,
                            const std::vector<QVMotionType>& motionTypes);
    /// Removes the class from the list of each type and stores the table.
    void deRegister(const platform::ClassRef& delegate,
                    const std::vector<QVMotionType>& motionTypes);
    /// For each class name, the types it is registered for; nothing when no table is stored.
    static std::optional<std::map<std::string, std::vector<QVMotionType>>>
    getCurrentActivityRegistrations();

private:
    ClassRegistrationsUtility classUtility;
};

}  // namespace quorvel
