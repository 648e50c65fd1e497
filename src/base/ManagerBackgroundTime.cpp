/*
 * Wraps the platform's begin and end of background tasks with behaviour and task logs. start
 * registers an expiration handler that logs the forced stop and then ends that same task.
 */
#include "base/ManagerBackgroundTime.h"

#include <memory>

#include "diagnostics/Log.h"

namespace quorvel {

BackgroundTaskIdentifier ManagerBackgroundTime::start(const std::string& name) {
    Log::logBehaviour("ManagerBackgroundTime - starting for " + name);
    Log::logManagementTask(true, name);
    // The handler learns its own task's identifier once the platform has answered, so that an
    // expired task is ended before the handler returns.
    auto identifier = std::make_shared<BackgroundTaskIdentifier>(platform::kInvalidBackgroundTask);
    auto& application = platform::Application::shared();
    *identifier = application.beginBackgroundTask(name, [identifier] {
        finishedBackgroundTime();
        platform::Application::shared().endBackgroundTask(*identifier);
    });
    return *identifier;
}

void ManagerBackgroundTime::stop(const std::optional<BackgroundTaskIdentifier>& identifier,
                                 const std::string& keyIdentifier) {
    Log::logBehaviour("ManagerBackgroundTime - ending for " + keyIdentifier);
    if (identifier) {
        platform::Application::shared().endBackgroundTask(*identifier);
        Log::logManagementTask(false, keyIdentifier);
    } else {
        Log::logManagementTask(false, std::string("taskWithoutId"));
    }
}

void ManagerBackgroundTime::finishedBackgroundTime() {
    Log::logBehaviour("ManagerBackground - force stopped background time");
    // Logged with no task name, unlike the named begins and ends.
    Log::logManagementTask(true, std::nullopt);
}

}  // namespace quorvel
