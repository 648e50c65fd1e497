#pragma once
// The uncaught-exception handler: an exception escaping a main-loop task reaches the installed
// handler with a name, a reason and the call stack; then the process ends.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvel::platform {

struct ExceptionInfo {
    std::string name;                   // the exception's type name
    std::optional<std::string> reason;  // what() of a std::exception, absent otherwise
    std::vector<std::string> callStackSymbols;
    std::vector<std::uintptr_t> callStackReturnAddresses;
    std::string debugDescription;  // "name: reason"
};

/// An exception with an explicit name, for code that wants to raise a named exception.
class NamedException : public std::runtime_error {
public:
    NamedException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

using UncaughtExceptionHandler = std::function<void(const ExceptionInfo&)>;

/// Installs `handler`, returning the one it replaces (so callers can chain).
UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler);
UncaughtExceptionHandler uncaughtExceptionHandler();

/// Describes an exception (name, reason, the current call stack).
ExceptionInfo describeException(std::exception_ptr exception);

/// The readable form of a mangled C++ symbol name; nothing when it does not read as one.
std::optional<std::string> demangledSymbol(const std::string& mangled);

/// Passes the exception to the installed handler, then ends the process (abnormally).
[[noreturn]] void handleUncaughtException(std::exception_ptr exception);

/// Runs `run(context)`, which calls code of the host's (a block, a completion, a listener). This
/// call's own frame stays on the stack while the host's code runs, whatever the optimiser did to
/// the frames around it, and marks where control passed into the host: an exception thrown inside
/// it with no frame of the framework's in between is the host's. Call it through runHostCode.
void callHostCode(void (*run)(void*), void* context);

/// Runs `call()` through callHostCode. `call` does nothing but call the host's code: its body
/// runs in the frame of runHostCode's own thunk, which counts as neither the framework's nor the
/// host's (work of the framework's belongs before it).
template <typename Call>
void runHostCode(Call&& call) {
    using Callable = std::remove_reference_t<Call>;
    callHostCode([](void* context) { (*static_cast<Callable*>(context))(); },
                 const_cast<void*>(static_cast<const void*>(std::addressof(call))));
}

/// The symbol of callHostCode's frame, as a call-stack line names it.
inline constexpr const char* kHostCodeFrameSymbol = "_ZN7quorvel8platform12callHostCodeEPFvPvES1_";
/// The start of the symbol of runHostCode's thunk (a function local to runHostCode).
inline constexpr const char* kHostCodeThunkSymbolStart = "_ZZN7quorvel8platform11runHostCode";

}  // namespace quorvel::platform
