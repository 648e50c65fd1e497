#pragma once
// The process-wide visit state machine: decides which tracked positions mark a stay and which a
// movement, and delivers the accepted ones to its uploader and to FlowManager::pushLocation.
//
// stand-in until the owning subsystem lands: every position is delivered at once as accepted,
// inside the engine's background task, and becomes the last accepted position; it goes to
// LocationUploaderEngine::shared(), then to the activity upload queue (pingLocationPushed), then
// to FlowManager::pushLocation.
#include <memory>
#include <optional>
#include <string>

#include "platform/app/Application.h"
#include "positions/PositionPersistence.h"

namespace quorvel {

class PositionModel;

class NewVisitEngine {
public:
    static NewVisitEngine& shared();

    /// Runs a position (which carries its motion type) through the state machine.
    void handlerPositionReception(const std::shared_ptr<PositionModel>& newPosition);

    /// The last position the engine accepted ("keyNewVisitEnginelastAccepted").
    PositionModelWrappedPersistence lastAccepted{"keyNewVisitEnginelastAccepted"};
    /// The accepted position before it ("keyNewVisitEngineSecondLastAccepted").
    PositionModelWrappedPersistence secondLastAccepted{"keyNewVisitEngineSecondLastAccepted"};

    NewVisitEngine(const NewVisitEngine&) = delete;
    NewVisitEngine& operator=(const NewVisitEngine&) = delete;

private:
    NewVisitEngine() = default;
    const std::string keyTimeIdentifier = "keyTimeIdentifierNewVisitEngine";
    std::optional<platform::BackgroundTaskId> identifierTime;
};

}  // namespace quorvel
