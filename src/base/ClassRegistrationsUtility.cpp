/*
 * Forwards both lookups unchanged to the platform class registry, so the results are exactly those
 * of platform::stringFromClass and platform::classFromString.
 */
#include "base/ClassRegistrationsUtility.h"

namespace quorvel {

std::string ClassRegistrationsUtility::getStringClassName(const platform::ClassRef& cls) const {
    return platform::stringFromClass(cls);
}

std::optional<platform::ClassRef> ClassRegistrationsUtility::getClassByName(
    const std::string& name) const {
    return platform::classFromString(name);
}

}  // namespace quorvel
