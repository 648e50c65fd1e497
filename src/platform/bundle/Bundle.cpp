/*
 * Locates and reads bundle files either from a folder on disk or from the resources compiled into
 * the library. main() starts at the working directory, framework() at the built-ins, and setPath
 * or useBuiltInResources switches a bundle between them. Info.plist is parsed into a per-bundle
 * cache that is re-checked with stat on every read, so a changed file is parsed again and an
 * unchanged one is not. Localised strings and resources are searched through folders derived from
 * the process-wide preferred languages. The languages, the set of problems already logged and the
 * lazy creation of each cache share one mutex, and platform-reset hooks restore the defaults.
 */
#include "platform/bundle/Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/bundle/BuiltInResources.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {

struct BundleState {
    std::mutex mutex;
    std::vector<std::string> languages{"en"};
    std::set<std::string> reported;  // problems already logged, one entry per path and kind
};

BundleState& bundleState() {
    // Created once and never deleted; only an Everything reset restores "en" and forgets logged
    // problems.
    static BundleState* s = [] {
        auto* made = new BundleState;
        atPlatformReset(PlatformService::Bundle, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->languages = {"en"};
                made->reported.clear();
            }
        });
        return made;
    }();
    return *s;
}

// Logs `message` the first time a problem of this `kind` is seen for `path`.
void reportOnce(const std::string& path, const std::string& kind, const std::string& message) {
    auto& s = bundleState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The key joins kind and path, so one path can be reported once per kind; the message is
        // logged after the lock is released.
        if (!s.reported.insert(kind + "\n" + path).second) {
            return;
        }
    }
    Console::log(message);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // ("", "a.txt") gives "a.txt"; ("res/", "a.txt") and ("res", "a.txt") both give "res/a.txt".
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string resourceFileName(const std::string& name, const std::string& ext) {
    std::string e = ext;
    // One leading dot is dropped: ("icon", ".png") and ("icon", "png") both give "icon.png", and
    // an empty extension gives plain "icon".
    if (!e.empty() && e.front() == '.') {
        e.erase(0, 1);
    }
    return e.empty() ? name : name + "." + e;
}

// The localisation folders to look in, most preferred first, then Base.lproj and the bundle folder
// itself (the empty name). "pt-BR" is looked for as "pt-BR", "pt_BR" and then "pt".
std::vector<std::string> localizationFolders() {
    std::vector<std::string> folders;
    auto add = [&](const std::string& name) {
        if (std::find(folders.begin(), folders.end(), name) == folders.end()) {
            folders.push_back(name);
        }
    };
    for (const auto& language : Bundle::preferredLanguages()) {
        if (language.empty()) {
            continue;
        }
        std::string underscored = language;
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        add(language + ".lproj");
        add(underscored + ".lproj");
        // For {"zh-Hant-TW", "en"} this yields zh-Hant-TW.lproj, zh_Hant_TW.lproj, zh.lproj,
        // en.lproj, then Base.lproj and the root; the three forms of "en" coincide and add keeps
        // one.
        add(language.substr(0, language.find_first_of("-_")) + ".lproj");
    }
    add("Base.lproj");
    add("");
    return folders;
}

const BuiltInResource* builtInResource(const std::string& relative) {
    for (const auto& resource : builtInResources()) {
        if (relative == resource.path) {
            return &resource;
        }
    }
    return nullptr;
}

}  // namespace

Bundle::Bundle(std::string path, bool builtIn) : path_(std::move(path)), builtIn_(builtIn) {}

Bundle& Bundle::main() {
    static Bundle* bundle = [] {
        std::error_code ec;
        // The working directory is read once, on first use, falling back to "." if it cannot be
        // read; the reset hook returns to that same folder rather than reading it again.
        auto cwd = std::filesystem::current_path(ec);
        const std::string folder = ec ? std::string(".") : cwd.string();
        auto* made = new Bundle(folder);
        atPlatformReset(PlatformService::Bundle, [made, folder](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                made->path_ = folder;
                made->builtIn_ = false;
            }
        });
        return made;
    }();
    return *bundle;
}

Bundle& Bundle::framework() {
    static Bundle* bundle = [] {
        auto* made = new Bundle(std::string(), true);
        atPlatformReset(PlatformService::Bundle, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                made->useBuiltInResources();
            }
        });
        return made;
    }();
    return *bundle;
}

Bundle* Bundle::withIdentifier(const std::string& identifier) {
    if (identifier.empty()) {
        return nullptr;
    }
    // The framework is checked before main, and each check reads Info.plist through currentInfo;
    // an empty identifier returns before any read.
    for (Bundle* candidate : {&framework(), &main()}) {
        if (candidate->bundleIdentifier() == identifier) {
            return candidate;
        }
    }
    return nullptr;
}

void Bundle::setPath(const std::string& folder) {
    path_ = folder;
    builtIn_ = false;
}

void Bundle::useBuiltInResources() {
    path_.clear();
    builtIn_ = true;
}

std::vector<std::string> Bundle::missingBuiltInResources() const {
    std::vector<std::string> missing;
    for (const auto& resource : builtInResources()) {
        // Each built-in path is checked against the bundle's current source, so for a folder this
        // lists what the folder lacks, and for the built-ins it is always empty.
        if (!hasFile(resource.path)) {
            missing.emplace_back(resource.path);
        }
    }
    return missing;
}

std::optional<std::string> Bundle::readFile(const std::string& relative) const {
    if (builtIn_) {
        const BuiltInResource* resource = builtInResource(relative);
        if (resource == nullptr) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(resource->bytes), resource->size);
    }
    return Files::readWhole(joinPath(path_, relative));
}

bool Bundle::hasFile(const std::string& relative) const {
    if (builtIn_) {
        return builtInResource(relative) != nullptr;
    }
    return Files::exists(joinPath(path_, relative));
}

std::string Bundle::locationOf(const std::string& relative) const {
    // Only for messages: the built-in form is not a filesystem path.
    return builtIn_ ? "the built-in " + relative : joinPath(path_, relative);
}

// The Info.plist last read: the file it came from (path, device, inode, size and change time) and
// what it held.
struct Bundle::InfoCache {
    std::mutex mutex;
    std::string file;
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};
    std::shared_ptr<const PlistValue::Dictionary> dictionary;
    // Why the file gives no dictionary, as infoProblem() says it; empty when it does or is missing.
    std::string problem;
};

std::shared_ptr<const PlistValue::Dictionary> Bundle::currentInfo() const {
    {
        std::lock_guard<std::mutex> lock(bundleState().mutex);
        // info_ is created under the shared mutex so two first calls cannot build two caches; the
        // cache's own mutex then serialises the check, read and parse.
        if (!info_) {
            info_ = std::make_shared<InfoCache>();
        }
    }
    InfoCache& cache = *info_;
    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::string file = locationOf("Info.plist");
    // The built-in resources never change; a file in a folder is checked for a change.
    struct stat st {};
    // For a folder, stat tells whether the file exists and fills st for the change check; for
    // built-ins st stays zero and the comparison below is skipped.
    const bool present = builtIn_ ? hasFile("Info.plist") : ::stat(file.c_str(), &st) == 0;
    // A hit needs the same location and, for a folder, the same device, inode, size and
    // modification time. A cached parse failure is also a hit: it returns null again without
    // re-parsing or re-logging until the file changes.
    if (present && cache.valid && cache.file == file &&
        (builtIn_ || (cache.device == st.st_dev && cache.inode == st.st_ino &&
                      cache.size == st.st_size && cache.changed.tv_sec == st.st_mtim.tv_sec &&
                      cache.changed.tv_nsec == st.st_mtim.tv_nsec))) {
        return cache.dictionary;
    }
    cache.valid = false;
    cache.dictionary = nullptr;
    cache.problem.clear();
    // errno is cleared so the message below reflects this read alone; if the read sets nothing,
    // "unknown error" is used.
    errno = 0;
    auto bytes = present ? readFile("Info.plist") : std::nullopt;
    if (!bytes && present) {
        // There, but it cannot be read (no access, a folder, an input/output error): the host is
        // told why, not that it is missing.
        const int why = errno;
        cache.problem =
            "cannot be read: " + std::string(why != 0 ? std::strerror(why) : "unknown error");
        reportOnce(file, "unreadable", "Bundle: Info.plist at " + file + " " + cache.problem);
        // Missing and unreadable files leave valid false, so every later call tries again, while
        // reportOnce keeps the log to one line per path and kind.
        return nullptr;
    }
    if (!bytes) {
        reportOnce(file, "missing", "Bundle: no Info.plist at " + file);
        return nullptr;
    }
    // The identity is recorded before parsing so a file that fails to parse is remembered as such
    // by the hit check above.
    cache.file = file;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    cache.size = st.st_size;
    cache.changed = st.st_mtim;
    cache.valid = true;
    std::string error;
    if (auto root = parsePropertyList(*bytes, &error)) {
        if (const auto* dictionary = root->asDictionary()) {
            // Copied into a shared immutable object, so callers holding an earlier result are
            // unaffected when the cache is replaced.
            cache.dictionary = std::make_shared<const PlistValue::Dictionary>(*dictionary);
            return cache.dictionary;
        }
        error = "the top-level value is not a dictionary";
    }
    cache.problem = "does not parse: " + error;
    reportOnce(file, "unparsable", "Bundle: Info.plist at " + file + " " + cache.problem);
    return nullptr;
}

std::optional<std::string> Bundle::infoProblem() const {
    // currentInfo runs first so the answer reflects the file as it is now, and so info_ exists for
    // the lock below. A missing file gives nullopt because its problem is left empty.
    if (currentInfo()) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(info_->mutex);
    if (info_->problem.empty()) {
        return std::nullopt;
    }
    return info_->problem;
}

std::optional<PlistValue::Dictionary> Bundle::infoDictionary() const {
    auto info = currentInfo();
    if (!info) {
        return std::nullopt;
    }
    return *info;
}

std::optional<PlistValue> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto info = currentInfo();
    if (!info) {
        return std::nullopt;
    }
    auto it = info->find(key);
    if (it == info->end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {
std::optional<std::string> stringValue(const std::optional<PlistValue>& value) {
    // A value that is not a string answers nullopt, like a missing key.
    return value ? value->asString() : std::nullopt;
}
}  // namespace

std::optional<std::string> Bundle::bundleIdentifier() const {
    return stringValue(objectForInfoDictionaryKey("CFBundleIdentifier"));
}
std::optional<std::string> Bundle::executableName() const {
    return stringValue(objectForInfoDictionaryKey("CFBundleExecutable"));
}
std::optional<std::string> Bundle::shortVersion() const {
    return stringValue(objectForInfoDictionaryKey("CFBundleShortVersionString"));
}
std::optional<std::string> Bundle::buildVersion() const {
    return stringValue(objectForInfoDictionaryKey("CFBundleVersion"));
}

std::optional<std::string> Bundle::findLocalizedString(const std::string& key,
                                                       const std::string& table) const {
    std::string fileName = (table.empty() ? std::string("Localizable") : table) + ".strings";
    // Every call reads and parses the files again; nothing is cached here.
    for (const auto& folder : localizationFolders()) {
        std::string relative = folder.empty() ? fileName : joinPath(folder, fileName);
        auto bytes = readFile(relative);
        if (!bytes) {
            continue;
        }
        std::string file = locationOf(relative);
        StringsTable parsed = parseStringsFile(*bytes);
        if (parsed.error) {
            reportOnce(file, "strings",
                       "Bundle: strings table " + file + " does not parse: " + *parsed.error);
            // An unparsable table is skipped, so a lower-preference folder can still supply the
            // key.
            continue;
        }
        auto it = parsed.entries.find(key);
        // A file without the key falls through to the next folder rather than ending the search.
        if (it != parsed.entries.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string Bundle::localizedString(const std::string& key, const std::string& defaultValue,
                                    const std::string& table) const {
    if (auto found = findLocalizedString(key, table)) {
        return *found;
    }
    return defaultValue.empty() ? key : defaultValue;
}

std::optional<std::string> Bundle::findResource(const std::string& name,
                                                const std::string& ext) const {
    std::string fileName = resourceFileName(name, ext);
    // Unlike the strings lookup, the root is tried first, and the loop skips the root entry
    // already checked. Example: with languages {"fr"} and only fr.lproj/icon.png and
    // Base.lproj/icon.png present, findResource("icon", "png") returns "fr.lproj/icon.png".
    if (hasFile(fileName)) {
        return fileName;
    }
    for (const auto& folder : localizationFolders()) {
        if (folder.empty()) {
            continue;
        }
        std::string relative = joinPath(folder, fileName);
        if (hasFile(relative)) {
            return relative;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name,
                                                   const std::string& ext) const {
    // Built-in resources have no file on disk, so no path is given even when the resource exists;
    // contentsOfResource still reads them.
    if (builtIn_) {
        return std::nullopt;
    }
    auto relative = findResource(name, ext);
    return relative ? std::optional<std::string>(joinPath(path_, *relative)) : std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& ext,
                                                   const std::string& localization) const {
    // Only the named localisation folder is looked at, with no fallback to other languages,
    // Base.lproj or the root.
    std::string relative = joinPath(localization + ".lproj", resourceFileName(name, ext));
    if (builtIn_ || !hasFile(relative)) {
        return std::nullopt;
    }
    return joinPath(path_, relative);
}

std::optional<std::string> Bundle::contentsOfResource(const std::string& name,
                                                      const std::string& ext) const {
    auto relative = findResource(name, ext);
    return relative ? readFile(*relative) : std::nullopt;
}

std::optional<std::string> Bundle::contentsOfResource(const std::string& name,
                                                      const std::string& ext,
                                                      const std::string& localization) const {
    return readFile(joinPath(localization + ".lproj", resourceFileName(name, ext)));
}

void Bundle::setPreferredLanguages(std::vector<std::string> languages) {
    auto& s = bundleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Later lookups use the new list; an empty list leaves only Base.lproj and the bundle root to
    // search.
    s.languages = std::move(languages);
}

std::vector<std::string> Bundle::preferredLanguages() {
    auto& s = bundleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.languages;
}

}  // namespace quorvel::platform
