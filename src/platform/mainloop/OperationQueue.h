#pragma once
// Operation queues as the motion services take them. The only queue is the main queue: its
// operations run as App tasks on the main loop (so they wait while the app is suspended).
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

class OperationQueue {
public:
    /// The main queue.
    static OperationQueue& main();
    /// The queue the caller runs on: the main queue on the main thread, nothing elsewhere.
    static OperationQueue* current();

    /// Runs `task` on a later turn of the queue.
    void addOperation(Task task);

private:
    OperationQueue() = default;
};

}  // namespace quorvel::platform
