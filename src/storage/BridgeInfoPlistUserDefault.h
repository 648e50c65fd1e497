#pragma once
// Seeded settings: a setting whose first value comes from the host's Info.plist key of the same
// name (or, for two operations, from the caller's default alone) and is then kept in the store,
// where host calls change it. While neither the store nor the Info.plist holds a value, reads
// answer the caller's default without storing it, so a later Info.plist still reaches them.
#include <string>

namespace quorvel {

class BridgeInfoPlistUserDefault {
public:
    BridgeInfoPlistUserDefault() = delete;

    static bool getBool(const std::string& key, bool defaultValue);
    static void setBool(const std::string& key, bool value);
    static double getDouble(const std::string& key, double defaultValue);
    static void setDouble(const std::string& key, double value);
    /// The stored value, or `defaultValue` stored now. The Info.plist is not read.
    static bool getBoolOnlyFromUserDefaultAndSetDefaultValue(const std::string& key,
                                                             bool defaultValue);
    static std::string getStringOnlyFromUserDefaultAndSetDefaultValue(
        const std::string& key, const std::string& defaultValue);
};

}  // namespace quorvel
