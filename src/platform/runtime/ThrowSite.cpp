// The call stack of an exception is the stack where it was thrown, as the phone OS records it on
// the exception object: by the time the main loop catches an escaping exception the frames of the
// code that threw it are gone. Every throw passes through the C++ runtime's __cxa_throw; this
// definition (the executable's own, which the dynamic linker prefers) records the stack of the
// thread's latest throw and hands on to the runtime's.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "platform/runtime/ThrowSite.h"

namespace quorvel::platform {
namespace {

struct ThrowRecord {
    void* object = nullptr;
    void* frames[kThrowSiteFrames];
    int count = 0;
};

thread_local ThrowRecord lastThrow;

using CxaThrow = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));

CxaThrow runtimeThrow() {
    static CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return next;
}

}  // namespace

int throwSiteFrames(void* object, void** frames) {
    if (object == nullptr || object != lastThrow.object) {
        return 0;
    }
    for (int i = 0; i < lastThrow.count; ++i) {
        frames[i] = lastThrow.frames[i];
    }
    return lastThrow.count;
}

}  // namespace quorvel::platform

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type,
                            void(_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
    using namespace quorvel::platform;
    lastThrow.object = object;
    lastThrow.count = backtrace(lastThrow.frames, kThrowSiteFrames);
    CxaThrow next = runtimeThrow();
    if (next == nullptr) {
        std::abort();
    }
    next(object, type, destructor);
    std::abort();  // the runtime's throw does not return
}

}  // namespace __cxxabiv1
