/*
 * Provides one main queue, created on first use and not freed; operations go to the main loop as
 * App tasks.
 */
#include "platform/mainloop/OperationQueue.h"

namespace quorvel::platform {

OperationQueue& OperationQueue::main() {
    static OperationQueue* queue = new OperationQueue;
    return *queue;
}

OperationQueue* OperationQueue::current() {
    return MainLoop::main().isMainThread() ? &main() : nullptr;
}

void OperationQueue::addOperation(Task task) {
    MainLoop::main().post(std::move(task), TaskDomain::App);
}

}  // namespace quorvel::platform
