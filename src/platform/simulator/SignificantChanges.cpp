// The simulated device's significant-change service (see SignificantChanges.h).
#include "platform/simulator/SignificantChanges.h"

#include <algorithm>

#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;
using Parts = DeviceSimulator::Parts;

SignificantChanges::SignificantChanges(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

// Every reset forgets the process, but only ResetDepth::Everything also calls reset(), so a
// lighter reset leaves the service on and keeps its reference point.
void SignificantChanges::resetState(ResetDepth depth) {
    forgetProcess();
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

// ---------------------------------------------------------------------------------------------
// The location service's calls.

void SignificantChanges::startSignificantChanges(LocationManager& m) {
    if (!device_.managers.startService(m, &LocationCounters::slcStarts,
                                       "startMonitoringSignificantLocationChanges")) {
        return;
    }
    const std::uint64_t id = Parts::idOf(m);
    // A set insert that finds the id already present means this manager had started before, so
    // wasRunning is true for a repeated start.
    const bool wasRunning = !starters_.insert(id).second;
    slcAppWide_ = true;
    // Initial delivery happens on a first start, or on a restart when slcRedeliverOnRestart is
    // set, and only if there is a last location and events are allowed; the fix is copied now and
    // posted slcInitialDelay seconds later.
    if ((!wasRunning || device_.settings_.slcRedeliverOnRestart) && device_.fixes.lastLocation() &&
        device_.permissions.eventsAllowed()) {
        Location fix = *device_.fixes.lastLocation();
        MainLoop::main().postAfter(
            seconds(device_.settings_.slcInitialDelay),
            [this, id, fix] {
                // The manager may have stopped during the delay; the started() check then drops
                // the delivery.
                if (started(id)) {
                    device_.managers.postFixes(id, {fix}, true);
                }
            },
            TaskDomain::System);
    }
}

void SignificantChanges::stopSignificantChanges(LocationManager& m) {
    auto it = device_.managers.live().find(Parts::idOf(m));
    if (it == device_.managers.live().end()) {
        return;
    }
    // Counters and the log entry are updated for any live manager, even one that never started the
    // service.
    device_.instruments.counters(Parts::labelOf(m)).slcStops++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) +
                                 "] stopMonitoringSignificantLocationChanges");
    starters_.erase(it->first);
    // When the last starter stops, the reference is dropped, so a later start measures from a
    // fresh point.
    slcAppWide_ = !starters_.empty();
    if (!slcAppWide_) {
        slcRefSet_ = false;
    }
}

// ---------------------------------------------------------------------------------------------
// The world.

void SignificantChanges::checkSignificantChange(TimePoint t, const TrueState& st) {
    // With the service off or location services disabled, the reference is dropped on every check,
    // so re-enabling starts measuring anew.
    if (!slcAppWide_ || !device_.settings_.locationServicesEnabled) {
        slcRefSet_ = false;
        return;
    }
    // The first check after arming only records the reference; it never fires.
    if (!slcRefSet_) {
        slcRefSet_ = true;
        slcRef_ = st.coordinate;
        slcRefTime_ = t;
        return;
    }
    // Nothing fires within slcMinInterval of the reference time, however far the device has moved.
    if (secondsBetween(slcRefTime_, t) < device_.settings_.slcMinInterval) {
        return;
    }
    // distanceNear is given slcMinDistance as its threshold; a distance at or beyond it counts as
    // moved.
    bool moved = geo::distanceNear(slcRef_, st.coordinate, device_.settings_.slcMinDistance) >=
                 device_.settings_.slcMinDistance;
    if (moved) {
        fireSignificantChange(t, st, "moved");
    } else if (device_.settings_.slcSpuriousPerHour > 0 &&
               device_.fixes.eventRng().uniform() < device_.settings_.slcSpuriousPerHour / 3600.0) {
        fireSignificantChange(t, st, "spurious");
    }
}

void SignificantChanges::fireSignificantChange(TimePoint t, const TrueState& st, const char* why) {
    // The reference moves before the checks below, so an event that delivers nothing still
    // restarts the interval and distance.
    slcRef_ = st.coordinate;
    slcRefTime_ = t;
    auto cls = device_.fixes.coarseClass(device_.world.environmentAt(t));
    if (!cls) {
        device_.instruments.logEvent(std::string("significant change (") + why +
                                     ") without a coarse fix: none delivered");
        return;
    }
    if (!device_.permissions.eventsAllowed()) {
        device_.instruments.logEvent(std::string("significant change (") + why +
                                     ") not delivered: not authorised");
        return;
    }
    Location fix = device_.fixes.makeFix(*cls, t, st);
    device_.fixes.setLastLocation(fix);
    device_.instruments.logEvent(std::string("significant change (") + why + ", " +
                                 fixClassName(static_cast<int>(*cls)) + ") " + fix.description());
    device_.instruments.appCounters().significantChanges++;
    // Managers of a relaunched process hear this fix through their start's initial delivery.
    std::vector<std::uint64_t> recipients(starters_.begin(), starters_.end());
    // If the wake fails, the fix is still the last location and is still counted, but no manager
    // receives it.
    if (!device_.lifecycle.wakeForEvent("significantChange")) {
        return;
    }
    for (auto id : recipients) {
        device_.managers.postFixes(id, {fix}, true);
    }
}

void SignificantChanges::reset() {
    slcAppWide_ = false;
    slcRefSet_ = false;
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void SignificantChanges::save(nlohmann::json& state) const {
    using namespace device_state;
    // A null reference stands for an unarmed service; read() maps it back to an empty optional.
    json reference = nullptr;
    if (slcRefSet_) {
        reference = {{"latitude", slcRef_.latitude},
                     {"longitude", slcRef_.longitude},
                     {"time", timeJson(slcRefTime_)}};
    }
    state["significantChanges"] = {{"on", slcAppWide_}, {"reference", reference}};
}

SignificantChanges::Saved SignificantChanges::read(const nlohmann::json& state) {
    using namespace device_state;
    Saved saved;
    const json& slc = state.at("significantChanges");
    saved.on = slc.at("on").get<bool>();
    if (!slc.at("reference").is_null()) {
        const json& ref = slc.at("reference");
        // Latitude must lie in -90..90 and longitude in -180..180, as finite values.
        saved.reference = std::make_pair(Coordinate2D{finiteFrom(ref.at("latitude"), -90, 90),
                                                      finiteFrom(ref.at("longitude"), -180, 180)},
                                         timeFrom(ref.at("time")));
    }
    return saved;
}

void SignificantChanges::restore(const Saved& saved) {
    slcAppWide_ = saved.on;
    // Restoring a reference keeps the saved time, so the minimum interval is counted from before
    // the previous process ended.
    slcRefSet_ = saved.reference.has_value();
    if (saved.reference) {
        slcRef_ = saved.reference->first;
        slcRefTime_ = saved.reference->second;
    }
}

}  // namespace quorvel::platform
