#include "positions/LastAcceptedPositions.h"

#include "platform/runtime/ProcessState.h"

namespace quorvel {

LastAcceptedPositions& LastAcceptedPositions::shared() {
    // Hands back the single process-wide pair, created by the lambda on first use.
    static platform::ProcessSlot<LastAcceptedPositions> slot;
    return *slot.get([] { return new LastAcceptedPositions; });
}

}  // namespace quorvel
