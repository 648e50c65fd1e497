#pragma once
// Process state that a test (or a tool that runs many launches in one process) can forget.
//
// A host process builds the framework's services once and keeps them until it ends; a test run
// of many tests in one process must start each test as a fresh launch would. Everything that
// lives for the process registers here how it is forgotten:
// - a service built on first use keeps its instance in a `ProcessSlot`; a reset retires the
//   instance and the next use builds a new one;
// - a process-wide flag or setting registers a forgetting with `atEveryProcessReset`;
// - each platform service registers its own reset, run in the order of `PlatformService`
//   (the main loop first, so that no task of the forgotten launch runs afterwards).
//
// `resetProcessState` is for tests and tools only: a host never calls it.
//
// A retired object is never deleted: its destructor could call into the platform, and a stale
// callback that still points at it must find live memory. It stays reachable in a kept list;
// what it holds of the OS (a database connection, an open file) is released by its hook.
#include <functional>

namespace quorvel::platform {

/// How much of the process a reset forgets.
enum class ResetDepth {
    /// What a new launch of the application would not have: objects, tasks, timers, observers,
    /// open connections. Settings, files and virtual time stay.
    Objects,
    /// The same, in a forked child: handles inherited from the parent (a database connection)
    /// are abandoned, never closed, so that the parent's files stay as they are.
    ChildStart,
    /// Objects, and every setting back to its default: the state of a fresh process.
    Everything,
};

/// The platform services in the order their resets run.
enum class PlatformService {
    MainLoop,
    OperationQueue,
    HttpSession,
    DeviceSimulator,
    Application,
    UserInterface,
    Console,
    Clock,
    Files,
    Bundle,
    ClassRegistry,
    Uuid,
    Exceptions,
    CoreDataFaults,
    StoreHolds,
    Reachability,
    TlsTrust,
    ProtectedValues,
};

/// Registers a forgetting that runs at the next reset only (an object built in this launch).
void atProcessReset(std::function<void(ResetDepth)> forget);
/// Registers a forgetting that runs at every reset (a process-wide flag or setting).
void atEveryProcessReset(std::function<void(ResetDepth)> forget);
/// Registers the reset of a platform service; it runs at every reset, in service order, after the
/// framework's forgettings.
void atPlatformReset(PlatformService service, std::function<void(ResetDepth)> reset);

/// Forgets the process state down to `depth`: the registered forgettings, newest first, then the
/// platform services in order. For tests and tools; a host never calls it.
void resetProcessState(ResetDepth depth);

/// Keeps `object` reachable for the rest of the process (a retired service; see above).
void keepRetired(const void* object);

/// The instance of a service built on first use, forgotten at a reset. Replaces
/// `static T* instance = new T;` inside the class's own accessor (so private constructors stay
/// private): `static ProcessSlot<T> slot; return *slot.get([] { return new T; });`.
/// Trivially destructible: nothing runs at exit.
template <typename T>
class ProcessSlot {
public:
    constexpr ProcessSlot() = default;

    /// The instance, built by `make` when there is none since the last reset.
    template <typename Make>
    T* get(Make&& make) {
        if (object_ == nullptr) {
            publish(make());
        }
        return object_;
    }
    /// The instance, built by `make` when there is none; `release` runs when a reset retires it
    /// (it closes what the instance holds of the OS; the depth tells whether it may).
    template <typename Make, typename Release>
    T* get(Make&& make, Release&& release) {
        if (object_ == nullptr) {
            publish(make(), std::function<void(T&, ResetDepth)>(release));
        }
        return object_;
    }
    /// Makes `object` the instance (built before it is reachable, or published early so that
    /// what it calls while starting finds it).
    void publish(T* object, std::function<void(T&, ResetDepth)> release = nullptr) {
        object_ = object;
        atProcessReset([this, object, release](ResetDepth depth) {
            if (release) {
                release(*object, depth);
            }
            keepRetired(object);
            if (object_ == object) {
                object_ = nullptr;
            }
        });
    }
    /// The instance, or null when none is built.
    T* peek() const { return object_; }

private:
    T* object_ = nullptr;
};

}  // namespace quorvel::platform
