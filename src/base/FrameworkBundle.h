#pragma once
// The framework's own bundle, found by the framework's bundle identifier. The identifier is a
// setting: its default is the identifier in the framework's resources/Info.plist.
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"

namespace quorvel {

class FrameworkBundle {
public:
    FrameworkBundle() = delete;

    static inline const std::string DEFAULT_IDENTIFIER = "com.quorvel.framework";

    static std::string identifier();
    static void setIdentifier(const std::string& identifier);
    /// The loaded bundle with that identifier, or null when there is none.
    static platform::Bundle* bundle();
    /// What keeps the framework from its resources, naming it: no bundle carries the identifier,
    /// or the bundle lacks files the library's built-in resources hold. Nothing when all is there.
    static std::optional<std::string> resourcesProblem();
};

}  // namespace quorvel
