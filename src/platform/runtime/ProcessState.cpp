/*
 * Holds every registered forgetting in one never-deleted, mutex-guarded registry. That registry
 * keeps one-shot hooks, every-reset hooks, per-service resets keyed by PlatformService, and the
 * list of retired objects. Each registration only appends under the lock. resetProcessState takes
 * the lists out under the lock and runs them unlocked.
 */
#include "platform/runtime/ProcessState.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::platform {
namespace {

using Forget = std::function<void(ResetDepth)>;

struct ResetRegistry {
    std::mutex mutex;
    std::vector<Forget> once;
    std::vector<Forget> always;
    std::map<PlatformService, std::vector<Forget>> platform;
    // Only ever appended to, so every retired object stays reachable.
    std::vector<const void*> retired;
};

ResetRegistry& resetRegistry() {
    // Never deleted, so registration and resets stay usable during exit.
    static ResetRegistry* r = new ResetRegistry;
    return *r;
}

}  // namespace

void atProcessReset(std::function<void(ResetDepth)> forget) {
    auto& r = resetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.once.push_back(std::move(forget));
}

void atEveryProcessReset(std::function<void(ResetDepth)> forget) {
    auto& r = resetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.always.push_back(std::move(forget));
}

void atPlatformReset(PlatformService service, std::function<void(ResetDepth)> reset) {
    auto& r = resetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.platform[service].push_back(std::move(reset));
}

void keepRetired(const void* object) {
    auto& r = resetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Duplicates are kept; the list is never searched.
    r.retired.push_back(object);
}

void resetProcessState(ResetDepth depth) {
    auto& r = resetRegistry();
    // A forgetting may build or register again (a hook that reads a setting): take the lists
    // first, run them unlocked, newest first.
    std::vector<Forget> once;
    std::vector<Forget> always;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Swapping empties the one-shot list, so hooks registered while these run wait for the
        // next reset. The every-reset list is copied and stays registered.
        once.swap(r.once);
        always = r.always;
    }
    for (auto it = once.rbegin(); it != once.rend(); ++it) {
        (*it)(depth);
    }
    for (auto it = always.rbegin(); it != always.rend(); ++it) {
        (*it)(depth);
    }
    std::map<PlatformService, std::vector<Forget>> platform;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Copied only after the framework's forgettings have run. std::map iterates by enum value,
        // so MainLoop resets first, and each service's resets run in registration order, not
        // newest first.
        platform = r.platform;
    }
    for (auto& [service, resets] : platform) {
        for (auto& reset : resets) {
            reset(depth);
        }
    }
}

}  // namespace quorvel::platform
