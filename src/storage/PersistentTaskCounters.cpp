// The log's task counters kept as numbers of the store.
#include "diagnostics/TaskCounterStore.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

class PersistentTaskCounters final : public TaskCounterStore {
public:
    double readCounter(const std::string& key) override {
        return PersistentManager::shared().readDouble(key);
    }
    void storeCounter(const std::string& key, double value) override {
        PersistentManager::shared().storeDouble(key, value);
    }
};

}  // namespace

TaskCounterStore& taskCounterStore() {
    static PersistentTaskCounters* instance = new PersistentTaskCounters;
    return *instance;
}

}  // namespace quorvel
