#pragma once
// Host classes registered by name. Host code registers a class with QV_REGISTER_CLASS(MyClass);
// the framework then finds it by its runtime name ("Module.Class", the module being the host's
// executable name unless given), creates fresh instances with the no-argument constructor and
// tests conformance to a protocol with a dynamic_cast. Nothing is ever resolved outside this
// registry.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/runtime/Exceptions.h"
#include "platform/runtime/Object.h"

namespace quorvel::platform {

/// A registered class: its runtime name and a factory of fresh instances.
class ClassRef {
public:
    ClassRef() = default;
    ClassRef(std::string name, std::function<std::shared_ptr<Object>()> factory,
             std::type_index type)
        : name_(std::move(name)), factory_(std::move(factory)), type_(type) {}
    const std::string& name() const { return name_; }
    /// A fresh instance; the class's constructor is the host's code.
    std::shared_ptr<Object> instantiate() const {
        std::shared_ptr<Object> instance;
        if (factory_) {
            runHostCode([&] { instance = factory_(); });
        }
        return instance;
    }
    /// Whether instances of this class are a `Protocol`.
    template <typename Protocol>
    bool conformsTo() const {
        auto instance = instantiate();
        return instance && std::dynamic_pointer_cast<Protocol>(instance) != nullptr;
    }
    /// A fresh instance seen through `Protocol`, or null when the class does not conform.
    template <typename Protocol>
    std::shared_ptr<Protocol> instantiateAs() const {
        return std::dynamic_pointer_cast<Protocol>(instantiate());
    }
    std::type_index type() const { return type_; }
    bool operator==(const ClassRef& other) const { return name_ == other.name_; }

private:
    std::string name_;
    std::function<std::shared_ptr<Object>()> factory_;
    std::type_index type_ = typeid(void);
};

class ClassRegistry {
public:
    /// Registers a class under `name` (replacing an earlier class of that name).
    static void registerClass(const ClassRef& cls);
    /// Removes a class (a host that no longer ships it).
    static void unregisterClass(const std::string& name);
    /// The class of that runtime name, or nothing.
    static std::optional<ClassRef> classFromString(const std::string& name);
    /// The runtime name of a registered C++ type, or nothing.
    static std::optional<ClassRef> classOf(std::type_index type);
    static std::vector<std::string> registeredNames();

    /// The module part of runtime names given to classes registered without one.
    static void setDefaultModuleName(const std::string& module);
    static std::string defaultModuleName();
};

/// The runtime name of a class: "Module.Class".
inline std::string stringFromClass(const ClassRef& cls) {
    return cls.name();
}
inline std::optional<ClassRef> classFromString(const std::string& name) {
    return ClassRegistry::classFromString(name);
}

/// The registered class of C++ type T, or nothing when T was not registered.
template <typename T>
std::optional<ClassRef> classOf() {
    return ClassRegistry::classOf(std::type_index(typeid(T)));
}

namespace detail {
struct ClassRegistrar {
    ClassRegistrar(const char* module, const char* className,
                   std::function<std::shared_ptr<Object>()> factory, std::type_index type);
};
}  // namespace detail

}  // namespace quorvel::platform

#define QV_DETAIL_CONCAT2(a, b) a##b
#define QV_DETAIL_CONCAT(a, b) QV_DETAIL_CONCAT2(a, b)

/// Registers host class `Cls` (default-constructible, derived from platform::Object) under
/// "<default module>.Cls".
#define QV_REGISTER_CLASS(Cls)                                                                     \
    static ::quorvel::platform::detail::ClassRegistrar QV_DETAIL_CONCAT(qvClassRegistrar_, Cls)(   \
        nullptr, #Cls,                                                                             \
        [] {                                                                                       \
            return std::static_pointer_cast<::quorvel::platform::Object>(std::make_shared<Cls>()); \
        },                                                                                         \
        std::type_index(typeid(Cls)))

/// Registers host class `Cls` under "Module.Cls".
#define QV_REGISTER_CLASS_IN_MODULE(Module, Cls)                                                   \
    static ::quorvel::platform::detail::ClassRegistrar QV_DETAIL_CONCAT(qvClassRegistrar_, Cls)(   \
        #Module, #Cls,                                                                             \
        [] {                                                                                       \
            return std::static_pointer_cast<::quorvel::platform::Object>(std::make_shared<Cls>()); \
        },                                                                                         \
        std::type_index(typeid(Cls)))
