#pragma once
// The lookup of user-visible texts that a host application may override: the location-permission
// popups and the consent screen take their texts from here. Three sources, in this order:
// 1. the host's Info.plist (a key counts only when its value is a text), localised through the
//    host's "InfoPlist" strings table when that table has an entry for the key;
// 2. the framework's own "Localizable" strings table, in the device's preferred language;
// 3. the caller's default text.
// Nothing is cached: every call reads the host's Info.plist and finds the framework's bundle anew.
#include <string>

namespace quorvel {

/// The framework's text for `key`, else `defaultValue`, else (an empty default) the key itself.
/// Without a framework bundle `defaultValue` unchanged.
std::string internalStringLocalized(const std::string& key, const std::string& defaultValue);

/// The host's text for `key` (its "InfoPlist" translation when there is one, else the Info.plist
/// text itself); without one, internalStringLocalized(key, defaultValue).
std::string externalStringLocalized(const std::string& key, const std::string& defaultValue);

/// Like externalStringLocalized, but the framework's table is asked under `key` + `prefix` (the
/// style suffix, appended after the key); the host's keys never carry it.
std::string externalStringLocalizedWithPrefix(const std::string& key, const std::string& prefix,
                                              const std::string& defaultValue);

}  // namespace quorvel
