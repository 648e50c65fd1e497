#pragma once
// Turns the stored texts of uncaught exceptions ("QVExceptionalCrashes") that mention the
// framework into crash reports and uploads them; the daily operations make one per run.
//
// stand-in until the owning subsystem lands: it reports what is stored and uploads nothing; the
// texts stay for a later run.
#include <memory>

namespace quorvel {

class ExceptionCommunicator : public std::enable_shared_from_this<ExceptionCommunicator> {
public:
    ExceptionCommunicator() = default;
    void communicateExceptions();
};

}  // namespace quorvel
