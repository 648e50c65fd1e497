#pragma once
// The registry of host tracking-listener classes. The classes are kept by runtime name, in
// registration order and each once, in the store under "QVLocalForwardingClasses", so they
// survive relaunches; every delivered position creates a fresh instance of each class. A name
// whose class cannot be found (or no longer conforms) is skipped silently and stays registered.
#include <optional>
#include <string>
#include <vector>

#include "base/ClassRegistrationsUtility.h"
#include "platform/runtime/ClassRegistry.h"

namespace quorvel {

class PositionModel;

class LocalForwardManager {
public:
    static LocalForwardManager& shared();

    /// Appends the class's name to the list unless it is there already.
    void registerClass(const platform::ClassRef& type);
    /// Removes the class's name; answers whether it was registered.
    bool deregisterClass(const platform::ClassRef& type);
    /// Hands the position to a new instance of every registered class, in list order.
    void forwardReceivedLocation(const PositionModel& location);
    /// Stores an empty list.
    void removeAllRegisteredClasses();
    /// The registered classes that exist and conform, in list order; nothing when none does.
    std::optional<std::vector<platform::ClassRef>> getAllClasses();

    LocalForwardManager(const LocalForwardManager&) = delete;
    LocalForwardManager& operator=(const LocalForwardManager&) = delete;

private:
    LocalForwardManager() = default;
    std::vector<std::string> readList() const;

    ClassRegistrationsUtility classUtility;
    const std::string registrationsKey = "QVLocalForwardingClasses";
};

}  // namespace quorvel
