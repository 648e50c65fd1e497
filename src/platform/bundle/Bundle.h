#pragma once
// Bundles: the host application's main bundle (its Info.plist and localised InfoPlist.strings) and
// the framework's own bundle (resources/: Localizable.strings, images, layout files, version
// keys). Info.plist is read again whenever the file changed since it was last read (a status
// look-up on every call), keeping the kinds of its values.
//
// The framework's resources are built into the library: the framework bundle reads them from
// there, wherever the library was built or installed, unless a folder is set for it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock/Clock.h"

namespace quorvel::platform {

/// A property-list value with its kind: string, Boolean, integer, real, array, dictionary, date
/// or data. A Boolean is never an integer and "YES" text is never a Boolean.
class PlistValue {
public:
    enum class Kind { String, Boolean, Integer, Real, Array, Dictionary, Date, Data };
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue>;
    using Data = std::vector<std::uint8_t>;

    PlistValue() : value_(std::string()) {}
    PlistValue(std::string s) : value_(std::move(s)) {}
    PlistValue(const char* s) : value_(std::string(s)) {}
    PlistValue(bool b) : value_(b) {}
    PlistValue(std::int64_t i) : value_(i) {}
    PlistValue(int i) : value_(static_cast<std::int64_t>(i)) {}
    PlistValue(double d) : value_(d) {}
    PlistValue(Array a) : value_(std::move(a)) {}
    PlistValue(Dictionary d) : value_(std::move(d)) {}
    PlistValue(TimePoint t) : value_(t) {}
    PlistValue(Data d) : value_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isString() const { return kind() == Kind::String; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isData() const { return kind() == Kind::Data; }

    // Typed access; each answers nothing for a value of another kind.
    std::optional<std::string> asString() const;
    std::optional<bool> asBoolean() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    /// An integer or a real as a double.
    std::optional<double> asNumber() const;
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
    std::optional<TimePoint> asDate() const;
    const Data* asData() const { return std::get_if<Data>(&value_); }

    bool operator==(const PlistValue& other) const { return value_ == other.value_; }

private:
    std::variant<std::string, bool, std::int64_t, double, Array, Dictionary, TimePoint, Data>
        value_;
};

/// Parses a property list in XML or binary form (a UTF-8 byte-order mark is tolerated). Answers
/// nothing, with `error` set, when the bytes do not parse.
std::optional<PlistValue> parsePropertyList(const std::string& bytes, std::string* error = nullptr);
/// Writes a property list in XML form (tests and tools write host Info.plists with it).
std::string writePropertyListXml(const PlistValue& value);
/// Writes a property list in binary form.
std::string writePropertyListBinary(const PlistValue& value);

/// A parsed .strings table. `error` is set (and the table empty) when the file does not parse.
struct StringsTable {
    std::map<std::string, std::string> entries;
    std::optional<std::string> error;
};
/// Parses a .strings file (UTF-8 or UTF-16 with a byte-order mark; comments and escapes).
StringsTable parseStringsFile(const std::string& bytes);

class Bundle {
public:
    /// The host application's bundle.
    static Bundle& main();
    /// The framework's own bundle: the resources built into the library until a folder is set.
    static Bundle& framework();

    /// Reads the bundle from this folder (holding Info.plist and the <language>.lproj folders)
    /// from now on.
    void setPath(const std::string& folder);
    /// The folder; empty while the bundle reads the resources built into the library.
    const std::string& path() const { return path_; }
    /// Reads the framework's resources built into the library from now on (the framework
    /// bundle's default).
    void useBuiltInResources();
    bool usesBuiltInResources() const { return builtIn_; }
    /// The files of the framework's built-in resources ("en.lproj/Localizable.strings") that
    /// this bundle lacks; none while it reads the built-in ones.
    std::vector<std::string> missingBuiltInResources() const;
    /// Where the file `relative` of the bundle is, as log lines name it: its path in the folder,
    /// or "the built-in <relative>".
    std::string locationOf(const std::string& relative) const;

    /// Info.plist as the file holds it now (read and parsed again when it changed since the last
    /// call). Nothing when missing or unparsable (logged once per path).
    std::optional<PlistValue::Dictionary> infoDictionary() const;
    std::optional<PlistValue> objectForInfoDictionaryKey(const std::string& key) const;
    /// Why Info.plist gives no dictionary now, as the log line says it ("cannot be read: " and
    /// the system's reason, "does not parse: " and what is wrong); nothing when it gives one or
    /// is missing.
    std::optional<std::string> infoProblem() const;

    std::optional<std::string> bundleIdentifier() const;  // "CFBundleIdentifier"
    std::optional<std::string> executableName() const;    // "CFBundleExecutable"
    std::optional<std::string> shortVersion() const;      // "CFBundleShortVersionString"
    std::optional<std::string> buildVersion() const;      // "CFBundleVersion"

    /// Looks `key` up in <language>.lproj/<table>.strings for the preferred languages, then in
    /// Base.lproj and the bundle folder itself; answers `defaultValue` (or the key when the default
    /// is empty) when no table has it.
    std::string localizedString(const std::string& key, const std::string& defaultValue,
                                const std::string& table) const;
    /// Like localizedString, but nothing when no table has the key.
    std::optional<std::string> findLocalizedString(const std::string& key,
                                                   const std::string& table) const;

    /// Full path of a resource "name.ext" in the bundle folder or, failing that, in the folders of
    /// the preferred languages and Base.lproj; nothing when absent, and nothing for a built-in
    /// resource, which has no path (read it with contentsOfResource).
    std::optional<std::string> pathForResource(const std::string& name,
                                               const std::string& ext) const;
    /// Full path of a resource "name.ext" in <localization>.lproj only, or nothing when absent
    /// or built in.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& ext,
                                               const std::string& localization) const;
    /// The bytes of the resource "name.ext", found as pathForResource finds it, built in or in
    /// the folder; nothing when absent or unreadable.
    std::optional<std::string> contentsOfResource(const std::string& name,
                                                  const std::string& ext) const;
    /// The bytes of the resource "name.ext" of <localization>.lproj only.
    std::optional<std::string> contentsOfResource(const std::string& name, const std::string& ext,
                                                  const std::string& localization) const;

    /// The bundle (main or framework) whose Info.plist carries `identifier` as its
    /// "CFBundleIdentifier"; null when neither does.
    static Bundle* withIdentifier(const std::string& identifier);

    /// Preferred languages of the device, most preferred first (default {"en"}).
    static void setPreferredLanguages(std::vector<std::string> languages);
    static std::vector<std::string> preferredLanguages();

private:
    explicit Bundle(std::string path, bool builtIn = false);
    /// The parsed Info.plist of the file as it is now; null when missing or unparsable.
    std::shared_ptr<const PlistValue::Dictionary> currentInfo() const;
    /// The file at `relative` inside the bundle, built in or in the folder.
    std::optional<std::string> readFile(const std::string& relative) const;
    bool hasFile(const std::string& relative) const;
    /// The first of the resource's places inside the bundle that holds it.
    std::optional<std::string> findResource(const std::string& name, const std::string& ext) const;

    std::string path_;
    bool builtIn_ = false;
    struct InfoCache;
    mutable std::shared_ptr<InfoCache> info_;
};

}  // namespace quorvel::platform
