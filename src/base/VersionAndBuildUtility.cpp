/*
 * Reads the framework bundle's short version text and its build number. Each falls back to "0" or
 * 0 when the bundle or the value is missing, and the build also falls back to 0 when it is not a
 * whole decimal number.
 */
#include "base/VersionAndBuildUtility.h"

#include <charconv>

#include "base/FrameworkBundle.h"

namespace quorvel {

std::string VersionAndBuildUtility::getFrameworkVersion() {
    platform::Bundle* bundle = FrameworkBundle::bundle();
    auto version = bundle != nullptr ? bundle->shortVersion() : std::nullopt;
    return version.value_or("0");
}

std::int64_t VersionAndBuildUtility::getFrameworkBuild() {
    platform::Bundle* bundle = FrameworkBundle::bundle();
    auto build = bundle != nullptr ? bundle->buildVersion() : std::nullopt;
    if (!build || build->empty()) {
        return 0;
    }
    std::string_view text = *build;
    // The plus is dropped, but "+-5" is refused so that a sign is never doubled; "+42" gives 42.
    if (text.front() == '+') {
        text.remove_prefix(1);  // from_chars takes a minus sign only
        if (!text.empty() && text.front() == '-') {
            return 0;
        }
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12a" and a value beyond the int64 range both give 0.
    if (error != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

}  // namespace quorvel
