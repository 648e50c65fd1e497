/*
 * Keeps one process-wide map from runtime name to ClassRef behind a mutex, filled by static
 * registrars as the program starts and by explicit registration later. Classes registered without
 * a module are also remembered by bare class name, so a later change of default module can rename
 * them. A reset to defaults restores the map, the module name and that bare-name list to what they
 * were at the first such reset.
 */
#include "platform/runtime/ClassRegistry.h"

#include <map>
#include <mutex>

#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {
struct RegistryState {
    std::mutex mutex;
    std::map<std::string, ClassRef> byName;
    std::string defaultModule = "HostApp";
    // Registrations made before the default module was changed keep a placeholder module so
    // that their runtime name follows the current default.
    std::map<std::string, std::string> unqualified;  // class name -> registered name
};
RegistryState& registry() {
    // Created once and not deleted, so registrars in other translation units and reset hooks can
    // reach it whatever the order of static initialisation and destruction.
    static RegistryState* s = [] {
        auto* made = new RegistryState;
        // The classes registered before the first reset are the program's own (registered as it
        // starts); a reset to defaults goes back to them and to the default module name.
        atPlatformReset(PlatformService::ClassRegistry, [made](ResetDepth depth) {
            if (depth != ResetDepth::Everything) {
                return;
            }
            std::lock_guard<std::mutex> lock(made->mutex);
            // The snapshot is taken inside the first Everything reset, so every later reset
            // returns to the classes present at that moment.
            static auto* snapshot = new RegistryState;
            static bool taken = false;
            if (!taken) {
                snapshot->byName = made->byName;
                snapshot->defaultModule = made->defaultModule;
                snapshot->unqualified = made->unqualified;
                taken = true;
            }
            made->byName = snapshot->byName;
            made->defaultModule = snapshot->defaultModule;
            made->unqualified = snapshot->unqualified;
        });
        return made;
    }();
    return *s;
}
}  // namespace

void ClassRegistry::registerClass(const ClassRef& cls) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byName[cls.name()] = cls;
}

void ClassRegistry::unregisterClass(const std::string& name) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byName.erase(name);
}

std::optional<ClassRef> ClassRegistry::classFromString(const std::string& name) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byName.find(name);
    if (it == r.byName.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<ClassRef> ClassRegistry::classOf(std::type_index type) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Linear search in name order; with one type registered under two names, the alphabetically
    // first name wins.
    for (auto& [name, cls] : r.byName) {
        if (cls.type() == type) {
            return cls;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ClassRegistry::registeredNames() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (auto& [name, cls] : r.byName) {
        names.push_back(name);
    }
    return names;
}

void ClassRegistry::setDefaultModuleName(const std::string& module) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::map<std::string, ClassRef> renamed;
    // Each bare-name entry whose class is still registered gets a new ClassRef under
    // "module.class" wrapping the old factory, and its recorded name is updated; e.g. with module
    // "Tool", Foo moves from "HostApp.Foo" to "Tool.Foo".
    for (auto& [cls, registeredName] : r.unqualified) {
        auto it = r.byName.find(registeredName);
        if (it != r.byName.end()) {
            ClassRef ref(
                module + "." + cls, [f = it->second] { return f.instantiate(); },
                it->second.type());
            r.byName.erase(it);
            registeredName = ref.name();
            renamed[ref.name()] = ref;
        }
    }
    // Renamed classes are inserted after the loop, replacing any class already registered under
    // the same name.
    for (auto& [n, ref] : renamed) {
        r.byName[n] = ref;
    }
    r.defaultModule = module;
}

std::string ClassRegistry::defaultModuleName() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.defaultModule;
}

detail::ClassRegistrar::ClassRegistrar(const char* module, const char* className,
                                       std::function<std::shared_ptr<Object>()> factory,
                                       std::type_index type) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A null module takes the current default, e.g. "HostApp.Foo", and is recorded by bare name
    // for later renaming; a registration replaces an earlier one of the same name.
    std::string name =
        std::string(module != nullptr ? module : r.defaultModule.c_str()) + "." + className;
    if (module == nullptr) {
        r.unqualified[className] = name;
    }
    r.byName[name] = ClassRef(name, std::move(factory), type);
}

}  // namespace quorvel::platform
