#pragma once
// Converts between a host class and the runtime name under which it was registered
// (QV_REGISTER_CLASS). Names resolve only through the in-process class registry.
#include <optional>
#include <string>

#include "platform/runtime/ClassRegistry.h"

namespace quorvel {

class ClassRegistrationsUtility {
public:
    /// The class's runtime name ("Module.Class").
    std::string getStringClassName(const platform::ClassRef& cls) const;
    /// The class registered under `name`, or nothing.
    std::optional<platform::ClassRef> getClassByName(const std::string& name) const;
};

}  // namespace quorvel
