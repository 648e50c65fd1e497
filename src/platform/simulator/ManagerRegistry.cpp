// The simulated device's location managers (see ManagerRegistry.h).
#include "platform/simulator/ManagerRegistry.h"

#include <algorithm>
#include <string>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using Parts = DeviceSimulator::Parts;

// The reset callback captures this; the registry lives as long as the process.
ManagerRegistry::ManagerRegistry(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void ManagerRegistry::resetState(ResetDepth depth) {
    // Every reset depth drops the live records and the pending report count; only a full reset
    // also calls reset().
    forgetProcess();
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Managers and callbacks.

std::uint64_t ManagerRegistry::registerManager(LocationManager* m) {
    // allManagers_ keeps every manager ever registered, but only a manager created while the
    // process runs gets a live record that can receive callbacks.
    allManagers_.push_back(m);
    std::uint64_t id = nextId_++;
    // The label counter is separate from the ids and is pre-incremented, so from a zero counter
    // the first manager is labelled manager-1.
    Parts::setLabel(*m, "manager-" + std::to_string(++labelCounter_));
    if (device_.lifecycle.processRunning()) {
        // The record starts with no status heard, so its first authorization report is always
        // delivered.
        live_.emplace(id, Record{id, m, std::nullopt});
    }
    return id;
}

void ManagerRegistry::unregisterManager(LocationManager* m) {
    // The erase-remove takes out every entry for m, and then its id is dropped from the live
    // records, the standard updates and the significant changes.
    allManagers_.erase(std::remove(allManagers_.begin(), allManagers_.end(), m),
                       allManagers_.end());
    const std::uint64_t id = Parts::idOf(*m);
    live_.erase(id);
    device_.updates.forget(id);
    device_.significantChanges.forget(id);
}

bool ManagerRegistry::startService(LocationManager& m, std::uint64_t LocationCounters::*counter,
                                   const char* operation) {
    // A manager without a live record is neither counted nor logged, and the caller gets false.
    if (live_.count(Parts::idOf(m)) == 0) {
        return false;
    }
    // The pointer to member picks which counter to bump, in the app's current bucket.
    device_.instruments.counters(Parts::labelOf(m)).*counter += 1;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] " + operation);
    const SimulatorSettings& s = device_.settings_;
    if (!s.locationServicesEnabled || s.authorization == AuthorizationStatus::Denied ||
        s.authorization == AuthorizationStatus::Restricted) {
        // When services are off, denied or restricted, the failure is only posted and the service
        // still counts as started (true); the delegate hears it on a later main-loop turn.
        postFailure(Parts::idOf(m), makeLocationError(LocationErrorCode::Denied));
    }
    return true;
}

void ManagerRegistry::forgetDelegate(LocationManagerDelegate* d) {
    // This scans all registered managers, not only the live ones, and clears every manager whose
    // delegate is d.
    for (auto* m : allManagers_) {
        if (Parts::delegateOf(*m) == d) {
            Parts::clearDelegate(*m);
        }
    }
}

void ManagerRegistry::delegateAssigned(LocationManager& m) {
    const std::uint64_t id = Parts::idOf(m);
    if (live_.count(id) == 0) {
        return;
    }
    // A new delegate hears the status once, the one current when the callback runs.
    MainLoop::main().post([this, id] { reportStatus(id, true); }, TaskDomain::App);
    device_.regions.delegateAssigned();
}

void ManagerRegistry::postAuthorization(LocationManager& m) {
    // reportsDue_ counts posted reports not yet run; the last one to run releases the hold on the
    // app.
    ++reportsDue_;
    MainLoop::main().post(
        [this, id = Parts::idOf(m)] {
            // The > 0 guard keeps the count from wrapping when forgetProcess() zeroed it while
            // posted reports were still queued.
            if (reportsDue_ > 0 && --reportsDue_ == 0) {
                holdForReports_ = false;
            }
            reportStatus(id, false);
        },
        TaskDomain::App);
}

void ManagerRegistry::holdAppForReports() {
    // With no reports pending the hold is off, so the app is never held waiting for nothing.
    holdForReports_ = reportsDue_ > 0;
}

void ManagerRegistry::reportStatus(std::uint64_t id, bool evenIfHeard) {
    auto it = live_.find(id);
    // When there is no record or no delegate, heard is not updated, so a later report still
    // delivers the status.
    if (it == live_.end() || Parts::delegateOf(*it->second.owner) == nullptr) {
        return;
    }
    const AuthorizationStatus status = device_.permissions.appStatus();
    // Unless evenIfHeard is set, a status the record has already heard is not repeated; for
    // example, heard Authorized with Authorized still current delivers nothing.
    if (!evenIfHeard && it->second.heard == status) {
        return;
    }
    it->second.heard = status;
    // This delivers at once, because reportStatus() already runs from a posted main-loop task.
    deliverNow(
        id, CallKind::Authorization, "didChangeAuthorization " + toString(status),
        [status](LocationManager& lm, LocationManagerDelegate& d) {
            d.didChangeAuthorization(lm, status);
        },
        0);
}

void ManagerRegistry::forgetProcess() {
    // Tasks already posted then find no record, and deliverNow() drops them.
    live_.clear();
    reportsDue_ = 0;
    holdForReports_ = false;
}

void ManagerRegistry::postFailure(std::uint64_t id, const LocationError& error) {
    postToManager(id, CallKind::Failure, "didFailWithError " + error.description(),
                  [error](LocationManager& lm, LocationManagerDelegate& d) {
                      d.didFailWithError(lm, error);
                  });
}

void ManagerRegistry::postFixes(std::uint64_t id, std::vector<Location> fixes,
                                bool significantChange) {
    // At least one fix is expected here; the log text shows the count and the last fix.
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

void ManagerRegistry::postToManager(std::uint64_t id, CallKind kind, std::string text, Call call,
                                    std::size_t count) {
    // The text and the call move into the task, and the manager is looked up by id only when the
    // task runs, so one unregistered or forgotten in between receives nothing.
    MainLoop::main().post([this, id, kind, text = std::move(text), call = std::move(call),
                           count] { deliverNow(id, kind, text, call, count); },
                          TaskDomain::App);
}

bool ManagerRegistry::deliverNow(std::uint64_t id, CallKind kind, const std::string& text,
                                 const Call& call, std::size_t count) {
    auto it = live_.find(id);
    if (it == live_.end()) {
        return false;
    }
    LocationManager* m = it->second.owner;
    LocationManagerDelegate* d = Parts::delegateOf(*m);
    // A drop for no record or no delegate leaves the counters and the log untouched.
    if (d == nullptr) {
        return false;
    }
    LocationCounters& c = device_.instruments.counters(Parts::labelOf(*m));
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
        // Pause and resume are logged and delivered but counted nowhere.
        case CallKind::Pause:
        case CallKind::Resume:
            break;
    }
    // The check is repeated here so the label string is not built when no log is kept.
    if (device_.settings_.keepEventLog) {
        device_.instruments.logEvent("[" + Parts::labelOf(*m) + "] " + text);
    }
    // The delegate runs after the counting and logging, so it sees its own delivery already
    // counted.
    call(*m, *d);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void ManagerRegistry::save(nlohmann::json& state) const {
    // Only the id and label counters are saved; the live records belong to the process and are not
    // kept.
    nlohmann::json& ids = state["ids"];
    ids["next"] = nextId_;
    ids["managerLabels"] = labelCounter_;
}

ManagerRegistry::Saved ManagerRegistry::read(const nlohmann::json& state) {
    using namespace device_state;
    const json& ids = state.at("ids");
    Saved saved;
    // Missing keys throw from at(), before the registry is touched.
    saved.nextId = countFrom(ids.at("next"));
    saved.managerLabels = intFrom(ids.at("managerLabels"));
    return saved;
}

void ManagerRegistry::restore(const Saved& saved) {
    // New managers go on numbering after the saved ones; the live records are left as they are.
    nextId_ = saved.nextId;
    labelCounter_ = saved.managerLabels;
}

}  // namespace quorvel::platform
