#pragma once
// The uncaught-exception handler: an exception escaping a main-loop task reaches the installed
// handler with a name, a reason and the call stack; then the process ends.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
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

/// Runs `body`, which calls code of the host's (a block, a completion, a listener). This call's
/// own frame stays on the stack while the host's code runs, whatever the optimiser did to the
/// frames around it, and marks where control passed into the host: an exception thrown inside
/// it with no frame of the framework's in between is the host's.
void callHostCode(const std::function<void()>& body);

/// The symbol of callHostCode's frame, as a call-stack line names it.
inline constexpr const char* kHostCodeFrameSymbol =
    "_ZN7quorvel8platform12callHostCodeERKSt8functionIFvvEE";

/// A callable of the host's, wrapped so that every call of it runs through callHostCode; empty
/// when `callable` is.
template <typename... Args>
std::function<void(Args...)> hostCallable(std::function<void(Args...)> callable) {
    if (!callable) {
        return callable;
    }
    return [callable = std::move(callable)](Args... args) {
        callHostCode([&] { callable(std::forward<Args>(args)...); });
    };
}

}  // namespace quorvel::platform
