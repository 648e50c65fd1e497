/*
 * Simulates circular-region monitoring. startMonitoring validates a region and stores a
 * RegionRecord in regions_, matched by identifier and stamped with a new version on each
 * registration. checkRegions, given the true state at each step, flips a record's inside flag once
 * the crossing has held for regionDwell, then schedules a delayed delivery. deliverRegionEvent
 * checks that the identifier and version still match, refreshes the system location and queues the
 * event; flushPendingRegionEvents sends the queued events to delegates in one App task. Replacing
 * or removing a region changes or drops its version, so deliveries in flight for the old record
 * are discarded.
 */
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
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
// Regions.

void DeviceSimulator::Parts::startMonitoring(LocationManager& m, const CircularRegion& region) {
    auto it = managers_.find(m.id_);
    // Managers without a record are ignored without any failure callback.
    if (it == managers_.end()) {
        return;
    }
    std::uint64_t id = m.id_;
    // Captures by reference but is only called before this method returns; the posted callback
    // holds its own copies of region and error.
    auto failWith = [&](LocationErrorCode code, const std::string& why) {
        logEvent("[" + m.label_ + "] startMonitoring " + region.identifier() + " refused: " + why);
        LocationError error = makeLocationError(code);
        postToManager(id, CallKind::MonitoringFailure,
                      "monitoringDidFail " + region.identifier() + " (" + why + ")",
                      [region, error](LocationManager& lm, LocationManagerDelegate& d) {
                          d.monitoringDidFail(lm, region, error);
                      });
    };
    // Only Denied and Restricted are refused; every other authorization status can register
    // regions.
    if (settings_.authorization == AuthorizationStatus::Denied ||
        settings_.authorization == AuthorizationStatus::Restricted) {
        failWith(LocationErrorCode::RegionMonitoringDenied, "not authorised");
        return;
    }
    double radius = region.radius();
    // A zero radius passes; NaN, infinite or negative radii and invalid centers are refused.
    if (!std::isfinite(radius) || radius < 0 || !region.center().isValid()) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "invalid center or radius");
        return;
    }
    if (radius > settings_.maximumRegionMonitoringDistance) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "radius above the maximum");
        return;
    }
    auto existing = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        return r.region.identifier() == region.identifier();
    });
    // Re-registering an existing identifier never counts against the limit, and a negative
    // regionLimit acts as 0. With a limit of 20 and 20 stored, a new identifier is refused while a
    // stored one is replaced.
    if (existing == regions_.end() &&
        regions_.size() >= static_cast<std::size_t>(std::max(0, settings_.regionLimit))) {
        failWith(LocationErrorCode::RegionMonitoringFailure,
                 "limit of " + std::to_string(settings_.regionLimit) + " regions reached");
        return;
    }
    RegionRecord record;
    record.region = region;
    record.registeredBy = id;
    // Replacing a region also gives it a new version, so deliveries scheduled for the old record
    // no longer match.
    record.version = regionVersion_++;
    // The starting side is computed from the current true position only when track_ has points;
    // otherwise the record keeps its default.
    if (!track_.empty()) {
        // Radii below regionMinimumRadius are raised to it, as in checkRegions: a 50 m region with
        // a 100 m minimum is treated as 100 m.
        double effective = std::max(radius, settings_.regionMinimumRadius);
        record.inside = geo::distanceNear(region.center(), trueStateAt(Clock::now()).coordinate,
                                          effective) <= effective;
    }
    counters(m.label_).regionRegistrations++;
    logEvent("[" + m.label_ + "] startMonitoring " + region.description() +
             (record.inside ? " inside" : " outside") +
             (existing != regions_.end() ? " (replaces)" : ""));
    // A replaced region keeps its place in regions_.
    if (existing != regions_.end()) {
        *existing = record;
    } else {
        regions_.push_back(record);
    }
}

void DeviceSimulator::Parts::stopMonitoring(LocationManager& m, const CircularRegion& region) {
    if (managers_.count(m.id_) == 0) {
        return;
    }
    // Matching is by identifier alone, so any registered manager can remove a region another
    // manager registered.
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        return r.region.identifier() == region.identifier();
    });
    if (it == regions_.end()) {
        return;
    }
    counters(m.label_).regionRemovals++;
    logEvent("[" + m.label_ + "] stopMonitoring " + region.identifier());
    // Once erased, any delivery still scheduled for this region is logged as dropped in
    // deliverRegionEvent.
    regions_.erase(it);
}

std::vector<CircularRegion> DeviceSimulator::Parts::monitoredRegions() const {
    std::vector<CircularRegion> out;
    out.reserve(regions_.size());
    for (const auto& r : regions_) {
        out.push_back(r.region);
    }
    return out;
}

void DeviceSimulator::Parts::stopMonitoringVisits(LocationManager& m) {
    // Only logs the call for managers with a record.
    if (managers_.count(m.id_) != 0) {
        logEvent("[" + m.label_ + "] stopMonitoringVisits");
    }
}

void DeviceSimulator::Parts::checkRegions(TimePoint t, const TrueState& st) {
    // Most regions are clearly nearer or farther than their edge: bounds settle those without
    // the trigonometry of each distance, with the same answer.
    const double cosLat = std::cos(st.coordinate.latitude * std::numbers::pi / 180.0);
    // Returns true when the position lies farther than edge from center; a nonzero result from
    // compareDistanceNear decides this, positive meaning beyond.
    auto beyond = [&](const Coordinate2D& center, double edge) {
        const int settled = geo::compareDistanceNear(st.coordinate, cosLat, center, edge);
        if (settled != 0) {
            return settled > 0;
        }
        return geo::distanceNear(center, st.coordinate, edge) > edge;
    };
    for (auto& r : regions_) {
        double effective = std::max(r.region.radius(), settings_.regionMinimumRadius);
        bool condition = false;
        // Hysteresis: an inside region exits only past effective plus regionHysteresis, and an
        // outside one enters only within the larger of effective minus hysteresis and half of
        // effective. With effective 100 and hysteresis 30 it exits past 130 and enters within 70;
        // with hysteresis 80 it enters within 50.
        if (r.inside) {
            double exitAt = effective + settings_.regionHysteresis;
            condition = beyond(r.region.center(), exitAt);
        } else {
            double enterAt = std::max(effective - settings_.regionHysteresis, effective / 2.0);
            condition = !beyond(r.region.center(), enterAt);
        }
        // When the condition lapses the dwell timer restarts from zero.
        if (!condition) {
            r.candidateSince.reset();
            continue;
        }
        if (!r.candidateSince) {
            r.candidateSince = t;
        }
        // The condition must hold for regionDwell seconds between steps; with a dwell of 0 the
        // region flips on the first step that meets it.
        if (secondsBetween(*r.candidateSince, t) < settings_.regionDwell) {
            continue;
        }
        // The side flips at detection rather than at delivery, so later steps test the opposite
        // crossing.
        r.inside = !r.inside;
        r.candidateSince.reset();
        bool enter = r.inside;
        double latency =
            eventRng_.uniform(settings_.regionLatencyMin,
                              std::max(settings_.regionLatencyMin, settings_.regionLatencyMax));
        // Each delivery for a region lands at least 1 ms after its previous one, keeping order: a
        // previous one at 10.000 s and a drawn time of 9.5 s gives 10.001 s.
        TimePoint at =
            std::max(t + seconds(latency), r.lastDeliveryAt + std::chrono::milliseconds(1));
        r.lastDeliveryAt = at;
        logEvent(std::string("region ") + (enter ? "entry " : "exit ") + r.region.identifier() +
                 " detected, delivery at " + formatIsoMillis(at));
        scheduleRegionDelivery(RegionDelivery{r.region.identifier(), r.version, enter, at});
    }
}

void DeviceSimulator::Parts::scheduleRegionDelivery(RegionDelivery delivery) {
    // The task finds its delivery by this sequence number and does nothing if the entry is gone.
    std::uint64_t sequence = nextRegionDelivery_++;
    TimePoint at = delivery.at;
    regionDeliveries_.emplace(sequence, std::move(delivery));
    MainLoop::main().postAfter(
        std::max(Duration::zero(), at - Clock::now()),
        [this, sequence] {
            auto it = regionDeliveries_.find(sequence);
            if (it == regionDeliveries_.end()) {
                return;
            }
            RegionDelivery d = std::move(it->second);
            regionDeliveries_.erase(it);
            deliverRegionEvent(d.identifier, d.version, d.enter);
        },
        TaskDomain::System);
}

void DeviceSimulator::Parts::deliverRegionEvent(const std::string& identifier,
                                                std::uint64_t version, bool enter) {
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        // Both identifier and version must match, so a region replaced or removed since detection
        // drops the event.
        return r.region.identifier() == identifier && r.version == version;
    });
    const char* kind = enter ? "entry " : "exit ";
    if (it == regions_.end()) {
        logEvent(std::string("region ") + kind + identifier + " dropped: no longer monitored");
        return;
    }
    // When events are not allowed the event is dropped, not kept for later.
    if (!eventsAllowed()) {
        logEvent(std::string("region ") + kind + identifier + " not delivered: not authorised");
        return;
    }
    TimePoint now = Clock::now();
    // The system location is back-dated by a random lead time and built from Wi-Fi or cell only;
    // with neither available it stays unchanged.
    TimePoint fixTime = now - seconds(eventRng_.uniform(settings_.regionFixLeadMin,
                                                        std::max(settings_.regionFixLeadMin,
                                                                 settings_.regionFixLeadMax)));
    if (auto cls = coarseClass(environmentAt(fixTime))) {
        systemLocation_ = makeFix(*cls, fixTime, trueStateAt(fixTime));
    }
    logEvent(std::string("region ") + kind + identifier + " delivered; system fix " +
             (systemLocation_ ? systemLocation_->description() : std::string("none")));
    // Counted even when the wake below fails and no delegate hears the event.
    stats_.app.regionEvents++;
    if (!wakeForEvent("region")) {
        return;
    }
    pendingRegionEvents_.push_back(PendingRegionEvent{it->region, enter, it->registeredBy});
    // Only one flush task is pending at a time; further events join the same batch.
    if (!pendingFlushScheduled_) {
        pendingFlushScheduled_ = true;
        MainLoop::main().post([this] { flushPendingRegionEvents(); }, TaskDomain::App);
    }
}

void DeviceSimulator::Parts::flushPendingRegionEvents() {
    // Cleared first so that events queued after this point schedule a new flush.
    pendingFlushScheduled_ = false;
    std::vector<std::uint64_t> withDelegate;
    for (const auto& [id, r] : managers_) {
        if (r.owner->delegate_ != nullptr) {
            withDelegate.push_back(id);
        }
    }
    // With no events, or no manager that has a delegate, the batch stays in pendingRegionEvents_.
    if (pendingRegionEvents_.empty() || withDelegate.empty()) {
        return;  // kept until a manager gets a delegate
    }
    auto events = std::move(pendingRegionEvents_);
    pendingRegionEvents_.clear();
    for (const auto& ev : events) {
        std::vector<std::uint64_t> recipients = withDelegate;
        // By default each event goes only to the manager that registered the region; when that
        // manager has no record, or regionEventsToAllManagers is set, every manager with a
        // delegate gets it.
        if (!settings_.regionEventsToAllManagers && managers_.count(ev.registeredBy) != 0) {
            recipients = {ev.registeredBy};
        }
        for (auto id : recipients) {
            CircularRegion region = ev.region;
            if (ev.enter) {
                // deliverNow is called directly since the flush already runs as an App task.
                deliverNow(
                    id, CallKind::Enter, "didEnterRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didEnterRegion(lm, region);
                    },
                    0);
            } else {
                deliverNow(
                    id, CallKind::Exit, "didExitRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didExitRegion(lm, region);
                    },
                    0);
            }
        }
    }
}

}  // namespace quorvel::platform
