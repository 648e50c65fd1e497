#pragma once
// Where the log keeps its background-task counters: numbers under the counters' keys that outlive
// the process. The store implements it; `taskCounterStore()` answers the one store (defined beside
// `PersistentManager`), so the log reads and writes the counters without reaching up to the store.
#include <string>

namespace quorvel {

class TaskCounterStore {
public:
    /// The number stored under `key`; 0 when none is.
    virtual double readCounter(const std::string& key) = 0;
    /// Stores `value` under `key`, replacing the earlier number.
    virtual void storeCounter(const std::string& key, double value) = 0;

protected:
    ~TaskCounterStore() = default;
};

/// The store of the task counters (defined beside `PersistentManager`).
TaskCounterStore& taskCounterStore();

}  // namespace quorvel
