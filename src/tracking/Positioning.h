#pragma once
// The one-shot position requester.
//
// stand-in until the owning subsystem lands: it asks no location manager and answers every
// request on a later loop turn with the error of a request that found no position.
#include <memory>

namespace quorvel {

class QVPositionReceiver;

class Positioning {
public:
    Positioning();
    /// Answers `receiver` later, once: a position of the required accuracy, or an error.
    void getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> callbackFunction);
};

}  // namespace quorvel
