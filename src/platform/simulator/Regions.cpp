/*
 * Keeps the app-wide list of monitored regions and turns the true position into region events.
 * startMonitoring checks authorisation, radius and the region limit, then stores a Record with a
 * fresh version and its starting inside/outside state. checkRegions runs each tick and flips a
 * record once its crossing has held for the dwell time. It draws a latency and posts the delivery
 * on the main loop, keeping it in regionDeliveries_ by sequence so a saved state can hold it.
 * deliverRegionEvent drops events whose record is gone or replaced, sets a system fix and wakes
 * the app; queued events then go on an App-domain flush to managers that have a delegate. A
 * restore runs read, then restore, then resumeDeliveries.
 */
#include "platform/simulator/Regions.h"
#include "platform/mainloop/MainLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;
using Parts = DeviceSimulator::Parts;
using CallKind = ManagerRegistry::CallKind;

// The reset hook captures this, so every depth of a process-state reset reaches resetState here.
Regions::Regions(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

// Every depth drops the events waiting for a delegate. Only ResetDepth::Everything also clears the
// region list and the posted deliveries, whose main-loop tasks then find nothing and return.
void Regions::resetState(ResetDepth depth) {
    forgetProcess();
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

// ---------------------------------------------------------------------------------------------
// The location service's calls.

void Regions::startMonitoring(LocationManager& m, const CircularRegion& region) {
    // A manager the registry does not list as live gets no failure report, and nothing is recorded
    // for it.
    auto it = device_.managers.live().find(Parts::idOf(m));
    if (it == device_.managers.live().end()) {
        return;
    }
    std::uint64_t id = Parts::idOf(m);
    // The region and error are captured by value because postToManager runs the delegate call
    // later, after this call has returned.
    auto failWith = [&](LocationErrorCode code, const std::string& why) {
        device_.instruments.logEvent("[" + Parts::labelOf(m) + "] startMonitoring " +
                                     region.identifier() + " refused: " + why);
        LocationError error = makeLocationError(code);
        device_.managers.postToManager(
            id, CallKind::MonitoringFailure,
            "monitoringDidFail " + region.identifier() + " (" + why + ")",
            [region, error](LocationManager& lm, LocationManagerDelegate& d) {
                d.monitoringDidFail(lm, region, error);
            });
    };
    // This reads the settings' own status, not appStatus(), so a region still registers while
    // location services are off or the status is not determined. Whether its events reach the app
    // is checked only at delivery, through eventsAllowed().
    if (device_.settings_.authorization == AuthorizationStatus::Denied ||
        device_.settings_.authorization == AuthorizationStatus::Restricted) {
        failWith(LocationErrorCode::RegionMonitoringDenied, "not authorised");
        return;
    }
    double radius = region.radius();
    // A NaN, infinite or negative radius fails, as does an invalid center. A radius of exactly 0
    // passes and is raised to regionMinimumRadius wherever distances are compared.
    if (!std::isfinite(radius) || radius < 0 || !region.center().isValid()) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "invalid center or radius");
        return;
    }
    // The maximum is compared with the radius as given, before regionMinimumRadius raises it.
    if (radius > device_.settings_.maximumRegionMonitoringDistance) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "radius above the maximum");
        return;
    }
    auto existing = std::find_if(regions_.begin(), regions_.end(), [&](const Record& r) {
        return r.region.identifier() == region.identifier();
    });
    // Re-registering an identifier already in the list never counts against the limit. For
    // example, with regionLimit 20 and 20 records, a new identifier fails, while re-registering
    // one of the 20 replaces it. A negative regionLimit is read as 0, which refuses every new
    // identifier.
    if (existing == regions_.end() &&
        regions_.size() >= static_cast<std::size_t>(std::max(0, device_.settings_.regionLimit))) {
        failWith(LocationErrorCode::RegionMonitoringFailure,
                 "limit of " + std::to_string(device_.settings_.regionLimit) + " regions reached");
        return;
    }
    Record record;
    record.region = region;
    record.registeredBy = id;
    // Each registration, including a replacement, gets a new version. Deliveries already posted
    // for the earlier registration of the same identifier then fail the version match in
    // deliverRegionEvent and are dropped.
    record.version = regionVersion_++;
    // Without a track there is no true position, so the region starts outside. With a track, the
    // start uses the effective radius and no hysteresis. For example, radius 50 and
    // regionMinimumRadius 100 start inside anywhere within 100 m.
    if (!device_.world.track().empty()) {
        double effective = std::max(radius, device_.settings_.regionMinimumRadius);
        record.inside =
            geo::distanceNear(region.center(), device_.world.trueStateAt(Clock::now()).coordinate,
                              effective) <= effective;
    }
    device_.instruments.counters(Parts::labelOf(m)).regionRegistrations++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] startMonitoring " +
                                 region.description() + (record.inside ? " inside" : " outside") +
                                 (existing != regions_.end() ? " (replaces)" : ""));
    // A replacement keeps its place in the list, so monitoredRegions() keeps registration order.
    // Inside, candidateSince and lastDeliveryAt all come from the new record.
    if (existing != regions_.end()) {
        *existing = record;
    } else {
        regions_.push_back(record);
    }
}

// The record is removed by identifier, whichever manager registered it. Deliveries already posted
// stay in regionDeliveries_ and are dropped when they run, because the record is gone.
void Regions::stopMonitoring(LocationManager& m, const CircularRegion& region) {
    if (!device_.managers.isLive(Parts::idOf(m))) {
        return;
    }
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const Record& r) {
        return r.region.identifier() == region.identifier();
    });
    if (it == regions_.end()) {
        return;
    }
    device_.instruments.counters(Parts::labelOf(m)).regionRemovals++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] stopMonitoring " +
                                 region.identifier());
    regions_.erase(it);
}

// The regions are returned as copies, in list order.
std::vector<CircularRegion> Regions::monitoredRegions() const {
    std::vector<CircularRegion> out;
    out.reserve(regions_.size());
    for (const auto& r : regions_) {
        out.push_back(r.region);
    }
    return out;
}

// Nothing but a log line: no visit state is kept here.
void Regions::stopMonitoringVisits(LocationManager& m) {
    if (device_.managers.isLive(Parts::idOf(m))) {
        device_.instruments.logEvent("[" + Parts::labelOf(m) + "] stopMonitoringVisits");
    }
}

// ---------------------------------------------------------------------------------------------
// The world.

void Regions::checkRegions(TimePoint t, const TrueState& st) {
    // Most regions are clearly nearer or farther than their edge: bounds settle those without
    // the trigonometry of each distance, with the same answer.
    const double cosLat = std::cos(st.coordinate.latitude * std::numbers::pi / 180.0);
    // beyond is true when the position lies farther than `edge` from the center. When the bounds
    // settle it, compareDistanceNear returns a sign and no distance is computed; only a 0 falls
    // back to the full distance. cosLat is computed once per tick because the position is the same
    // for every region.
    auto beyond = [&](const Coordinate2D& center, double edge) {
        const int settled = geo::compareDistanceNear(st.coordinate, cosLat, center, edge);
        if (settled != 0) {
            return settled > 0;
        }
        return geo::distanceNear(center, st.coordinate, edge) > edge;
    };
    for (auto& r : regions_) {
        // The effective radius is never below regionMinimumRadius, the same rule startMonitoring
        // uses for the starting state.
        double effective = std::max(r.region.radius(), device_.settings_.regionMinimumRadius);
        bool condition = false;
        // An inside region exits beyond effective + hysteresis, and an outside one enters within
        // effective − hysteresis, but never within less than half the radius. For example, with
        // effective 100 and hysteresis 20, exit needs beyond 120 and entry needs within max(80,
        // 50) = 80. With hysteresis 70, entry needs within max(30, 50) = 50.
        if (r.inside) {
            double exitAt = effective + device_.settings_.regionHysteresis;
            condition = beyond(r.region.center(), exitAt);
        } else {
            double enterAt =
                std::max(effective - device_.settings_.regionHysteresis, effective / 2.0);
            condition = !beyond(r.region.center(), enterAt);
        }
        // The condition must hold on every tick through the dwell: one tick without it restarts
        // the wait.
        if (!condition) {
            r.candidateSince.reset();
            continue;
        }
        if (!r.candidateSince) {
            r.candidateSince = t;
        }
        // With regionDwell 10 and the condition first true at t0, the flip happens on the first
        // tick at or after t0 + 10. With a dwell of 0, it happens on the first tick the condition
        // holds.
        if (secondsBetween(*r.candidateSince, t) < device_.settings_.regionDwell) {
            continue;
        }
        // The state flips at detection, not at delivery. Later ticks measure against the new state
        // while the event is still on its way, so an exit can be decided before its entry has been
        // delivered.
        r.inside = !r.inside;
        r.candidateSince.reset();
        bool enter = r.inside;
        // The latency is drawn uniformly from [min, max) on the event stream, one draw per decided
        // crossing. When max is below min, the max() makes both ends min, and the latency is
        // exactly min.
        double latency = device_.fixes.eventRng().uniform(
            device_.settings_.regionLatencyMin,
            std::max(device_.settings_.regionLatencyMin, device_.settings_.regionLatencyMax));
        // Each delivery of a record is due at least 1 ms after the one before it. For example, an
        // exit decided 2 s after an entry, with latencies 30 s and 5 s, is due 1 ms after the
        // entry rather than 23 s before it. lastDeliveryAt starts at the clock's epoch, so the
        // first delivery is not held back.
        TimePoint at =
            std::max(t + seconds(latency), r.lastDeliveryAt + std::chrono::milliseconds(1));
        r.lastDeliveryAt = at;
        device_.instruments.logEvent(std::string("region ") + (enter ? "entry " : "exit ") +
                                     r.region.identifier() + " detected, delivery at " +
                                     formatIsoMillis(at));
        scheduleRegionDelivery(Delivery{r.region.identifier(), r.version, enter, at});
    }
}

void Regions::scheduleRegionDelivery(Delivery delivery) {
    // Sequence numbers only grow and are never reused, so a task still queued from before a reset
    // or restore cannot pick up a newer delivery.
    std::uint64_t sequence = nextRegionDelivery_++;
    TimePoint at = delivery.at;
    regionDeliveries_.emplace(sequence, std::move(delivery));
    // A delivery whose time has already passed, such as a resumed saved one, is posted with no
    // delay.
    MainLoop::main().postAfter(
        std::max(Duration::zero(), at - Clock::now()),
        [this, sequence] {
            // A missing sequence means reset() or restore() cleared the map after this was posted,
            // and the delivery is dropped.
            auto it = regionDeliveries_.find(sequence);
            if (it == regionDeliveries_.end()) {
                return;
            }
            // The delivery is taken out of the map before it is delivered, so a state saved from
            // here on no longer holds it.
            Delivery d = std::move(it->second);
            regionDeliveries_.erase(it);
            deliverRegionEvent(d.identifier, d.version, d.enter);
        },
        TaskDomain::System);
}

// Matching both identifier and version drops events for a region that was stopped, or replaced
// after the event was decided.
void Regions::deliverRegionEvent(const std::string& identifier, std::uint64_t version, bool enter) {
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const Record& r) {
        return r.region.identifier() == identifier && r.version == version;
    });
    const char* kind = enter ? "entry " : "exit ";
    if (it == regions_.end()) {
        device_.instruments.logEvent(std::string("region ") + kind + identifier +
                                     " dropped: no longer monitored");
        return;
    }
    // Authorisation is checked when the event arrives, not when the crossing was decided. A
    // refused event is gone, although the record's inside state has already flipped.
    if (!device_.permissions.eventsAllowed()) {
        device_.instruments.logEvent(std::string("region ") + kind + identifier +
                                     " not delivered: not authorised");
        return;
    }
    // The system fix is dated a lead before now, drawn uniformly from [regionFixLeadMin,
    // regionFixLeadMax), with the same clamp as the latency. When coarseClass gives nothing for
    // the environment at that moment, the last location is left as it was.
    TimePoint now = Clock::now();
    TimePoint fixTime =
        now -
        seconds(device_.fixes.eventRng().uniform(
            device_.settings_.regionFixLeadMin,
            std::max(device_.settings_.regionFixLeadMin, device_.settings_.regionFixLeadMax)));
    if (auto cls = device_.fixes.coarseClass(device_.world.environmentAt(fixTime))) {
        device_.fixes.setLastLocation(
            device_.fixes.makeFix(*cls, fixTime, device_.world.trueStateAt(fixTime)));
    }
    device_.instruments.logEvent(
        std::string("region ") + kind + identifier + " delivered; system fix " +
        (device_.fixes.lastLocation() ? device_.fixes.lastLocation()->description()
                                      : std::string("none")));
    // The app's counter counts the event even when the app cannot be woken for it.
    device_.instruments.appCounters().regionEvents++;
    // When the app is not woken, the event ends here. The fix set above and the counter stay as
    // they are.
    if (!device_.lifecycle.wakeForEvent("region")) {
        return;
    }
    // registeredBy is kept so that the flush can route the event back to the manager that
    // registered the region.
    pendingRegionEvents_.push_back(PendingRegionEvent{it->region, enter, it->registeredBy});
    // Events delivered in the same turn share one posted flush; the flag keeps a second one from
    // being posted.
    if (!pendingFlushScheduled_) {
        pendingFlushScheduled_ = true;
        MainLoop::main().post([this] { flushPendingRegionEvents(); }, TaskDomain::App);
    }
}

void Regions::flushPendingRegionEvents() {
    // The flag is cleared first, so an event arriving after this flush posts a new one.
    pendingFlushScheduled_ = false;
    std::vector<std::uint64_t> withDelegate;
    // Recipients are the managers that have a delegate at flush time, not at detection or
    // delivery.
    for (const auto& [id, r] : device_.managers.live()) {
        if (Parts::delegateOf(*r.owner) != nullptr) {
            withDelegate.push_back(id);
        }
    }
    // With no manager that has a delegate, the events stay queued and the flag stays clear, so
    // delegateAssigned() can post the next flush.
    if (pendingRegionEvents_.empty() || withDelegate.empty()) {
        return;  // kept until a manager gets a delegate
    }
    auto events = std::move(pendingRegionEvents_);
    // A moved-from vector is in a valid but unspecified state; clear() makes it empty, so events
    // added while delegates run start a fresh queue.
    pendingRegionEvents_.clear();
    for (const auto& ev : events) {
        std::vector<std::uint64_t> recipients = withDelegate;
        // Unless regionEventsToAllManagers is set, only the registering manager hears the event,
        // and then only if it is still live. When it is not live, every manager with a delegate
        // hears it instead.
        if (!device_.settings_.regionEventsToAllManagers &&
            device_.managers.isLive(ev.registeredBy)) {
            recipients = {ev.registeredBy};
        }
        for (auto id : recipients) {
            // The region is copied for each recipient because each delegate call captures its own
            // copy.
            CircularRegion region = ev.region;
            if (ev.enter) {
                device_.managers.deliverNow(
                    id, CallKind::Enter, "didEnterRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didEnterRegion(lm, region);
                    },
                    0);
            } else {
                device_.managers.deliverNow(
                    id, CallKind::Exit, "didExitRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didExitRegion(lm, region);
                    },
                    0);
            }
        }
    }
}

// A flush is posted only when events are waiting and none is already pending.
void Regions::delegateAssigned() {
    if (!pendingRegionEvents_.empty() && !pendingFlushScheduled_) {
        pendingFlushScheduled_ = true;
        MainLoop::main().post([this] { flushPendingRegionEvents(); }, TaskDomain::App);
    }
}

// Only the app-side queue goes. Monitored regions and posted deliveries survive the end of the
// process, as they do on the device.
void Regions::forgetProcess() {
    pendingRegionEvents_.clear();
    pendingFlushScheduled_ = false;
}

// The posted tasks stay in the main loop but find their sequence gone and return.
void Regions::reset() {
    regions_.clear();
    regionDeliveries_.clear();
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void Regions::save(nlohmann::json& state) const {
    using namespace device_state;
    // candidateSince is saved as null while no crossing is dwelling, and read() leaves the
    // optional empty for null.
    json regions = json::array();
    for (const auto& r : regions_) {
        regions.push_back(
            {{"identifier", r.region.identifier()},
             {"latitude", r.region.center().latitude},
             {"longitude", r.region.center().longitude},
             {"radius", r.region.radius()},
             {"registeredBy", r.registeredBy},
             {"version", r.version},
             {"inside", r.inside},
             {"candidateSince", r.candidateSince ? timeJson(*r.candidateSince) : json(nullptr)},
             {"lastDeliveryAt", timeJson(r.lastDeliveryAt)}});
    }
    json deliveries = json::array();
    // The map iterates in sequence order, so deliveries are saved in the order they were posted.
    // Sequence numbers are not saved; resumeDeliveries gives each one a new number.
    for (const auto& [sequence, d] : regionDeliveries_) {
        deliveries.push_back({{"identifier", d.identifier},
                              {"version", d.version},
                              {"enter", d.enter},
                              {"at", timeJson(d.at)}});
    }
    state["regions"] = std::move(regions);
    // Saving the version counter keeps versions unique after a restore, so a restored registration
    // cannot collide with a restored delivery's version.
    state["regionVersion"] = regionVersion_;
    state["regionDeliveries"] = std::move(deliveries);
}

// Builds a Saved without touching this object. A missing key, a wrong type or a value out of range
// throws, and nothing here changes. The latitude, longitude and radius limits are those given to
// finiteFrom.
Regions::Saved Regions::read(const nlohmann::json& state) {
    using namespace device_state;
    Saved saved;
    for (const auto& item : state.at("regions")) {
        Record region;
        region.region = CircularRegion(Coordinate2D{finiteFrom(item.at("latitude"), -90, 90),
                                                    finiteFrom(item.at("longitude"), -180, 180)},
                                       finiteFrom(item.at("radius"), 0, 1e7),
                                       item.at("identifier").get<std::string>());
        region.registeredBy = countFrom(item.at("registeredBy"));
        region.version = countFrom(item.at("version"));
        region.inside = item.at("inside").get<bool>();
        if (!item.at("candidateSince").is_null()) {
            region.candidateSince = timeFrom(item.at("candidateSince"));
        }
        region.lastDeliveryAt = timeFrom(item.at("lastDeliveryAt"));
        saved.regions.push_back(std::move(region));
    }
    // regionVersion is read as saved; it is not checked against the saved records' versions.
    saved.regionVersion = countFrom(state.at("regionVersion"));
    for (const auto& item : state.at("regionDeliveries")) {
        saved.deliveries.push_back(Delivery{item.at("identifier").get<std::string>(),
                                            countFrom(item.at("version")),
                                            item.at("enter").get<bool>(), timeFrom(item.at("at"))});
    }
    return saved;
}

// Clearing the posted deliveries turns their queued main-loop tasks into no-ops.
// nextRegionDelivery_ is left as it is, so the sequences of resumed deliveries cannot match those
// tasks. Events waiting for a delegate are left untouched.
void Regions::restore(Saved& saved) {
    regionDeliveries_.clear();
    regions_ = std::move(saved.regions);
    regionVersion_ = saved.regionVersion;
}

// Each saved delivery is moved out and posted at its saved time; any already due is posted with no
// delay. The Saved object is left holding moved-from deliveries.
void Regions::resumeDeliveries(Saved& saved) {
    for (auto& d : saved.deliveries) {
        scheduleRegionDelivery(std::move(d));
    }
}

}  // namespace quorvel::platform
