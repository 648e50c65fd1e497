#include "platform/runtime/Exceptions.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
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
    static HandlerState* s = new HandlerState;
    return *s;
}

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

}  // namespace

UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
    auto& s = handlerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto previous = std::move(s.handler);
    s.handler = std::move(handler);
    return previous;
}

UncaughtExceptionHandler uncaughtExceptionHandler() {
    auto& s = handlerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.handler;
}

ExceptionInfo describeException(std::exception_ptr exception) {
    ExceptionInfo info;
    try {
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
        const std::type_info* type = abi::__cxa_current_exception_type();
        info.name = type != nullptr ? demangle(type->name()) : "UnknownException";
    }
    void* frames[64];
    int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        info.callStackReturnAddresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
        info.callStackSymbols.emplace_back(symbols != nullptr ? symbols[i] : "?");
    }
    std::free(symbols);
    info.debugDescription = info.name + ": " + info.reason.value_or("");
    return info;
}

void handleUncaughtException(std::exception_ptr exception) {
    ExceptionInfo info = describeException(exception);
    UncaughtExceptionHandler handler = uncaughtExceptionHandler();
    if (handler) {
        handler(info);
    }
    std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
                 info.name.c_str(), info.reason.value_or("").c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvel::platform
