#pragma once
// The last two positions the visit engine accepted, as the trackers and the motion upload queue
// read them: one process-wide pair of holders under the visit engine's store keys. Only the visit
// engine writes them (its `lastAccepted` and `secondLastAccepted` are these holders).
#include <string>

#include "positions/PositionPersistence.h"

namespace quorvel {

class LastAcceptedPositions {
public:
    /// The one pair, built on first use.
    static LastAcceptedPositions& shared();

    static inline const std::string lastAcceptedKey = "keyNewVisitEnginelastAccepted";
    static inline const std::string secondLastAcceptedKey = "keyNewVisitEngineSecondLastAccepted";

    /// The last accepted position. Its `confirmAt` is the last time the device was known to be
    /// there.
    PositionModelWrappedPersistence lastAccepted{lastAcceptedKey};
    /// The accepted position before it; after a confirmation both hold the same position.
    PositionModelWrappedPersistence secondLastAccepted{secondLastAcceptedKey};

private:
    LastAcceptedPositions() = default;
};

}  // namespace quorvel
