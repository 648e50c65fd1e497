#pragma once
// One registration run of the device, bound to Core; a fresh one is made for every start.
//
// stand-in until the owning subsystem lands: it follows the decisions of a run (switch off, no
// mobile key, a run in progress, already registered) but cannot enrol a device yet: an
// unregistered device stays unregistered and the device-id callback keeps waiting.
#include <memory>

namespace quorvel {

class Core;

class RegisteringProcedure : public std::enable_shared_from_this<RegisteringProcedure> {
public:
    explicit RegisteringProcedure(Core& core);

    /// True while a registration run is in progress.
    static inline bool registeringModule = false;

    /// Returns at once; the enrolment completes later.
    void start();

private:
    Core& core;
};

}  // namespace quorvel
