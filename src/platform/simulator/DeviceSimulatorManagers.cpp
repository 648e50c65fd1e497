/*
 * Registers location managers with the simulator and routes their delegate callbacks through the
 * main loop. registerManager always gives a manager an id and a label, but creates its
 * ManagerRecord in managers_ only while the process is running; allManagers_ holds the manager
 * either way. Callbacks are posted as App-domain tasks by postToManager and run by deliverNow,
 * which looks the record up again when the task runs, bumps the matching per-label counter, logs
 * if asked, and only then calls the delegate. A manager that has lost its record or its delegate
 * by then gets nothing.
 */
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// ---------------------------------------------------------------------------------------------
// Managers and callbacks.

std::uint64_t DeviceSimulator::Parts::registerManager(LocationManager* m) {
    // Every manager is kept here even when no record is made, so forgetDelegate can still clear
    // its delegate.
    allManagers_.push_back(m);
    std::uint64_t id = nextId_++;
    // Labels count from 1 on their own counter, apart from ids: the first manager registered is
    // "manager-1" whatever id it gets.
    m->label_ = "manager-" + std::to_string(++labelCounter_);
    // Without a running process the manager gets an id but no record, so every later call that
    // looks the id up in managers_ returns early.
    if (processRunning_) {
        ManagerRecord r;
        r.id = id;
        r.owner = m;
        managers_.emplace(id, r);
    }
    return id;
}

void DeviceSimulator::Parts::unregisterManager(LocationManager* m) {
    allManagers_.erase(std::remove(allManagers_.begin(), allManagers_.end(), m),
                       allManagers_.end());
    // Erasing by id does nothing when the manager never got a record.
    managers_.erase(m->id_);
}

// Clears the pointer on every manager that used d, so callbacks still queued find no delegate in
// deliverNow and are dropped.
void DeviceSimulator::Parts::forgetDelegate(LocationManagerDelegate* d) {
    for (auto* m : allManagers_) {
        if (m->delegate_ == d) {
            m->delegate_ = nullptr;
        }
    }
}

void DeviceSimulator::Parts::delegateAssigned(LocationManager& m) {
    // Only managers with a record get the initial authorization callback.
    if (managers_.count(m.id_) == 0) {
        return;
    }
    // The status the delegate hears is the one current when the callback runs.
    std::uint64_t id = m.id_;
    MainLoop::main().post(
        [this, id] {
            AuthorizationStatus status = settings_.authorization;
            // deliverNow is called directly because this code already runs in an App task; a count
            // of 0 adds nothing to fixesDelivered.
            deliverNow(
                id, CallKind::Authorization, "didChangeAuthorization " + toString(status),
                [status](LocationManager& lm, LocationManagerDelegate& d) {
                    d.didChangeAuthorization(lm, status);
                },
                0);
        },
        TaskDomain::App);
    regions.delegateAssigned();
}

void DeviceSimulator::Parts::postAuthorization(LocationManager& m, AuthorizationStatus status) {
    // Unlike delegateAssigned, the status is captured when posting, not when the callback runs.
    postToManager(m.id_, CallKind::Authorization, "didChangeAuthorization " + toString(status),
                  [status](LocationManager& lm, LocationManagerDelegate& d) {
                      d.didChangeAuthorization(lm, status);
                  });
}

void DeviceSimulator::Parts::postFailure(std::uint64_t id, const LocationError& error) {
    postToManager(id, CallKind::Failure, "didFailWithError " + error.description(),
                  [error](LocationManager& lm, LocationManagerDelegate& d) {
                      d.didFailWithError(lm, error);
                  });
}

void DeviceSimulator::Parts::postFixes(std::uint64_t id, std::vector<Location> fixes,
                                       bool significantChange) {
    // The text is built before the lambda moves fixes away, and fixes.back() requires at least one
    // location fix.
    std::string text = std::string(significantChange ? "didUpdateLocations (significant change) "
                                                     : "didUpdateLocations ") +
                       std::to_string(fixes.size()) + " " + fixes.back().description();
    postToManager(
        id, significantChange ? CallKind::SignificantChange : CallKind::Fixes, text,
        [fixes = std::move(fixes)](LocationManager& lm, LocationManagerDelegate& d) {
            d.didUpdateLocations(lm, fixes);
        },
        1);
}

void DeviceSimulator::Parts::postToManager(
    std::uint64_t id, CallKind kind, std::string text,
    std::function<void(LocationManager&, LocationManagerDelegate&)> call, std::size_t count) {
    MainLoop::main().post([this, id, kind, text = std::move(text), call = std::move(call),
                           count] { deliverNow(id, kind, text, call, count); },
                          TaskDomain::App);
}

// Returns true only when a delegate was actually called; nothing is counted or logged otherwise.
bool DeviceSimulator::Parts::deliverNow(
    std::uint64_t id, CallKind kind, const std::string& text,
    const std::function<void(LocationManager&, LocationManagerDelegate&)>& call,
    std::size_t count) {
    // The lookup happens when the task runs, so a manager unregistered after posting is skipped.
    auto it = managers_.find(id);
    if (it == managers_.end()) {
        return false;
    }
    LocationManager* m = it->second.owner;
    LocationManagerDelegate* d = m->delegate_;
    if (d == nullptr) {
        return false;
    }
    // Counters are keyed by the manager's label, not its id.
    LocationCounters& c = counters(m->label_);
    switch (kind) {
        case CallKind::Authorization:
            c.authorizationCallbacks++;
            break;
        case CallKind::Fixes:
            c.deliveries++;
            c.fixesDelivered += count;
            break;
        case CallKind::SignificantChange:
            c.slcDeliveries++;
            c.fixesDelivered += count;
            break;
        case CallKind::Enter:
            c.regionEnterEvents++;
            break;
        case CallKind::Exit:
            c.regionExitEvents++;
            break;
        case CallKind::Failure:
            c.errors++;
            break;
        case CallKind::MonitoringFailure:
            c.regionFailures++;
            break;
        // Pause and Resume add nothing here; checkAutoPause counts pauses itself.
        case CallKind::Pause:
        case CallKind::Resume:
            break;
    }
    if (settings_.keepEventLog) {
        logEvent("[" + m->label_ + "] " + text);
    }
    call(*m, *d);
    return true;
}

}  // namespace quorvel::platform
