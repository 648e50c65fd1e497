#include "platform/coredata/CoreData.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/files/FileKind.h"
#include "platform/files/Files.h"
#include "platform/runtime/JsonLimits.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {

// Error codes of the platform's own failures (SQLite's own codes are passed on as they are).
constexpr int kModelError = 134000;
constexpr int kIncompatibleStoreError = kCoreDataIncompatibleStoreError;
constexpr int kNoStoreError = 134060;
constexpr int kInjectedError = 134999;

void setError(CoreDataError* error, int code, std::string description) {
    if (error != nullptr) {
        *error = CoreDataError();
        error->code = code;
        error->description = std::move(description);
    }
}

std::string quotedIdentifier(const std::string& identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::size_t variantIndexOf(AttributeType type) {
    switch (type) {
        case AttributeType::String:
            return 1;
        case AttributeType::Integer64:
            return 2;
        case AttributeType::Double:
            return 3;
        case AttributeType::Boolean:
            return 4;
        case AttributeType::Date:
            return 5;
        case AttributeType::Binary:
            return 6;
        case AttributeType::Transformable:
            return 7;
    }
    return 0;
}

const char* sqlTypeOf(AttributeType type) {
    switch (type) {
        case AttributeType::String:
            return "TEXT";
        case AttributeType::Integer64:
        case AttributeType::Boolean:
        case AttributeType::Date:
            return "INTEGER";
        case AttributeType::Double:
            // No affinity: a REAL column would keep -0.0 as the integer 0.
            return "";
        case AttributeType::Binary:
        case AttributeType::Transformable:
            return "BLOB";
    }
    return "BLOB";
}

std::optional<AttributeType> attributeTypeNamed(const std::string& name) {
    static const std::map<std::string, AttributeType> types = {
        {"string", AttributeType::String},
        {"integer64", AttributeType::Integer64},
        {"double", AttributeType::Double},
        {"boolean", AttributeType::Boolean},
        {"date", AttributeType::Date},
        {"binary", AttributeType::Binary},
        {"transformable", AttributeType::Transformable}};
    auto it = types.find(name);
    if (it == types.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// --- Fault injection state --------------------------------------------------------------------
struct FaultState {
    std::mutex mutex;
    int storeAdds = 0;
    int storeRemovals = 0;
    int fetches = 0;
    int saves = 0;
    std::function<void(SaveStep)> hook;
    std::function<void()> heldHook;
    std::function<void()> lockWaitHook;
};
FaultState& faults() {
    static FaultState* s = [] {
        auto* made = new FaultState;
        atPlatformReset(PlatformService::CoreDataFaults, [](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                CoreDataFaults::reset();
            }
        });
        return made;
    }();
    return *s;
}

// The files refused and how (CoreDataFaults::refuseFiles): the prefix as given and with its
// folder as the system resolves it (what a descriptor's path shows).
struct FileRefusalState {
    std::mutex mutex;
    std::atomic<FileRefusal> kind{FileRefusal::None};
    std::string prefix;
    std::string resolvedPrefix;
};
FileRefusalState& fileRefusal() {
    static auto* state = new FileRefusalState;
    return *state;
}

std::string resolvedPathPrefix(const std::string& prefix) {
    const auto slash = prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return prefix;
    }
    std::string resolved = real;
    std::free(real);
    if (resolved.back() != '/') {
        resolved += '/';
    }
    return resolved + prefix.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The refusal that covers `path`, None when none does.
FileRefusal refusalFor(const char* path) {
    auto& state = fileRefusal();
    const FileRefusal kind = state.kind.load();
    if (kind == FileRefusal::None || path == nullptr) {
        return FileRefusal::None;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::string_view name(path);
    const bool covered =
        (!state.prefix.empty() && name.substr(0, state.prefix.size()) == state.prefix) ||
        (!state.resolvedPrefix.empty() &&
         name.substr(0, state.resolvedPrefix.size()) == state.resolvedPrefix);
    return covered ? kind : FileRefusal::None;
}

// SQLite's own system calls, with the refusal put in front of them once a refusal was first set.
using OpenCall = int (*)(const char*, int, int);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);
using ReadCall = ssize_t (*)(int, void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using Pread64Call = ssize_t (*)(int, void*, size_t, off64_t);
using UnlinkCall = int (*)(const char*);
struct SystemCalls {
    OpenCall open = nullptr;
    WriteCall write = nullptr;
    PwriteCall pwrite = nullptr;
    Pwrite64Call pwrite64 = nullptr;
    ReadCall read = nullptr;
    PreadCall pread = nullptr;
    Pread64Call pread64 = nullptr;
    UnlinkCall unlink = nullptr;
};
SystemCalls& sqliteCalls() {
    static SystemCalls calls;
    return calls;
}

// The system error a write meets under `refusal`, 0 when it refuses no write.
int writeErrorOf(FileRefusal refusal) {
    switch (refusal) {
        case FileRefusal::FullDisk:
            return ENOSPC;
        case FileRefusal::ReadOnlyDisk:
            return EROFS;
        case FileRefusal::InputOutputError:
        case FileRefusal::UnreadableDisk:
            return EIO;
        case FileRefusal::None:
        case FileRefusal::NoAccess:
        case FileRefusal::ReadOnlyFolder:
        case FileRefusal::ReadOnlyFile:
        case FileRefusal::NoDescriptorLeft:
            break;
    }
    return 0;
}

// The system error a read meets under `refusal`, 0 when it refuses no read.
int readErrorOf(FileRefusal refusal) {
    return refusal == FileRefusal::UnreadableDisk ? EIO : 0;
}

// The system error a call on the file behind `fd` meets under `errorOf`, else 0.
int refusalOfDescriptor(int fd, int (*errorOf)(FileRefusal)) {
    if (errorOf(fileRefusal().kind.load()) == 0) {
        return 0;
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return 0;
    }
    target[n] = '\0';
    return errorOf(refusalFor(target));
}

int writeRefusal(int fd) {
    return refusalOfDescriptor(fd, &writeErrorOf);
}

int readRefusal(int fd) {
    return refusalOfDescriptor(fd, &readErrorOf);
}

int refusingOpen(const char* path, int flags, int mode) {
    if (const int refused = CoreDataFaults::fileOpenRefusal(path, flags)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().open(path, flags, mode);
}
ssize_t refusingWrite(int fd, const void* buffer, size_t count) {
    if (const int refused = writeRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().write(fd, buffer, count);
}
ssize_t refusingPwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (const int refused = writeRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().pwrite(fd, buffer, count, offset);
}
ssize_t refusingPwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    if (const int refused = writeRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().pwrite64(fd, buffer, count, offset);
}
ssize_t refusingRead(int fd, void* buffer, size_t count) {
    if (const int refused = readRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().read(fd, buffer, count);
}
ssize_t refusingPread(int fd, void* buffer, size_t count, off_t offset) {
    if (const int refused = readRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().pread(fd, buffer, count, offset);
}
ssize_t refusingPread64(int fd, void* buffer, size_t count, off64_t offset) {
    if (const int refused = readRefusal(fd)) {
        errno = refused;
        return -1;
    }
    return sqliteCalls().pread64(fd, buffer, count, offset);
}
int refusingUnlink(const char* path) {
    const FileRefusal refusal = refusalFor(path);
    if (refusal == FileRefusal::ReadOnlyFolder || refusal == FileRefusal::ReadOnlyDisk) {
        errno = refusal == FileRefusal::ReadOnlyDisk ? EROFS : EACCES;
        return -1;
    }
    return sqliteCalls().unlink(path);
}

// Puts the refusing calls in front of SQLite's (in its Unix file systems, which share them), once.
void refuseInSqliteCalls() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
            return;
        }
        auto put = [vfs](const char* name, auto refusing, auto& real) {
            sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, name);
            if (current == nullptr) {
                return;
            }
            real = reinterpret_cast<std::remove_reference_t<decltype(real)>>(current);
            vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(refusing));
        };
        auto& calls = sqliteCalls();
        put("open", &refusingOpen, calls.open);
        put("write", &refusingWrite, calls.write);
        put("pwrite", &refusingPwrite, calls.pwrite);
        put("pwrite64", &refusingPwrite64, calls.pwrite64);
        put("read", &refusingRead, calls.read);
        put("pread", &refusingPread, calls.pread);
        put("pread64", &refusingPread64, calls.pread64);
        put("unlink", &refusingUnlink, calls.unlink);
    });
}

bool consume(int FaultState::*counter) {
    auto& s = faults();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.*counter > 0) {
        --(s.*counter);
        return true;
    }
    return false;
}

// Calls the hook `which` (when one is set) with `args`, out of the lock: a hook may set hooks.
template <typename... Args>
void callHook(std::function<void(Args...)> FaultState::*which, Args... args) {
    std::function<void(Args...)> hook;
    {
        std::lock_guard<std::mutex> lock(faults().mutex);
        hook = faults().*which;
    }
    if (hook) {
        hook(args...);
    }
}

}  // namespace

bool isDamagedStoreError(const CoreDataError& error) {
    if (error.code >= kModelError) {
        // The platform's own failures: only those that name the file.
        return error.code == kCoreDataIncompatibleStoreError ||
               error.code == kCoreDataDamagedStoreError;
    }
    // SQLite's: a file it refuses or cannot read as it is ("unsupported file format" is a plain
    // error), one it opens read-only, a write a trigger or constraint of the file refuses (the
    // model's tables have none of their own).
    switch (error.code) {
        case SQLITE_READONLY:
        case SQLITE_READONLY_ROLLBACK:
            return true;
        default:
            break;
    }
    switch (error.code & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return true;
        default:
            return false;
    }
}

bool isLockedStoreError(const CoreDataError& error) {
    if (error.code >= kModelError) {
        return false;
    }
    const int primary = error.code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool isFullStoreError(const CoreDataError& error) {
    return (error.code < kModelError && (error.code & 0xff) == SQLITE_FULL) ||
           error.systemError == ENOSPC || error.systemError == EDQUOT;
}

bool isReadOnlyStoreError(const CoreDataError& error) {
    if (isDamagedStoreError(error)) {
        return false;  // a file the library would only open read-only
    }
    return (error.code < kModelError && (error.code & 0xff) == SQLITE_READONLY) ||
           error.systemError == EROFS;
}

bool isNoAccessStoreError(const CoreDataError& error) {
    if (isDamagedStoreError(error)) {
        return false;
    }
    return (error.code < kModelError &&
            ((error.code & 0xff) == SQLITE_PERM || (error.code & 0xff) == SQLITE_AUTH)) ||
           error.systemError == EACCES || error.systemError == EPERM;
}

bool isWriteRefusedStoreError(const CoreDataError& error) {
    return (error.code < kModelError && (error.code & 0xff) == SQLITE_READONLY) ||
           isReadOnlyStoreError(error) || isNoAccessStoreError(error);
}

bool isInputOutputStoreError(const CoreDataError& error) {
    if (isFullStoreError(error) || isWriteRefusedStoreError(error)) {
        return false;
    }
    return (error.code < kModelError && (error.code & 0xff) == SQLITE_IOERR) ||
           error.systemError == EIO;
}

namespace {

bool sameBits(double a, double b) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Archived values are alike when their archives read back alike: whole numbers by value (signed
// or unsigned is one form), reals bit for bit, never a whole number for a real.
bool sameArchivedValue(const nlohmann::json& a, const nlohmann::json& b) {
    using Type = nlohmann::json::value_t;
    const bool aWhole = a.is_number_integer();
    const bool bWhole = b.is_number_integer();
    if (aWhole || bWhole) {
        if (!aWhole || !bWhole) {
            return false;
        }
        if (a.is_number_unsigned() && b.is_number_unsigned()) {
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& i = a.is_number_unsigned() ? b : a;
            return i.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
        case Type::object: {
            if (a.size() != b.size()) {
                return false;
            }
            auto ia = a.begin();
            auto ib = b.begin();
            for (; ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !sameArchivedValue(ia.value(), ib.value())) {
                    return false;
                }
            }
            return true;
        }
        case Type::array: {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!sameArchivedValue(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        }
        case Type::number_float:
            return sameBits(a.get<double>(), b.get<double>());
        default:
            return a == b;
    }
}

}  // namespace

bool sameStoredValue(const AttributeValue& a, const AttributeValue& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        // Every NaN is kept as the same text.
        return sameBits(*x, y) || (std::isnan(*x) && std::isnan(y));
    }
    if (const auto* x = std::get_if<nlohmann::json>(&a)) {
        return sameArchivedValue(*x, std::get<nlohmann::json>(b));
    }
    return a == b;
}

// --- Fault injection ----------------------------------------------------------------------------
void CoreDataFaults::failNextStoreAdds(int count) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().storeAdds = count;
}
void CoreDataFaults::failNextStoreRemovals(int count) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().storeRemovals = count;
}
void CoreDataFaults::failNextFetches(int count) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().fetches = count;
}
void CoreDataFaults::failNextSaves(int count) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().saves = count;
}
void CoreDataFaults::setSaveStepHook(std::function<void(SaveStep)> hook) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().hook = std::move(hook);
}
void CoreDataFaults::setStoreHeldHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().heldHook = std::move(hook);
}
void CoreDataFaults::setLockWaitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().lockWaitHook = std::move(hook);
}
void CoreDataFaults::refuseFiles(const std::string& pathPrefix, FileRefusal refusal) {
    faults();  // so that a platform reset lifts the refusal too
    if (refusal != FileRefusal::None) {
        refuseInSqliteCalls();
    }
    auto& state = fileRefusal();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.prefix = pathPrefix;
    state.resolvedPrefix = resolvedPathPrefix(pathPrefix);
    state.kind = pathPrefix.empty() ? FileRefusal::None : refusal;
}
int CoreDataFaults::fileOpenRefusal(const char* path, int flags) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    switch (refusalFor(path)) {
        case FileRefusal::NoAccess:
            return ::access(path, F_OK) == 0 ? EACCES : 0;
        case FileRefusal::ReadOnlyFolder:
            return (flags & O_CREAT) != 0 && ::access(path, F_OK) != 0 ? EACCES : 0;
        case FileRefusal::ReadOnlyFile:
            return writing && ::access(path, F_OK) == 0 ? EACCES : 0;
        case FileRefusal::ReadOnlyDisk:
            return writing || (flags & O_CREAT) != 0 ? EROFS : 0;
        case FileRefusal::NoDescriptorLeft:
            return EMFILE;
        case FileRefusal::FullDisk:
        case FileRefusal::InputOutputError:
        case FileRefusal::UnreadableDisk:
        case FileRefusal::None:
            break;
    }
    return 0;
}
void CoreDataFaults::reset() {
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().storeAdds = faults().storeRemovals = faults().fetches = faults().saves = 0;
    faults().hook = nullptr;
    faults().heldHook = nullptr;
    faults().lockWaitHook = nullptr;
    refuseFiles("", FileRefusal::None);
}
bool CoreDataFaults::consumeStoreAddFailure() {
    return consume(&FaultState::storeAdds);
}
bool CoreDataFaults::consumeStoreRemovalFailure() {
    return consume(&FaultState::storeRemovals);
}
bool CoreDataFaults::consumeFetchFailure() {
    return consume(&FaultState::fetches);
}
bool CoreDataFaults::consumeSaveFailure() {
    return consume(&FaultState::saves);
}
void CoreDataFaults::reportSaveStep(SaveStep step) {
    callHook(&FaultState::hook, step);
}
void CoreDataFaults::reportLockWait() {
    callHook(&FaultState::lockWaitHook);
}
void CoreDataFaults::reportStoreHeld() {
    callHook(&FaultState::heldHook);
}

// --- One process per store
// ---------------------------------------------------------------------------
namespace {

// The lock files this process holds, by store path, each with its descriptor. A new launch in
// the same process lets them go; a forked child starting a launch of its own keeps them, since
// it shares them with its parent anyway (the lock belongs to the open file, which both hold).
struct StoreHolds {
    std::mutex mutex;
    std::map<std::string, int> held;
};

StoreHolds& storeHolds() {
    static StoreHolds* holds = [] {
        auto* made = new StoreHolds;
        atPlatformReset(PlatformService::StoreHolds, [made](ResetDepth depth) {
            if (depth == ResetDepth::ChildStart) {
                return;
            }
            std::lock_guard<std::mutex> lock(made->mutex);
            for (const auto& [path, fd] : made->held) {
                ::close(fd);
            }
            made->held.clear();
        });
        return made;
    }();
    return *holds;
}

}  // namespace

std::string storeLockPath(const std::string& path) {
    return path + "-lock";
}

StoreHold holdStoreFile(const std::string& path, Duration wait, CoreDataError* error) {
    CoreDataError ignored;
    CoreDataError* err = error != nullptr ? error : &ignored;
    auto& holds = storeHolds();
    std::lock_guard<std::mutex> lock(holds.mutex);
    if (holds.held.count(path) != 0) {
        return StoreHold::Held;
    }
    const std::string lockPath = storeLockPath(path);
    // Never blocks on what is not a regular file (a FIFO would wait for a writer), never follows
    // a link, and is not handed on to another program this process runs.
    const int flags = O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int refused = CoreDataFaults::fileOpenRefusal(lockPath.c_str(), flags);
    const int fd = refused != 0 ? -1 : ::open(lockPath.c_str(), flags, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int system = fd < 0 ? (refused != 0 ? refused : errno) : 0;
        if (fd >= 0) {
            ::close(fd);
        }
        // Something else at its path (the system says so only as ELOOP, EISDIR or ENXIO) is
        // named for what it is.
        std::string why = system != 0 ? std::strerror(system) : "it is not a regular file";
        struct stat seen {};
        if ((system == 0 || system == ELOOP || system == EISDIR || system == ENXIO) &&
            ::lstat(lockPath.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
            why = "it is " + kindOfFile(seen.st_mode, "not a regular file");
        }
        setError(err, kCoreDataFileError,
                 "The store's lock file " + lockPath + " cannot be used: " + why);
        err->systemError = system;
        return StoreHold::NoLockFile;
    }
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    for (int tries = 0;; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            holds.held.emplace(path, fd);
            return StoreHold::Held;
        }
        const int why = errno;
        const auto left =
            wait - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
        if ((why != EWOULDBLOCK && why != EINTR) || left <= Duration::zero()) {
            ::close(fd);
            if (why != EWOULDBLOCK && why != EINTR) {
                setError(err, kCoreDataFileError,
                         "The store's lock file " + lockPath +
                             " cannot be locked: " + std::strerror(why));
                err->systemError = why;
                return StoreHold::NoLockFile;
            }
            const auto waited = std::chrono::duration_cast<std::chrono::duration<double>>(wait);
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", waited.count());
            setError(err, kCoreDataStoreHeldError,
                     "The store's lock file " + lockPath + " stayed locked for " + seconds + " s");
            return StoreHold::HeldElsewhere;
        }
        if (!reported) {
            reported = true;
            CoreDataFaults::reportStoreHeld();
        }
        // As SQLite's busy handler waits for a lock: briefly at first, then in steps of 10 ms.
        std::this_thread::sleep_for(
            std::min<Duration>(std::chrono::milliseconds(tries < 10 ? 1 : 10), left));
    }
}

// --- Model
// ----------------------------------------------------------------------------------------
std::optional<std::size_t> EntityDescription::attributeIndex(const std::string& attribute) const {
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].name == attribute) {
            return i;
        }
    }
    return std::nullopt;
}

std::shared_ptr<ManagedObjectModel> ManagedObjectModel::load(const std::string& path,
                                                             CoreDataError* error) {
    auto bytes = Files::readWhole(path);
    if (!bytes) {
        setError(error, kModelError, "The model file " + path + " could not be read");
        return nullptr;
    }
    return parse(*bytes, path, error);
}

std::shared_ptr<ManagedObjectModel> ManagedObjectModel::parse(const std::string& bytes,
                                                              const std::string& source,
                                                              CoreDataError* error) {
    nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded()) {
        setError(error, kModelError, "The model file " + source + " is not valid JSON");
        return nullptr;
    }
    return fromJson(json, error);
}

std::shared_ptr<ManagedObjectModel> ManagedObjectModel::fromJson(const nlohmann::json& json,
                                                                 CoreDataError* error) {
    auto fail = [&](const std::string& why) {
        setError(error, kModelError, "Invalid model: " + why);
        return nullptr;
    };
    if (!json.is_object() || !json.contains("name") || !json["name"].is_string() ||
        !json.contains("entities") || !json["entities"].is_array() || json["entities"].empty()) {
        return fail("a model needs a name and a list of entities");
    }
    auto model = std::make_shared<ManagedObjectModel>();
    model->name_ = json["name"].get<std::string>();
    std::set<std::string> entityNames;
    for (const auto& e : json["entities"]) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() ||
            !e.contains("attributes") || !e["attributes"].is_array() || e["attributes"].empty()) {
            return fail("an entity needs a name and attributes");
        }
        EntityDescription entity;
        entity.name = e["name"].get<std::string>();
        if (entity.name.empty() || lowercase(entity.name).rfind("sqlite_", 0) == 0 ||
            !entityNames.insert(lowercase(entity.name)).second) {
            return fail("bad or repeated entity name '" + entity.name + "'");
        }
        if (e.contains("class") && e["class"].is_string()) {
            entity.managedObjectClassName = e["class"].get<std::string>();
        }
        std::set<std::string> attributeNames;
        for (const auto& a : e["attributes"]) {
            if (!a.is_object() || !a.contains("name") || !a["name"].is_string() ||
                !a.contains("type") || !a["type"].is_string()) {
                return fail("an attribute of " + entity.name + " needs a name and a type");
            }
            AttributeDescription attribute;
            attribute.name = a["name"].get<std::string>();
            auto type = attributeTypeNamed(a["type"].get<std::string>());
            if (attribute.name.empty() || lowercase(attribute.name) == "rowid" || !type ||
                !attributeNames.insert(lowercase(attribute.name)).second) {
                return fail("bad attribute '" + attribute.name + "' in " + entity.name);
            }
            attribute.type = *type;
            entity.attributes.push_back(attribute);
        }
        model->entities_.push_back(std::move(entity));
    }
    return model;
}

const EntityDescription* ManagedObjectModel::entity(const std::string& name) const {
    for (const auto& e : entities_) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// --- SQLite store
// ---------------------------------------------------------------------------------
struct PersistentStore::Impl {
    sqlite3* db = nullptr;
    std::map<std::string, sqlite3_stmt*> statements;
    // How long an operation waits for another process's lock, and whether the last operation
    // found the file locked (the next ones then do not wait).
    Duration lockWait = kStoreLockWait;
    bool lockStreak = false;
    std::chrono::steady_clock::time_point busySince{};

    // SQLite's busy handler: true (1) to try again.
    static int onBusy(void* data, int count) {
        auto* impl = static_cast<Impl*>(data);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) {
            impl->busySince = now;
        }
        const auto left = impl->lockWait - (now - impl->busySince);
        if (impl->lockStreak || left <= Duration::zero()) {
            return 0;
        }
        if (count == 0) {
            CoreDataFaults::reportLockWait();
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(count < 10 ? 1 : 10), left));
        return 1;
    }

    // An operation that met the lock starts a streak; only a write that got through ends it.
    // Under the write-ahead log a read gets through while another process holds the write lock:
    // it says nothing of the next write, which would wait the whole bound again.
    void failed(const CoreDataError* failure) {
        if (failure != nullptr && isLockedStoreError(*failure)) {
            lockStreak = true;
        }
    }
    void wrote() { lockStreak = false; }
    /// An operation of a save ended in `failure`: noted, handed to the caller's `error`, and the
    /// transaction it opened rolled back. Always false, the operation's result.
    bool failTransaction(const CoreDataError& failure, CoreDataError* error) {
        failed(&failure);
        if (error != nullptr) {
            *error = failure;
        }
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return false;
    }

    ~Impl() {
        for (auto& [sql, stmt] : statements) {
            sqlite3_finalize(stmt);
        }
        if (db != nullptr) {
            sqlite3_close_v2(db);
        }
    }

    CoreDataError lastError() const {
        const int code = sqlite3_extended_errcode(db);
        // The system's error says why a file could not be opened or read or written (SQLite
        // keeps it for those failures only).
        const int primary = code & 0xff;
        int system =
            primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ? sqlite3_system_errno(db) : 0;
        if (primary == SQLITE_IOERR) {
            // The connection's copy is the error of the system's last call, whatever it was; the
            // error of a failed read or write is kept with the file: the write-ahead log (or the
            // rollback journal) a save writes first, else the store file.
            if (const int kept = fileErrno()) {
                system = kept;
            }
        }
        CoreDataError error;
        error.code = code;
        error.description =
            std::string("SQLite error ") + std::to_string(code) + ": " + sqlite3_errmsg(db);
        error.systemError = system;
        return error;
    }

    // The system error of the last failed call on the store's journal or, when it has none, on
    // the store file; 0 when neither kept one.
    int fileErrno() const {
        int kept = 0;
        sqlite3_file* journal = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
            journal != nullptr && journal->pMethods != nullptr &&
            journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &kept) == SQLITE_OK &&
            kept != 0) {
            return kept;
        }
        kept = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &kept) == SQLITE_OK) {
            return kept;
        }
        return 0;
    }

    // A cached, reset statement for `sql`, or null with `error` set.
    sqlite3_stmt* statement(const std::string& sql, CoreDataError* error) {
        auto it = statements.find(sql);
        if (it != statements.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            if (error != nullptr) {
                *error = lastError();
            }
            sqlite3_finalize(stmt);
            return nullptr;
        }
        statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs `sql`, one statement without bindings or rows, compiled once and kept.
    bool step(const std::string& sql, CoreDataError* error) {
        sqlite3_stmt* stmt = statement(sql, error);
        if (stmt == nullptr) {
            return false;
        }
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        if (!done && error != nullptr) {
            *error = lastError();
        }
        sqlite3_reset(stmt);
        return done;
    }

    bool exec(const char* sql, CoreDataError* error) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            if (error != nullptr) {
                *error = lastError();
            }
            return false;
        }
        return true;
    }
};

PersistentStore::PersistentStore(std::string type, std::string path, std::unique_ptr<Impl> impl)
    : type_(std::move(type)), path_(std::move(path)), impl_(std::move(impl)) {}

PersistentStore::~PersistentStore() = default;

namespace {

bool bindValue(sqlite3_stmt* stmt, int index, AttributeType type, const AttributeValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    }
    switch (type) {
        case AttributeType::String: {
            const auto& s = std::get<std::string>(value);
            return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8) == SQLITE_OK;
        }
        case AttributeType::Integer64:
            return sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(value)) == SQLITE_OK;
        case AttributeType::Double: {
            double d = std::get<double>(value);
            // SQLite keeps no NaN (it would become nil): it is kept as text.
            if (std::isnan(d)) {
                return sqlite3_bind_text(stmt, index, "NaN", 3, SQLITE_STATIC) == SQLITE_OK;
            }
            return sqlite3_bind_double(stmt, index, d) == SQLITE_OK;
        }
        case AttributeType::Boolean:
            return sqlite3_bind_int(stmt, index, std::get<bool>(value) ? 1 : 0) == SQLITE_OK;
        case AttributeType::Date:
            return sqlite3_bind_int64(stmt, index,
                                      std::get<TimePoint>(value).time_since_epoch().count()) ==
                   SQLITE_OK;
        case AttributeType::Binary: {
            const auto& b = std::get<Bytes>(value);
            if (b.empty()) {
                return sqlite3_bind_zeroblob(stmt, index, 0) == SQLITE_OK;
            }
            return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT) ==
                   SQLITE_OK;
        }
        case AttributeType::Transformable: {
            Bytes archived = nlohmann::json::to_cbor(std::get<nlohmann::json>(value));
            return sqlite3_bind_blob64(stmt, index, archived.data(), archived.size(),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
        }
    }
    return false;
}

AttributeValue columnValue(sqlite3_stmt* stmt, int column, AttributeType type) {
    int kind = sqlite3_column_type(stmt, column);
    if (kind == SQLITE_NULL) {
        return std::monostate{};
    }
    auto bytesOf = [&]() {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
        int n = sqlite3_column_bytes(stmt, column);
        return p != nullptr ? Bytes(p, p + n) : Bytes();
    };
    switch (type) {
        case AttributeType::String: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            int n = sqlite3_column_bytes(stmt, column);
            return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
        }
        case AttributeType::Integer64:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
        case AttributeType::Double:
            if (kind == SQLITE_TEXT) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            return sqlite3_column_double(stmt, column);
        case AttributeType::Boolean:
            return sqlite3_column_int64(stmt, column) != 0;
        case AttributeType::Date:
            return TimePoint(Duration(sqlite3_column_int64(stmt, column)));
        case AttributeType::Binary:
            return bytesOf();
        case AttributeType::Transformable: {
            // A damaged archive reads as nil, like a missing value.
            auto json = readCbor(bytesOf(), nullptr);
            if (!json) {
                return std::monostate{};
            }
            return std::move(*json);
        }
    }
    return std::monostate{};
}

// Whether an existing database's tables fit the model: every entity table present with every
// attribute as a column and no trigger (answers false with `error` set otherwise), or no table
// present (`create`).
bool checkSchema(PersistentStore::Impl& impl, const ManagedObjectModel& model, bool* create,
                 CoreDataError* error) {
    std::set<std::string> tables;
    bool triggers = false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            impl.db, "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger')", -1,
            &stmt, nullptr) != SQLITE_OK) {
        *error = impl.lastError();
        impl.failed(error);
        sqlite3_finalize(stmt);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (kind != nullptr && std::strcmp(kind, "trigger") == 0) {
            triggers = true;
        } else {
            tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        *error = impl.lastError();
        impl.failed(error);
        return false;
    }
    if (triggers) {
        // The store never makes one: a trigger would answer the framework's writes its own way.
        setError(error, kIncompatibleStoreError, "The store file holds triggers of its own");
        return false;
    }
    std::size_t present = 0;
    bool mismatch = false;
    for (const auto& entity : model.entities()) {
        if (tables.count(entity.name) == 0) {
            continue;
        }
        ++present;
        std::set<std::string> columns;
        std::string sql = "PRAGMA table_info(" + quotedIdentifier(entity.name) + ")";
        if (sqlite3_prepare_v2(impl.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            *error = impl.lastError();
            sqlite3_finalize(stmt);
            return false;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        for (const auto& attribute : entity.attributes) {
            if (columns.count(attribute.name) == 0) {
                mismatch = true;
            }
        }
    }
    // A database with tables of its own but none of this model's is another application's.
    const bool foreign = std::any_of(tables.begin(), tables.end(), [](const std::string& name) {
        return name.rfind("sqlite_", 0) != 0;
    });
    if (present == 0 && !mismatch && !foreign) {
        *create = true;
        return true;
    }
    if (present == model.entities().size() && !mismatch) {
        *create = false;
        return true;
    }
    setError(
        error, kIncompatibleStoreError,
        "The model used to open the store is incompatible with the one used to create the store");
    return false;
}

// SQLite's quick integrity check of every page: a file cut short or with garbled pages is found
// here, before any read or write depends on it.
bool checkIntegrity(PersistentStore::Impl& impl, CoreDataError* error) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(impl.db, "PRAGMA quick_check(1)", -1, &stmt, nullptr) != SQLITE_OK) {
        *error = impl.lastError();
        sqlite3_finalize(stmt);
        return false;
    }
    int rc = sqlite3_step(stmt);
    std::string verdict;
    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
        verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    if (rc != SQLITE_ROW) {
        *error = impl.lastError();
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_finalize(stmt);
    if (verdict != "ok") {
        setError(error, SQLITE_CORRUPT, "The store file is damaged: " + verdict);
        return false;
    }
    return true;
}

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(
    std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {}

namespace {
// Removes, when it goes, a store file this process made and nothing was written to (with the
// write-ahead log and the other files SQLite made beside it, none of which holds anything then).
struct MadeStoreFile {
    explicit MadeStoreFile(std::string made) : path(std::move(made)) {}
    MadeStoreFile(const MadeStoreFile&) = delete;
    MadeStoreFile& operator=(const MadeStoreFile&) = delete;
    ~MadeStoreFile() {
        if (path.empty() || sizeOf(path) != 0 || sizeOf(path + "-wal") > 0 ||
            sizeOf(path + "-journal") > 0) {
            return;
        }
        // The shared-memory file only indexes the write-ahead log, which holds nothing.
        for (const char* companion : {"-wal", "-shm", "-journal"}) {
            if (sizeOf(path + companion) >= 0) {
                ::unlink((path + companion).c_str());
            }
        }
        ::unlink(path.c_str());
    }
    std::string path;  // empty: nothing to remove
    // The size of a regular file; -1 when there is none.
    static off_t sizeOf(const std::string& file) {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    }
};

// Whether this process may open the store's -wal and -shm files that exist for writing; false,
// with `error` naming the file, when it may not. The library would open such a file read-only,
// and then refuse every save as it does for a file whose header allows no writes.
bool companionsWritable(const std::string& path, CoreDataError* error) {
    for (const char* companion : {"-wal", "-shm"}) {
        const std::string file = path + companion;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            continue;  // made when needed
        }
        int refused = CoreDataFaults::fileOpenRefusal(file.c_str(), O_RDWR);
        // Asked without opening the file: closing a descriptor would drop the locks this
        // process's other connections hold on it. The question is only whether this process may
        // write it: a refusal for another cause (no descriptor left) meets the library itself.
        if (refused != EACCES && refused != EPERM && refused != EROFS) {
            refused = 0;
        }
        if (refused == 0 && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 &&
            errno != ENOENT) {
            refused = errno;
        }
        if (refused != 0) {
            setError(error, kCoreDataFileError,
                     "The store's " + std::string(companion + 1) + " file " + file +
                         " cannot be opened for writing: " + std::strerror(refused));
            error->systemError = refused;
            // A read-only file system is the folder's fault, not the file's.
            if (refused != EROFS) {
                error->companion = companion;
                error->problem = "cannot be opened for writing";
            }
            return false;
        }
    }
    return true;
}

// The library cannot open a store whose -wal exists and whose -shm it cannot make, but says only
// that the -shm is not there (it tried to open it read-only after it could not make it). When a
// -wal or -shm file is missing and its folder takes no new file, the failure becomes the
// library's own for a journal its folder refuses, with the system's reason.
void explainUnopenedCompanion(const std::string& path, CoreDataError* error) {
    if (error->code >= kModelError || (error->code & 0xff) != SQLITE_CANTOPEN) {
        return;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    for (const char* companion : {"-wal", "-shm"}) {
        const std::string file = path + companion;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        int refused = CoreDataFaults::fileOpenRefusal(file.c_str(), O_RDWR | O_CREAT);
        if (refused == 0 && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            refused = errno;
        }
        if (refused == EACCES || refused == EPERM || refused == EROFS) {
            error->code = SQLITE_READONLY_DIRECTORY;
            error->description += "; its " + std::string(companion + 1) +
                                  " file cannot be made: " + std::strerror(refused);
            error->systemError = refused == EROFS ? EROFS : 0;
            return;
        }
    }
}

// Small pages: a change rewrites whole pages in the write-ahead log, and most values are small
// (bench_pipeline_tracks measured 512 best among 512 to 4096 bytes).
std::atomic<int> newStorePageSize{512};
}  // namespace

int PersistentStoreCoordinator::pageSizeForNewStores() {
    return newStorePageSize.load();
}

void PersistentStoreCoordinator::setPageSizeForNewStores(int bytes) {
    if (bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0) {
        newStorePageSize.store(bytes);
    }
}

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::addPersistentStore(
    const std::string& type, const std::string& path, CoreDataError* error, Duration lockWait) {
    CoreDataError ignored;
    CoreDataError* err = error != nullptr ? error : &ignored;
    if (CoreDataFaults::consumeStoreAddFailure()) {
        setError(err, kInjectedError, "Injected failure adding the store at " + path);
        return nullptr;
    }
    if (type != kSQLiteStoreType) {
        setError(err, kModelError, "Unsupported store type " + type);
        return nullptr;
    }
    // A link at the store's path is not followed: what it leads to is no file of this store to
    // write, move aside or replace. The store is not used until the link is gone.
    struct stat existing {};
    const bool existed = ::lstat(path.c_str(), &existing) == 0;
    if (existed && S_ISLNK(existing.st_mode)) {
        setError(err, kCoreDataFileError,
                 "The store file " + path + " is a symbolic link, which is not followed");
        err->problem = "is a symbolic link";
        return nullptr;
    }
    // Nor is a store whose files beside it are not regular files (a folder, a FIFO, a link...):
    // the library would take them for damage, or wait on a FIFO for a writer. They are looked at,
    // never opened, and the store is not used until they are gone; nothing it holds is lost.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        const std::string file = path + companion;
        struct stat beside {};
        if (::lstat(file.c_str(), &beside) == 0 && !S_ISREG(beside.st_mode)) {
            const std::string problem = "is " + kindOfFile(beside.st_mode, "not a regular file");
            setError(err, kCoreDataFileError,
                     "The store's " + std::string(companion + 1) + " file " + file + " " + problem);
            err->companion = companion;
            err->problem = problem;
            return nullptr;
        }
    }
    // An existing path must be a store file with something in it: a directory, a device or a
    // file emptied after its creation is no store of this model.
    if (existed) {
        if (!S_ISREG(existing.st_mode)) {
            setError(err, kCoreDataDamagedStoreError,
                     "The store file " + path + " is not a regular file");
            return nullptr;
        }
        if (existing.st_size == 0) {
            setError(err, kCoreDataDamagedStoreError, "The store file " + path + " is empty");
            return nullptr;
        }
    }
    // Create the file ourselves so that it is readable by the owner only; an existing file is
    // opened as it is (never truncated, its mode kept).
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    const int refused = CoreDataFaults::fileOpenRefusal(path.c_str(), flags);
    int fd = refused != 0 ? -1 : ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        const int system = refused != 0 ? refused : errno;
        setError(err, kCoreDataFileError,
                 "The store file " + path + " cannot be opened: " + std::strerror(system));
        err->systemError = system;
        return nullptr;
    }
    ::close(fd);
    // A file made here that could not become a store (no space, no access to what SQLite makes
    // beside it) goes again once its connection is closed: it holds nothing, and left behind it
    // would be taken for an emptied store.
    MadeStoreFile made(existed ? std::string() : path);
    if (!companionsWritable(path, err)) {
        return nullptr;
    }

    auto impl = std::make_unique<PersistentStore::Impl>();
    if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *err = impl->lastError();
        return nullptr;
    }
    // The lock of another process is waited for `lockWait` here, then kStoreLockWait at most by
    // each operation.
    impl->lockWait = std::max(Duration::zero(), lockWait);
    sqlite3_busy_handler(impl->db, &PersistentStore::Impl::onBusy, impl.get());
    sqlite3_extended_result_codes(impl->db, 1);

    // Nothing is written before the file has shown itself a database of this model that can be
    // written.
    bool create = false;
    if (!checkSchema(*impl, *model_, &create, err)) {
        explainUnopenedCompanion(path, err);
        return nullptr;
    }
    if (!create && !checkIntegrity(*impl, err)) {
        return nullptr;
    }
    if (sqlite3_db_readonly(impl->db, "main") == 1) {
        setError(err, kCoreDataDamagedStoreError,
                 "The store file " + path + " opens read-only (its header allows no writes)");
        return nullptr;
    }
    impl->lockWait = kStoreLockWait;
    if (create) {
        // Before anything is written: the page size of a new file.
        const std::string pageSize = "PRAGMA page_size=" + std::to_string(pageSizeForNewStores());
        sqlite3_exec(impl->db, pageSize.c_str(), nullptr, nullptr, nullptr);
    }
    // Deleted content is zeroed on the pages a change writes anyway, not on freed pages of their
    // own (the next large value reuses those): zeroing them would write every freed page again.
    sqlite3_exec(impl->db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
    // Write-ahead log: a commit is one append, and a process killed mid-write leaves the last
    // committed state. Where the file system refuses it, the rollback journal stays.
    sqlite3_exec(impl->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // A commit is not synced to the disk: a process killed loses nothing committed, but a power
    // loss or a system crash may take back the commits since the log was last synced (at its
    // checkpoints, or written out by the system meanwhile), each whole.
    sqlite3_exec(impl->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (create) {
        std::string sql = "BEGIN IMMEDIATE;";
        for (const auto& entity : model_->entities()) {
            sql += "CREATE TABLE IF NOT EXISTS " + quotedIdentifier(entity.name) + " (";
            for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
                sql += (i > 0 ? ", " : "") + quotedIdentifier(entity.attributes[i].name) + " " +
                       sqlTypeOf(entity.attributes[i].type);
            }
            sql += ");";
            // Rows are found by their first attribute (the key).
            sql += "CREATE INDEX IF NOT EXISTS " +
                   quotedIdentifier(entity.name + "_" + entity.attributes[0].name) + " ON " +
                   quotedIdentifier(entity.name) + " (" +
                   quotedIdentifier(entity.attributes[0].name) + ");";
        }
        sql += "COMMIT;";
        if (!impl->exec(sql.c_str(), err)) {
            sqlite3_exec(impl->db, "ROLLBACK", nullptr, nullptr, nullptr);
            return nullptr;
        }
    }
    made.path.clear();
    auto store = std::shared_ptr<PersistentStore>(new PersistentStore(type, path, std::move(impl)));
    stores_.push_back(store);
    return store;
}

bool PersistentStoreCoordinator::removePersistentStore(
    const std::shared_ptr<PersistentStore>& store, CoreDataError* error) {
    if (CoreDataFaults::consumeStoreRemovalFailure()) {
        setError(error, kInjectedError, "Injected failure removing the store");
        return false;
    }
    auto it = std::find(stores_.begin(), stores_.end(), store);
    if (it == stores_.end()) {
        setError(error, kNoStoreError, "The store is not attached to this coordinator");
        return false;
    }
    stores_.erase(it);
    return true;
}

// --- Objects
// ---------------------------------------------------------------------------------------
ManagedObject::ManagedObject(const EntityDescription& entity, ManagedObjectContext* context)
    : entity_(&entity), context_(context), values_(entity.attributes.size()) {}

AttributeValue ManagedObject::valueForKey(const std::string& attribute) const {
    std::unique_lock<std::recursive_mutex> lock;
    if (context_ != nullptr) {
        lock = std::unique_lock<std::recursive_mutex>(context_->mutex());
    }
    auto index = entity_->attributeIndex(attribute);
    return index ? values_[*index] : AttributeValue{};
}

void ManagedObject::setValueForKey(const std::string& attribute, AttributeValue value) {
    auto index = entity_->attributeIndex(attribute);
    if (!index ||
        (value.index() != 0 && value.index() != variantIndexOf(entity_->attributes[*index].type))) {
        return;
    }
    if (context_ == nullptr) {
        values_[*index] = std::move(value);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(context_->mutex());
    const bool saved = !inserted_ && !deleted_ && rowId_ != 0;
    if (saved && sameStoredValue(values_[*index], value)) {
        return;  // nothing to write
    }
    if (saved) {
        if (changedAttributes_.empty()) {
            changedAttributes_.assign(values_.size(), false);
            savedValues_.assign(values_.size(), AttributeValue{});
        }
        if (!changedAttributes_[*index]) {
            changedAttributes_[*index] = true;
            savedValues_[*index] = std::move(values_[*index]);
        }
    }
    values_[*index] = std::move(value);
    context_->objectDidChange(*this);
}

// --- Context
// ---------------------------------------------------------------------------------------
ManagedObjectContext::ManagedObjectContext(ConcurrencyType type) : type_(type) {}

ManagedObjectContext::~ManagedObjectContext() = default;

std::shared_ptr<PersistentStoreCoordinator> ManagedObjectContext::persistentStoreCoordinator()
    const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return coordinator_;
}

void ManagedObjectContext::setPersistentStoreCoordinator(
    std::shared_ptr<PersistentStoreCoordinator> coordinator) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    coordinator_ = std::move(coordinator);
}

const EntityDescription* ManagedObjectContext::entityNamed(const std::string& name) const {
    return coordinator_ ? coordinator_->managedObjectModel().entity(name) : nullptr;
}

void ManagedObjectContext::registerInserted(const std::shared_ptr<ManagedObject>& object) {
    object->inserted_ = true;
    inserted_.push_back(object);
}

void ManagedObjectContext::objectDidChange(ManagedObject& object) {
    if (object.inserted_ || object.deleted_ || object.rowId_ == 0) {
        return;
    }
    object.updated_ = true;
    changed_[{object.entity_->name, object.rowId_}] = object.shared_from_this();
}

PersistentStore* ManagedObjectContext::targetStore(CoreDataError* error) const {
    if (!coordinator_) {
        setError(error, kNoStoreError, "The context has no persistent store coordinator");
        return nullptr;
    }
    if (coordinator_->persistentStores().empty()) {
        setError(error, kNoStoreError, "The persistent store coordinator has no persistent stores");
        return nullptr;
    }
    return coordinator_->persistentStores().front().get();
}

std::optional<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::fetch(
    const FetchRequest& request, CoreDataError* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (CoreDataFaults::consumeFetchFailure()) {
        setError(error, kInjectedError, "Injected fetch failure");
        return std::nullopt;
    }
    PersistentStore* store = targetStore(error);
    if (store == nullptr) {
        return std::nullopt;
    }
    const EntityDescription* entity = entityNamed(request.entityName);
    if (entity == nullptr) {
        setError(error, kModelError, "No entity named " + request.entityName);
        return std::nullopt;
    }
    std::optional<std::size_t> predicateIndex;
    if (request.equals) {
        predicateIndex = entity->attributeIndex(request.equals->first);
        if (!predicateIndex) {
            setError(error, kModelError,
                     "No attribute " + request.equals->first + " in " + entity->name);
            return std::nullopt;
        }
        AttributeType type = entity->attributes[*predicateIndex].type;
        if (type == AttributeType::Transformable ||
            request.equals->second.index() != variantIndexOf(type)) {
            setError(error, kModelError,
                     "Unsupported predicate on " + entity->name + "." + request.equals->first);
            return std::nullopt;
        }
    }
    auto matches = [&](const ManagedObject& object) {
        return !predicateIndex || object.values_[*predicateIndex] == request.equals->second;
    };

    std::string sql = "SELECT rowid";
    for (const auto& attribute : entity->attributes) {
        sql += ", " + quotedIdentifier(attribute.name);
    }
    sql += " FROM " + quotedIdentifier(entity->name);
    if (predicateIndex) {
        sql += " WHERE " + quotedIdentifier(request.equals->first) + " = ?";
    }
    auto& impl = *store->impl_;
    sqlite3_stmt* stmt = impl.statement(sql, error);
    if (stmt == nullptr) {
        impl.failed(error);
        return std::nullopt;
    }
    if (predicateIndex &&
        !bindValue(stmt, 1, entity->attributes[*predicateIndex].type, request.equals->second)) {
        if (error != nullptr) {
            *error = impl.lastError();
        }
        return std::nullopt;
    }
    std::vector<std::shared_ptr<ManagedObject>> results;
    std::set<std::int64_t> seen;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::int64_t rowId = sqlite3_column_int64(stmt, 0);
        auto changed = changed_.find({entity->name, rowId});
        if (changed != changed_.end()) {
            seen.insert(rowId);
            if (!changed->second->deleted_ && matches(*changed->second)) {
                results.push_back(changed->second);
            }
            continue;
        }
        auto object = std::make_shared<ManagedObject>(*entity, this);
        object->rowId_ = rowId;
        for (std::size_t i = 0; i < entity->attributes.size(); ++i) {
            object->values_[i] =
                columnValue(stmt, static_cast<int>(i + 1), entity->attributes[i].type);
        }
        results.push_back(std::move(object));
    }
    if (rc != SQLITE_DONE) {
        CoreDataError failure = impl.lastError();
        impl.failed(&failure);
        if (error != nullptr) {
            *error = failure;
        }
        sqlite3_reset(stmt);
        return std::nullopt;
    }
    sqlite3_reset(stmt);
    // Saved objects changed in memory so that they now match, and objects not saved yet.
    for (const auto& [id, object] : changed_) {
        if (id.first == entity->name && seen.count(id.second) == 0 && !object->deleted_ &&
            matches(*object)) {
            results.push_back(object);
        }
    }
    for (const auto& object : inserted_) {
        if (object->entity_->name == entity->name && matches(*object)) {
            results.push_back(object);
        }
    }
    return results;
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!object || object->context_ != this || object->deleted_) {
        return;
    }
    if (object->inserted_) {
        inserted_.erase(std::remove(inserted_.begin(), inserted_.end(), object), inserted_.end());
        object->inserted_ = false;
        object->deleted_ = true;
        return;
    }
    if (object->rowId_ != 0) {
        object->deleted_ = true;
        changed_[{object->entity_->name, object->rowId_}] = object;
    }
}

std::optional<std::int64_t> ManagedObjectContext::storeDataVersion(CoreDataError* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    PersistentStore* store = targetStore(error);
    if (store == nullptr) {
        return std::nullopt;
    }
    auto& impl = *store->impl_;
    sqlite3_stmt* stmt = impl.statement("PRAGMA data_version", error);
    if (stmt == nullptr) {
        return std::nullopt;
    }
    std::optional<std::int64_t> version;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        version = sqlite3_column_int64(stmt, 0);
    } else {
        CoreDataError failure = impl.lastError();
        impl.failed(&failure);
        if (error != nullptr) {
            *error = failure;
        }
    }
    sqlite3_reset(stmt);
    return version;
}

bool ManagedObjectContext::hasChanges() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return !inserted_.empty() || !changed_.empty();
}

bool ManagedObjectContext::save(CoreDataError* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (CoreDataFaults::consumeSaveFailure()) {
        setError(error, kInjectedError, "Injected save failure");
        return false;
    }
    if (!hasChanges()) {
        return true;
    }
    PersistentStore* store = targetStore(error);
    if (store == nullptr) {
        return false;
    }
    auto& impl = *store->impl_;
    auto fail = [&](const CoreDataError& e) { return impl.failTransaction(e, error); };
    CoreDataError e;
    if (!impl.step("BEGIN IMMEDIATE", &e)) {
        return fail(e);
    }
    CoreDataFaults::reportSaveStep(SaveStep::Began);

    auto run = [&](sqlite3_stmt* stmt) {
        return stmt != nullptr && sqlite3_step(stmt) == SQLITE_DONE;
    };
    for (const auto& [id, object] : changed_) {
        if (!object->deleted_) {
            continue;
        }
        sqlite3_stmt* stmt =
            impl.statement("DELETE FROM " + quotedIdentifier(id.first) + " WHERE rowid = ?", &e);
        if (stmt == nullptr || sqlite3_bind_int64(stmt, 1, id.second) != SQLITE_OK || !run(stmt)) {
            return fail(stmt != nullptr ? impl.lastError() : e);
        }
    }
    CoreDataFaults::reportSaveStep(SaveStep::DeletesWritten);

    for (const auto& [id, object] : changed_) {
        if (object->deleted_ || !object->updated_) {
            continue;
        }
        // Only the attributes that changed: the row is rewritten in place and its index entries
        // stay as they are.
        const auto& attributes = object->entity_->attributes;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            if (object->changedAttributes_.empty() || object->changedAttributes_[i]) {
                changed.push_back(i);
            }
        }
        std::string sql = "UPDATE " + quotedIdentifier(id.first) + " SET ";
        for (std::size_t n = 0; n < changed.size(); ++n) {
            sql += (n > 0 ? ", " : "") + quotedIdentifier(attributes[changed[n]].name) + " = ?";
        }
        sql += " WHERE rowid = ?";
        sqlite3_stmt* stmt = impl.statement(sql, &e);
        bool bound = stmt != nullptr;
        for (std::size_t n = 0; bound && n < changed.size(); ++n) {
            const std::size_t i = changed[n];
            bound =
                bindValue(stmt, static_cast<int>(n + 1), attributes[i].type, object->values_[i]);
        }
        if (!bound ||
            sqlite3_bind_int64(stmt, static_cast<int>(changed.size() + 1), id.second) !=
                SQLITE_OK ||
            !run(stmt)) {
            return fail(stmt != nullptr ? impl.lastError() : e);
        }
    }
    CoreDataFaults::reportSaveStep(SaveStep::UpdatesWritten);

    std::vector<std::int64_t> newIds;
    for (const auto& object : inserted_) {
        const auto& attributes = object->entity_->attributes;
        std::string sql = "INSERT INTO " + quotedIdentifier(object->entity_->name) + " (";
        std::string values;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            sql += (i > 0 ? ", " : "") + quotedIdentifier(attributes[i].name);
            values += i > 0 ? ", ?" : "?";
        }
        sql += ") VALUES (" + values + ")";
        sqlite3_stmt* stmt = impl.statement(sql, &e);
        bool bound = stmt != nullptr;
        for (std::size_t i = 0; bound && i < attributes.size(); ++i) {
            bound =
                bindValue(stmt, static_cast<int>(i + 1), attributes[i].type, object->values_[i]);
        }
        if (!bound || !run(stmt)) {
            return fail(stmt != nullptr ? impl.lastError() : e);
        }
        newIds.push_back(sqlite3_last_insert_rowid(impl.db));
    }
    CoreDataFaults::reportSaveStep(SaveStep::InsertsWritten);

    if (!impl.step("COMMIT", &e)) {
        return fail(e);
    }
    impl.wrote();
    CoreDataFaults::reportSaveStep(SaveStep::Committed);

    for (std::size_t i = 0; i < inserted_.size(); ++i) {
        inserted_[i]->rowId_ = newIds[i];
        inserted_[i]->inserted_ = false;
    }
    inserted_.clear();
    for (auto& [id, object] : changed_) {
        object->updated_ = false;
        object->savedValues_.clear();
        object->changedAttributes_.clear();
    }
    changed_.clear();
    return true;
}

bool ManagedObjectContext::eraseFreedSpace(CoreDataError* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    PersistentStore* store = targetStore(error);
    if (store == nullptr) {
        return false;
    }
    auto& impl = *store->impl_;
    auto fail = [&](const CoreDataError& e) {
        impl.failTransaction(e, error);
        sqlite3_exec(impl.db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
        return false;
    };
    // Runs `sql` (compiled once and kept) with `value` bound to its one parameter (when given);
    // the first column of its first row, or 0 for a statement without rows.
    auto run = [&](const std::string& sql, std::optional<std::int64_t> value,
                   CoreDataError* e) -> std::optional<std::int64_t> {
        sqlite3_stmt* stmt = impl.statement(sql, e);
        if (stmt == nullptr) {
            return std::nullopt;
        }
        if (value) {
            sqlite3_bind_int64(stmt, 1, *value);
        }
        std::optional<std::int64_t> result;
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            result = sqlite3_column_int64(stmt, 0);
        } else if (rc == SQLITE_DONE) {
            result = 0;
        } else {
            *e = impl.lastError();
        }
        sqlite3_reset(stmt);
        return result;
    };
    CoreDataError e;
    // The free pages are taken by zeros written in a column of no index, then given back with
    // secure deletion on, which writes them as zeros: in one transaction, so no row changes.
    const EntityDescription* entity = nullptr;
    for (const auto& candidate : coordinator_->managedObjectModel().entities()) {
        if (candidate.attributes.size() > 1) {
            entity = &candidate;
            break;
        }
    }
    auto freePages = run("PRAGMA freelist_count", std::nullopt, &e);
    auto pageSize = run("PRAGMA page_size", std::nullopt, &e);
    if (!freePages || !pageSize) {
        return fail(e);
    }
    if (*freePages > 0 && entity != nullptr) {
        const std::string table = quotedIdentifier(entity->name);
        const std::string insert = "INSERT INTO " + table + " (" +
                                   quotedIdentifier(entity->attributes[1].name) +
                                   ") VALUES (zeroblob(?))";
        if (!impl.exec("PRAGMA secure_delete=ON", &e) || !impl.exec("BEGIN IMMEDIATE", &e)) {
            return fail(e);
        }
        // A value of at most 256 MiB at a time, a little more than the free pages hold.
        constexpr std::int64_t kChunk = std::int64_t{256} << 20;
        std::vector<std::int64_t> rows;
        for (std::int64_t left = *freePages; left > 0;) {
            const std::int64_t bytes = std::min(kChunk, (left + 2) * *pageSize);
            if (!run(insert, bytes, &e)) {
                return fail(e);
            }
            rows.push_back(sqlite3_last_insert_rowid(impl.db));
            auto now = run("PRAGMA freelist_count", std::nullopt, &e);
            if (!now) {
                return fail(e);
            }
            left = *now;
        }
        for (std::int64_t row : rows) {
            if (!run("DELETE FROM " + table + " WHERE rowid = ?", row, &e)) {
                return fail(e);
            }
        }
        if (!impl.exec("COMMIT", &e)) {
            return fail(e);
        }
        impl.wrote();
        sqlite3_exec(impl.db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
    }
    // Without a write-ahead log (the file system refused one) this does nothing.
    if (sqlite3_wal_checkpoint_v2(impl.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
        SQLITE_OK) {
        return fail(impl.lastError());
    }
    return true;
}

void ManagedObjectContext::rollback() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& object : inserted_) {
        object->inserted_ = false;
        object->deleted_ = true;  // never saved: gone
    }
    inserted_.clear();
    for (auto& [id, object] : changed_) {
        for (std::size_t i = 0; i < object->changedAttributes_.size(); ++i) {
            if (object->changedAttributes_[i]) {
                object->values_[i] = std::move(object->savedValues_[i]);
            }
        }
        object->savedValues_.clear();
        object->changedAttributes_.clear();
        object->updated_ = false;
        object->deleted_ = false;
    }
    changed_.clear();
}

}  // namespace quorvel::platform
