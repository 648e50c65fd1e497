#include "positions/LastAcceptedPositions.h"

namespace quorvel {

LastAcceptedPositions& LastAcceptedPositions::shared() {
    static LastAcceptedPositions* instance = new LastAcceptedPositions;
    return *instance;
}

}  // namespace quorvel
