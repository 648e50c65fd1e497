#include "screens/LocalizedText.h"

#include <optional>

#include "base/FrameworkBundle.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/bundle/Bundle.h"

namespace quorvel {
namespace {

const std::string FRAMEWORK_TABLE = "Localizable";
const std::string HOST_TABLE = "InfoPlist";

/// The host's text for a key its Info.plist holds as `raw`: the "InfoPlist" table's entry when
/// the table has one, else the Info.plist text itself. The entry is asked for as such, so a
/// missing one never shows the key (or the caller's default) in place of the host's own text.
std::string hostText(const std::string& key, const std::string& raw) {
    return platform::Bundle::main().findLocalizedString(key, HOST_TABLE).value_or(raw);
}

}  // namespace

std::string internalStringLocalized(const std::string& key, const std::string& defaultValue) {
    auto* bundle = FrameworkBundle::bundle();
    if (!bundle) {
        return defaultValue;
    }
    return bundle->localizedString(key, defaultValue, FRAMEWORK_TABLE);
}

std::string externalStringLocalized(const std::string& key, const std::string& defaultValue) {
    const auto raw = ReaderWriterPlist::readString(key);
    if (!raw) {
        return internalStringLocalized(key, defaultValue);
    }
    return hostText(key, *raw);
}

std::string externalStringLocalizedWithPrefix(const std::string& key, const std::string& prefix,
                                              const std::string& defaultValue) {
    const auto raw = ReaderWriterPlist::readString(key);
    if (!raw) {
        return internalStringLocalized(key + prefix, defaultValue);
    }
    return hostText(key, *raw);
}

}  // namespace quorvel
