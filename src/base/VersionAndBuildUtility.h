#pragma once
// The framework's own version text and build number, from the framework bundle's Info.plist.
#include <cstdint>
#include <string>

namespace quorvel {

class VersionAndBuildUtility {
public:
    VersionAndBuildUtility() = delete;

    /// "CFBundleShortVersionString" of the framework bundle when it is text, else "0".
    static std::string getFrameworkVersion();
    /// "CFBundleVersion" of the framework bundle read as a whole decimal integer (an optional
    /// sign, then digits only), else 0.
    static std::int64_t getFrameworkBuild();
};

}  // namespace quorvel
