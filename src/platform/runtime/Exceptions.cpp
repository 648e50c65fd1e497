/*
 * Reports exceptions that escape to the top and then ends the process. A mutex-guarded handler
 * slot, emptied at every platform reset, receives an ExceptionInfo that describeException builds.
 * To build it, the function rethrows the exception_ptr to learn its name and reason. It then takes
 * the throw-site frames from throwSiteFrames, or the current backtrace, and names each frame
 * through symbolLine. symbolLine finds a frame's module with dladdr and searches a cached
 * ModuleSymbols. That cache reads the module file's full ELF symbol table, so local functions get
 * names too. callHostCode leaves a frame of its own on the stack while the host's code runs.
 */
#include "platform/runtime/Exceptions.h"

#include "platform/runtime/ProcessState.h"
#include "platform/runtime/ThrowSite.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <map>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace quorvel::platform {
namespace {

struct HandlerState {
    std::mutex mutex;
    UncaughtExceptionHandler handler;
};

HandlerState& handlerState() {
    // Built once and never deleted; the reset hook is registered at construction.
    static HandlerState* s = [] {
        auto* made = new HandlerState;
        // The handler is the launch's own: a new launch starts with none installed.
        atPlatformReset(PlatformService::Exceptions, [made](ResetDepth) {
            // The old handler is swapped out under the lock but destroyed when the lambda ends,
            // after the lock is released, so destroying captured state cannot re-enter this mutex
            // while it is held.
            UncaughtExceptionHandler forgotten;
            {
                std::lock_guard<std::mutex> lock(made->mutex);
                forgotten.swap(made->handler);
            }
        });
        return made;
    }();
    return *s;
}

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // Any failure, such as a name that is not a mangled C++ name, returns the input unchanged.
    return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// The full symbol table of one module (an executable or a shared library), local symbols
// included: the dynamic symbols alone leave out static and anonymous-namespace functions and the
// split-off parts of optimised functions (".cold", ".part"), whose frames would have no name.
class ModuleSymbols {
public:
    explicit ModuleSymbols(const std::string& path) {
        // An unreadable file leaves the table empty: every find then returns false and symbolLine
        // falls back to dladdr's name.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        load(fd);
        ::close(fd);
        // find's binary search depends on this sort by start address.
        std::sort(symbols_.begin(), symbols_.end());
    }
    bool positionIndependent() const { return positionIndependent_; }

    /// The name and start of the function holding `offset` (file-relative for a
    /// position-independent module); false when no function holds it.
    bool find(std::uint64_t offset, std::string* name, std::uint64_t* start) const {
        // Only start takes part in the comparison, so upper_bound yields the first symbol starting
        // after offset, and the one before it is the last starting at or before it. With symbols
        // at 0x100 (size 0x40) and 0x200, offset 0x130 steps back to 0x100 and is found. Offset
        // 0x150 also steps back to 0x100 but lies past 0x140, so find returns false.
        auto it = std::upper_bound(symbols_.begin(), symbols_.end(),
                                   Symbol{offset, UINT64_MAX, std::string()});
        if (it == symbols_.begin()) {
            return false;
        }
        --it;
        if (offset >= it->start + it->size) {
            return false;
        }
        *name = it->name;
        *start = it->start;
        return true;
    }

private:
    struct Symbol {
        std::uint64_t start;
        std::uint64_t size;
        std::string name;
        bool operator<(const Symbol& other) const { return start < other.start; }
    };

    static bool readAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
        // A short read counts as failure, so partly read headers or tables are never used.
        return ::pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }

    void load(int fd) {
        Elf64_Ehdr header;
        // Only 64-bit ELF with the standard section-header size and at most 4096 sections is read,
        // which bounds the section allocation below.
        if (!readAt(fd, &header, sizeof header, 0) ||
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
            header.e_shnum == 0 || header.e_shnum > 4096) {
            return;
        }
        // In an ET_DYN module, symbol values are relative to the load base, so callers subtract
        // the base before searching.
        positionIndependent_ = header.e_type == ET_DYN;
        std::vector<Elf64_Shdr> sections(header.e_shnum);
        if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
            return;
        }
        for (const auto& table : sections) {
            // Only SHT_SYMTAB, the full table, is read. sh_link must name an existing section (its
            // string table), and tables over 256 MiB are skipped.
            if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size() ||
                table.sh_entsize != sizeof(Elf64_Sym) || table.sh_size > (256u << 20)) {
                continue;
            }
            const auto& strings = sections[table.sh_link];
            if (strings.sh_size > (256u << 20)) {
                continue;
            }
            std::vector<Elf64_Sym> entries(table.sh_size / sizeof(Elf64_Sym));
            std::string names(strings.sh_size, '\0');
            if (!readAt(fd, entries.data(), entries.size() * sizeof(Elf64_Sym), table.sh_offset) ||
                !readAt(fd, names.data(), names.size(), strings.sh_offset)) {
                continue;
            }
            for (const auto& entry : entries) {
                // Only functions with a nonzero address and a size are kept. The name offset must
                // fall inside the string section, and c_str stops at the first NUL.
                if (ELF64_ST_TYPE(entry.st_info) != STT_FUNC || entry.st_value == 0 ||
                    entry.st_size == 0 || entry.st_name >= names.size()) {
                    continue;
                }
                symbols_.push_back(Symbol{entry.st_value, entry.st_size,
                                          std::string(names.c_str() + entry.st_name)});
            }
        }
    }

    bool positionIndependent_ = false;
    std::vector<Symbol> symbols_;
};

// One line of a call stack in the C library's form, "module(symbol+0xoffset) [0xaddress]", with
// names from the module's full symbol table. A return address is looked up one byte back: a call
// that never returns may be the last instruction of its function.
std::string symbolLine(void* frame) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
    // Address zero is left as is rather than wrapping to the top of the range.
    const std::uintptr_t lookup = address > 0 ? address - 1 : address;
    Dl_info info{};
    char buffer[64];
    // Without a module, the line holds only the bracketed address.
    if (dladdr(reinterpret_cast<void*>(lookup), &info) == 0 || info.dli_fname == nullptr) {
        std::snprintf(buffer, sizeof buffer, "[0x%" PRIxPTR "]", address);
        return buffer;
    }
    static std::mutex mutex;
    // Modules are loaded at most once per file path, under the mutex. The cache is never deleted,
    // so it survives resets.
    static auto* modules = new std::map<std::string, std::unique_ptr<ModuleSymbols>>;
    std::string module = info.dli_fname;
    std::string name;
    std::uint64_t start = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The main program is named as it was started (perhaps relative to another directory).
        std::string file = module.empty() || module == program_invocation_name
                               ? std::string("/proc/self/exe")
                               : module;
        auto& symbols = (*modules)[file];
        if (!symbols) {
            symbols = std::make_unique<ModuleSymbols>(file);
        }
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        // Example: a module loaded at base 0x55550000 and a return address of 0x55551234 give
        // lookup 0x55551233 and file offset 0x1233. A symbol found at 0x1200 becomes 0x55551200,
        // and the line shows +0x34.
        const std::uint64_t offset = symbols->positionIndependent() ? lookup - base : lookup;
        if (symbols->find(offset, &name, &start) && symbols->positionIndependent()) {
            start += base;
        }
    }
    // dladdr's dynamic symbol is used only when the full table named nothing.
    if (name.empty() && info.dli_sname != nullptr) {
        name = info.dli_sname;
        start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    std::string line = module + "(";
    if (!name.empty()) {
        std::snprintf(buffer, sizeof buffer, "+0x%" PRIxPTR, address - start);
        line += name + buffer;
    } else {
        std::snprintf(buffer, sizeof buffer, "+0x%" PRIxPTR,
                      address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        line += buffer;
    }
    std::snprintf(buffer, sizeof buffer, ") [0x%" PRIxPTR "]", address);
    return line + buffer;
}

}  // namespace

UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
    auto& s = handlerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The replaced handler is moved out and returned, leaving the caller free to chain to it.
    auto previous = std::move(s.handler);
    s.handler = std::move(handler);
    return previous;
}

UncaughtExceptionHandler uncaughtExceptionHandler() {
    auto& s = handlerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy is returned, so the caller runs the handler without holding the lock.
    return s.handler;
}

ExceptionInfo describeException(std::exception_ptr exception) {
    ExceptionInfo info;
    try {
        // A null exception_ptr skips the rethrow and is reported as UnknownException with no
        // reason.
        if (exception) {
            std::rethrow_exception(exception);
        }
        info.name = "UnknownException";
    } catch (const NamedException& e) {
        info.name = e.name();
        info.reason = e.what();
    } catch (const std::exception& e) {
        info.name = demangle(typeid(e).name());
        info.reason = e.what();
    } catch (...) {
        // For values that are not std::exception, such as a thrown int, only the type's name is
        // known, and the reason stays absent.
        const std::type_info* type = abi::__cxa_current_exception_type();
        info.name = type != nullptr ? demangle(type->name()) : "UnknownException";
    }
    // The stack where the exception was thrown; the current one when that is not known.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*),
                  "an exception pointer holds the thrown object's address");
    void* object = nullptr;
    // For a null exception_ptr this copies a null object pointer.
    std::memcpy(&object, static_cast<const void*>(&exception), sizeof(object));
    void* frames[kThrowSiteFrames];
    int count = throwSiteFrames(object, frames);
    // When no frames come back for the thrown object, the current stack is used instead, which
    // includes describeException's own frame.
    if (count == 0) {
        count = backtrace(frames, kThrowSiteFrames);
    }
    for (int i = 0; i < count; ++i) {
        info.callStackReturnAddresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
        info.callStackSymbols.push_back(symbolLine(frames[i]));
    }
    // An absent reason leaves "name: " with nothing after the colon.
    info.debugDescription = info.name + ": " + info.reason.value_or("");
    return info;
}

std::optional<std::string> demangledSymbol(const std::string& mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !out) {
        return std::nullopt;
    }
    return std::string(out.get());
}

// noinline keeps this a real, separately named frame that a call-stack line can match.
[[gnu::noinline]] void callHostCode(void (*run)(void*), void* context) {
    run(context);
    // Work after the call keeps it from becoming a jump: this frame must be on the stack while
    // the host's code runs.
    asm volatile("" ::: "memory");
}

void handleUncaughtException(std::exception_ptr exception) {
    ExceptionInfo info = describeException(exception);
    // The handler is copied out first, so it runs unlocked and may itself install another handler.
    UncaughtExceptionHandler handler = uncaughtExceptionHandler();
    if (handler) {
        handler(info);
    }
    // This runs only when the handler returns; then the process always aborts.
    std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
                 info.name.c_str(), info.reason.value_or("").c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvel::platform
