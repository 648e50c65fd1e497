/*
 * Holds the framework's bundle identifier as a process-wide, mutex-guarded setting, finds the
 * bundle by it, and words why the framework's resources cannot be reached. The identifier starts
 * at DEFAULT_IDENTIFIER and returns to it on a full process reset. bundle() and resourcesProblem()
 * read the identifier afresh on each call.
 */
#include "base/FrameworkBundle.h"

#include <mutex>

#include "platform/runtime/ProcessState.h"

namespace quorvel {
namespace {
struct IdentifierSetting {
    std::mutex mutex;
    std::string value = FrameworkBundle::DEFAULT_IDENTIFIER;
};
IdentifierSetting& setting() {
    static IdentifierSetting* s = [] {
        auto* made = new IdentifierSetting;
        platform::atEveryProcessReset([made](platform::ResetDepth depth) {
            if (depth == platform::ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->value = FrameworkBundle::DEFAULT_IDENTIFIER;
            }
        });
        return made;
    }();
    return *s;
}
}  // namespace

std::string FrameworkBundle::identifier() {
    std::lock_guard<std::mutex> lock(setting().mutex);
    // Returns a copy made while the lock is held, so a concurrent setIdentifier is seen whole or
    // not at all.
    return setting().value;
}

void FrameworkBundle::setIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(setting().mutex);
    setting().value = identifier;
}

platform::Bundle* FrameworkBundle::bundle() {
    return platform::Bundle::withIdentifier(identifier());
}

std::optional<std::string> FrameworkBundle::resourcesProblem() {
    const std::string id = identifier();
    platform::Bundle* found = bundle();
    // A null bundle means no loaded bundle has the identifier. The message then says where the
    // framework bundle itself reads its resources from.
    if (found == nullptr) {
        const auto& framework = platform::Bundle::framework();
        return "the framework's resources are missing: no bundle has the identifier \"" + id +
               "\" (the framework bundle reads " +
               (framework.usesBuiltInResources() ? std::string("its built-in resources")
                                                 : framework.path()) +
               ")";
    }
    const auto missing = found->missingBuiltInResources();
    if (missing.empty()) {
        return std::nullopt;
    }
    std::string names;
    // Joins the names with ", ": the names "a.json" and "b.png" give "a.json, b.png".
    for (const auto& name : missing) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return "the framework's resources at " + found->path() + " are missing " + names;
}

}  // namespace quorvel
