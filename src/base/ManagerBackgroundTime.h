#pragma once
// Named background tasks: the one place where work that may outlive the foreground asks the
// platform for background time and gives it back. Each begin and end is logged and counted per
// task name (the counters are debug aids, kept only under the development switch).
//
// A task whose time runs out is ended by its own expiration handler, so the platform never has
// to end the application for a task left open.
#include <optional>
#include <string>

#include "platform/app/Application.h"

namespace quorvel {

using BackgroundTaskIdentifier = platform::BackgroundTaskId;

class ManagerBackgroundTime {
public:
    ManagerBackgroundTime() = delete;

    /// Begins a background task named `name` and answers the platform's identifier (the invalid
    /// identifier when the platform grants none).
    static BackgroundTaskIdentifier start(const std::string& name);
    /// Ends task `identifier` of `name`; with no identifier nothing is ended and the end is
    /// counted under "taskWithoutId".
    static void stop(const std::optional<BackgroundTaskIdentifier>& identifier,
                     const std::string& keyIdentifier);
    /// What happens when the platform says a task's time has run out: logs and resets every
    /// counter. (The task itself is ended by the handler that start() registers.)
    static void finishedBackgroundTime();
};

}  // namespace quorvel
