// stand-in until the owning subsystem lands
#include "consents/ConsentsManager.h"

#include "consents/ConsentsStatus.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel {

ConsentsManager& ConsentsManager::shared() {
    // The instance is allocated once and never deleted, so the returned reference stays valid
    // until the program exits; the local static is initialised only once, even with concurrent
    // first calls.
    static ConsentsManager* instance = new ConsentsManager;
    return *instance;
}

void ConsentsManager::showCompleteConsents(Completion completion) {
    closeLater(std::move(completion));
}

void ConsentsManager::showConsents(Completion completion) {
    closeLater(std::move(completion));
}

void ConsentsManager::closeLater(Completion completion) {
    // Posting to the main loop means the completion runs on a later turn, after the show call has
    // returned.
    platform::MainLoop::main().post([completion = std::move(completion)] {
        if (completion) {
            // The consents are read when the posted task runs, not when the show was asked for; an
            // empty completion is skipped.
            completion(ConsentsStatus::shared().getConsentsMap());
        }
    });
}

}  // namespace quorvel
