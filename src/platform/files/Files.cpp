/*
 * Keeps the framework's file operations on one shared state: the Documents setting, the
 * creation-time overrides and the append descriptors kept open, each part under its own mutex. The
 * Documents directory is worked out lazily from HOME and created once per setting, and
 * documentsPath builds on it. Appends either open the file for each line or keep up to 32
 * descriptors open, closing the least recently used. Whole-file writes go through a temporary file
 * renamed over the target, and input reads check the opened file's type and size before reading.
 * Temporary folders come from the usual environment variables, and their errors name the variable.
 */
#include "platform/files/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "platform/files/FileKind.h"
#include "platform/runtime/ProcessState.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::platform {
namespace {
// A file kept open for appends: its descriptor and when it was last used (a counter).
struct KeptFile {
    int fd = -1;
    std::uint64_t lastUse = 0;
};
// When the map already holds 32 entries, the least recently used one is closed before a new one is
// added, so no more than 32 stay open.
constexpr std::size_t kKeptFilesLimit = 32;

struct FilesState {
    std::mutex mutex;
    std::string documents;
    // The Documents directory that was created (or found) last.
    std::string documentsCreated;
    std::map<std::string, TimePoint> creationOverrides;
    std::mutex keptMutex;
    std::map<std::string, KeptFile> kept;
    // Bumped on each kept append and copied into that file's lastUse, so a larger number means a
    // more recent use.
    std::uint64_t uses = 0;
};
FilesState& filesState() {
    // Made on first use and never freed; the reset hook captures the same pointer, so the hook and
    // filesState() reach one state.
    static FilesState* s = [] {
        auto* made = new FilesState;
        atPlatformReset(PlatformService::Files, [made](ResetDepth depth) {
            {
                // A new launch opens its log files again (a test's folder goes after its launch).
                std::lock_guard<std::mutex> lock(made->keptMutex);
                for (auto& [path, file] : made->kept) {
                    ::close(file.fd);
                }
                made->kept.clear();
            }
            // Only a full reset forgets the Documents setting, the created marker and the
            // overrides; a lighter reset only closes the kept files.
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->documents.clear();
                made->documentsCreated.clear();
                made->creationOverrides.clear();
            }
        });
        return made;
    }();
    return *s;
}

/// Why `path` is no folder one can look into ("" when it is one): what stat answers, or "not a
/// folder".
std::string whyNoFolder(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a folder counts as a folder; a failed stat gives
    // errno's text as the reason.
    if (::stat(path.c_str(), &status) != 0) {
        return std::strerror(errno);
    }
    return S_ISDIR(status.st_mode) ? "" : "not a folder";
}
}  // namespace

std::string Files::documentsDirectory() {
    auto& s = filesState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty setting means the default: HOME=/home/u gives /home/u/Documents, and with no HOME
    // the result is /tmp/Documents; setting "" returns to the default on the next call.
    if (s.documents.empty()) {
        const char* home = std::getenv("HOME");
        s.documents = std::string(home != nullptr ? home : "/tmp") + "/Documents";
    }
    // Created once for each setting, not at every use.
    if (s.documentsCreated != s.documents && createDirectories(s.documents)) {
        s.documentsCreated = s.documents;
    }
    return s.documents;
}

void Files::setDocumentsDirectory(const std::string& path) {
    auto& s = filesState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.documents = path;
}

std::string Files::documentsPath(const std::string& name) {
    return documentsDirectory() + "/" + name;
}

bool Files::exists(const std::string& path) {
    struct stat st {};
    // lstat means a dangling symbolic link still exists, and isRegularFile below does not count a
    // link to a file, while isDirectory's stat follows a link to a folder.
    return ::lstat(path.c_str(), &st) == 0;
}

bool Files::isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Files::isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Files::writeFully(int fd, const void* bytes, std::size_t size) {
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // An interrupted write is retried; a write of zero bytes counts as failure, so the loop
        // cannot spin on it.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Files::appendLine(const std::string& path, const std::string& line) {
    static std::mutex appendMutex;
    // One lock for every path, held across open, write and close, so appends from threads of this
    // process never interleave.
    std::lock_guard<std::mutex> lock(appendMutex);
    // O_NOFOLLOW refuses a symbolic link as the file itself; 0600 applies only when this open
    // creates the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = writeFully(fd, line + "\n");
    ::close(fd);
    return ok;
}

bool Files::appendLineKeepingOpen(const std::string& path, const std::string& line, bool* created) {
    auto& s = filesState();
    std::lock_guard<std::mutex> lock(s.keptMutex);
    if (created != nullptr) {
        *created = false;
    }
    auto it = s.kept.find(path);
    if (it != s.kept.end()) {
        // A file removed since it was opened has no link left: the append goes to a new one.
        struct stat open {};
        // A failing fstat is handled like a removed file: the descriptor is closed and the path is
        // opened again below.
        if (::fstat(it->second.fd, &open) != 0 || open.st_nlink == 0) {
            ::close(it->second.fd);
            s.kept.erase(it);
            it = s.kept.end();
        }
    }
    if (it == s.kept.end()) {
        // The file is opened without O_CREAT first, so an existing one is used as it is. Only on
        // ENOENT is it created, with O_EXCL, so `created` is true only for the call that made it,
        // and a file made by someone else between the two opens makes this append fail.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0 && created != nullptr) {
                *created = true;
            }
        }
        if (fd < 0) {
            return false;
        }
        if (s.kept.size() >= kKeptFilesLimit) {
            // A linear scan for the smallest lastUse: among entries used at 5, 2 and 9, the one
            // used at 2 is closed.
            auto oldest = s.kept.begin();
            for (auto k = s.kept.begin(); k != s.kept.end(); ++k) {
                if (k->second.lastUse < oldest->second.lastUse) {
                    oldest = k;
                }
            }
            ::close(oldest->second.fd);
            s.kept.erase(oldest);
        }
        it = s.kept.emplace(path, KeptFile{fd, 0}).first;
    }
    it->second.lastUse = ++s.uses;
    // A failed write leaves the file kept open for the next append.
    return writeFully(it->second.fd, line + "\n");
}

void Files::closeKeptFiles() {
    auto& s = filesState();
    std::lock_guard<std::mutex> lock(s.keptMutex);
    for (auto& [path, file] : s.kept) {
        ::close(file.fd);
    }
    s.kept.clear();
}

bool Files::writeWhole(const std::string& path, const std::string& contents) {
    // The temporary name carries the process id, so two processes writing one path do not share
    // it; O_TRUNC empties one left by an earlier run with that id.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // fsync runs before the rename, so the contents reach the disk before they become the file's.
    // On any failure the temporary file is removed and the old file stays.
    bool ok = writeFully(fd, contents) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

enum class ReadEnd { Whole, Failed, TooLarge };

/// Reads `fd` to its end, appending to `out`. Failed (with errno kept) on a read error; TooLarge
/// once `out` holds more than `limit` bytes.
ReadEnd readToEnd(int fd, std::string& out, std::size_t limit) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ReadEnd::Failed;
        }
        if (n == 0) {
            return ReadEnd::Whole;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each append, so `out` can pass `limit` by up to one buffer
        // before TooLarge is returned.
        if (out.size() > limit) {
            return ReadEnd::TooLarge;
        }
    }
}

}  // namespace

std::optional<std::string> Files::readWhole(const std::string& path) {
    // readWhole makes no type or size check, unlike readInputFile: whatever the path opens to is
    // read to its end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out;
    const ReadEnd end = readToEnd(fd, out, std::numeric_limits<std::size_t>::max());
    ::close(fd);
    if (end != ReadEnd::Whole) {
        return std::nullopt;
    }
    return out;
}

namespace {

std::string sizeText(std::size_t bytes) {
    // Only whole megabytes or kilobytes are named: 4194304 gives "4 MB", 2048 gives "2 KB" and
    // 1536 gives "1536 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MB";
    }
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) {
        return std::to_string(bytes >> 10) + " KB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> Files::readInputFile(const std::string& path, std::size_t limit,
                                                const std::string& what, std::string* error) {
    auto failed = [&](const std::string& why) {
        if (error != nullptr) {
            *error = shownText(path) + ": " + why;
        }
        return std::nullopt;
    };
    // Non-blocking, so that opening a pipe nobody writes to answers at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file gets no system reason after "cannot be opened"; other failures add
        // strerror's text.
        return failed(errno == ENOENT ? std::string("cannot be opened")
                                      : "cannot be opened: " + std::string(std::strerror(errno)));
    }
    struct stat st {};
    // Type and size come from the opened descriptor, so they describe the file that is then read,
    // whatever the path names later.
    if (::fstat(fd, &st) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return failed("cannot be read: " + why);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(std::string("not a regular file (") + kindOfFile(st.st_mode, "not a file") +
                      "); give a file");
    }
    // Built once for both refusals below: with limit 4194304 and what "a track file", it reads
    // "larger than 4 MB, the most a track file may hold".
    const std::string tooLarge =
        "larger than " + sizeText(limit) + ", the most " + what + " may hold";
    // The size the file states is refused before any read; the read below still stops at `limit`
    // if the file grows.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return failed(tooLarge);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    const ReadEnd end = readToEnd(fd, out, limit);
    // errno is taken before close, which may change it.
    const std::string why = end == ReadEnd::Failed ? std::strerror(errno) : "";
    ::close(fd);
    if (end == ReadEnd::Failed) {
        return failed("cannot be read: " + why);
    }
    if (end == ReadEnd::TooLarge) {  // it grew while being read
        return failed(tooLarge);
    }
    return out;
}

std::vector<std::string> Files::list(const std::string& directory) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, as an empty folder does; names come in
    // readdir's order, unsorted.
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::optional<TimePoint> Files::creationTime(const std::string& path) {
    {
        auto& s = filesState();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.creationOverrides.find(path);
        // An override wins only while the entry exists, so a removed path gives nothing even with
        // an override set.
        if (it != s.creationOverrides.end()) {
            if (!exists(path)) {
                return std::nullopt;
            }
            return it->second;
        }
    }
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) !=
        0) {
        return std::nullopt;
    }
    return detail::creationTimeFromStatx(stx);
}

TimePoint detail::creationTimeFromStatx(const struct ::statx& record) {
    auto toTime = [](const struct statx_timestamp& ts) {
        return TimePoint(std::chrono::duration_cast<Duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    };
    bool hasBirth = (record.stx_mask & STATX_BTIME) != 0 &&
                    (record.stx_btime.tv_sec != 0 || record.stx_btime.tv_nsec != 0);
    return toTime(hasBirth ? record.stx_btime : record.stx_ctime);
}

void Files::setCreationTimeOverride(const std::string& path, std::optional<TimePoint> time) {
    auto& s = filesState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Passing nothing as `time` removes the override, and creationTime reads the file system
    // again.
    if (time) {
        s.creationOverrides[path] = *time;
    } else {
        s.creationOverrides.erase(path);
    }
}

bool Files::removeFile(const std::string& path) {
    // Anything that is not a regular file is never unlinked: a missing path gives true, and a
    // folder or symbolic link gives false.
    if (!isRegularFile(path)) {
        return !exists(path);
    }
    return ::unlink(path.c_str()) == 0;
}

bool Files::createDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (isDirectory(path)) {
        return true;  // the common case: one look instead of a creation per component
    }
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts after the first character, so a leading slash never yields an empty
        // part: "/a/b" makes "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        // EEXIST is accepted for any part, even a file, so the final isDirectory decides the
        // answer; each folder made here is 0700.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return isDirectory(path);
}

std::optional<unsigned> Files::mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

namespace {

/// The system's temporary folder and the variable that names it ("" for the fallback, /tmp).
struct TemporaryFolder {
    std::string variable;
    std::string path;
};

TemporaryFolder chosenTemporaryFolder() {
    // The first variable set wins even when its value is empty; that empty path then fails the
    // folder check.
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable)) {
            return {variable, value};
        }
    }
    return {"", "/tmp"};
}

/// The error line of a temporary folder where `whose` cannot make its folders: `why`, and what to
/// name instead (`wanted`: "a folder that exists").
std::string temporaryFolderError(const TemporaryFolder& folder, const std::string& whose,
                                 const std::string& why, const std::string& wanted) {
    // Without a variable set and with /tmp a file, whose "the replay" gives "/tmp, where the
    // replay makes its temporary folders without TMPDIR: not a folder (set TMPDIR to a folder that
    // exists)".
    if (folder.variable.empty()) {
        return folder.path + ", where " + whose +
               " makes its temporary folders without TMPDIR: " + why + " (set TMPDIR to " + wanted +
               ")";
    }
    return folder.variable + " names \"" + shownText(folder.path) + "\", where " + whose +
           " makes its temporary folders: " + why + " (name " + wanted + ", or unset " +
           folder.variable + ")";
}

/// The system's temporary folder when it names a folder; otherwise nothing, with `error` set.
std::optional<TemporaryFolder> existingTemporaryFolder(const std::string& whose,
                                                       std::string* error) {
    TemporaryFolder folder = chosenTemporaryFolder();
    const std::string why = whyNoFolder(folder.path);
    if (!why.empty()) {
        if (error != nullptr) {
            *error = temporaryFolderError(folder, whose, why, "a folder that exists");
        }
        return std::nullopt;
    }
    return folder;
}

}  // namespace

std::optional<std::string> Files::systemTemporaryDirectory(const std::string& whose,
                                                           std::string* error) {
    auto folder = existingTemporaryFolder(whose, error);
    return folder ? std::optional<std::string>(std::move(folder->path)) : std::nullopt;
}

std::optional<std::string> Files::makeTemporaryDirectory(const std::string& prefix,
                                                         const std::string& whose,
                                                         std::string* error) {
    const auto folder = existingTemporaryFolder(whose, error);
    if (!folder) {
        return std::nullopt;
    }
    const std::string& path = folder->path;
    std::string pattern =
        path + (path.empty() || path.back() != '/' ? "/" : "") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // A folder where nothing can be made (read-only, full, another user's, /proc) is named as
        // one that is no folder is.
        if (error != nullptr) {
            *error = temporaryFolderError(
                *folder, whose, std::string("no folder can be made there: ") + std::strerror(errno),
                "a folder where one can be made");
        }
        return std::nullopt;
    }
    return pattern;
}

}  // namespace quorvel::platform
