/*
 * Keeps the app's live motion managers, keyed by ids from the location managers' shared sequence,
 * and turns the timeline built by start() into activity updates and history answers. Each start
 * bumps the record's token. Every scheduled first delivery and posted update carries the token it
 * was made with, and it is dropped when the record, its updating flag or its token no longer
 * match, so a stop or restart cancels whatever is in flight. The first update comes after
 * motionFirstUpdateDelay. After that, checkMotion ticks send only changes. Starts and queries that
 * meet an undecided status show the prompt, and authorizationChanged resumes them.
 */
#include "platform/simulator/MotionSimulation.h"
#include "platform/mainloop/MainLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/Random.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;
using Parts = DeviceSimulator::Parts;

// Hooks resetState into the platform reset for the simulator service; the lambda captures this,
// which holds because the simulator is never destroyed.
MotionSimulation::MotionSimulation(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void MotionSimulation::resetState(ResetDepth depth) {
    forgetProcess();
    // Every reset drops the process's managers; only a full reset also empties the history and
    // restarts the label count.
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

// ---------------------------------------------------------------------------------------------
// The motion service's calls.

std::uint64_t MotionSimulation::registerMotionManager(MotionActivityManager* m) {
    std::uint64_t id = device_.managers.nextId();
    // The label counts every registration, even one made while no process runs. Such a manager
    // gets a label and an id but no record, so every later call on it finds nothing and returns.
    // Example: the third motion manager is "motion-3".
    Parts::setLabel(*m, "motion-" + std::to_string(++motionLabelCounter_));
    if (device_.lifecycle.processRunning()) {
        MotionRecord r;
        r.id = id;
        r.owner = m;
        motionManagers_.emplace(id, std::move(r));
    }
    return id;
}

void MotionSimulation::unregisterMotionManager(MotionActivityManager* m) {
    // std::map::erase by key does nothing for an id that has no record.
    motionManagers_.erase(Parts::idOf(*m));
}

void MotionSimulation::authorizationChanged() {
    for (auto& [id, r] : motionManagers_) {
        // Only an updating manager still waiting for its first sample is scheduled here; one that
        // already had it goes on through checkMotion.
        if (device_.settings_.motionAuthorization == MotionAuthorizationStatus::Authorized &&
            r.updating && !r.firstDelivered) {
            scheduleMotionFirst(r);
        }
        // The waiting answers run whatever the new status is. Each answer checks the status itself
        // when its latency ends, so a Denied answer yields MotionActivityNotAuthorized. After the
        // move, clear() puts the moved-from vector into a known empty state.
        auto waiting = std::move(r.waitingForPrompt);
        r.waitingForPrompt.clear();
        for (auto& answer : waiting) {
            answer();
        }
    }
}

void MotionSimulation::scheduleMotionFirst(MotionRecord& r) {
    // Id and token are copied rather than the record referenced, because the record can be erased
    // or restarted before the delay ends; deliverMotionFirst looks it up again.
    std::uint64_t id = r.id;
    std::uint64_t token = r.token;
    MainLoop::main().postAfter(
        seconds(device_.settings_.motionFirstUpdateDelay),
        [this, id, token] { deliverMotionFirst(id, token); }, TaskDomain::System);
}

void MotionSimulation::startActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(Parts::idOf(m));
    if (it == motionManagers_.end()) {
        return;
    }
    // The state is reset and the token bumped before the availability and status checks. A start
    // therefore counts and cancels earlier deliveries even when it schedules nothing.
    MotionRecord& r = it->second;
    r.updating = true;
    r.firstDelivered = false;
    r.lastDelivered.reset();
    ++r.token;
    device_.instruments.motionCounters(Parts::labelOf(m)).starts++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] startActivityUpdates");
    if (!device_.settings_.motionAvailable) {
        return;
    }
    // An undecided status only prompts; authorizationChanged schedules the first update if the
    // answer is Authorized. With Denied or Restricted the record stays updating, but nothing is
    // sent.
    if (device_.settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        device_.permissions.showMotionPrompt();
        return;
    }
    if (device_.settings_.motionAuthorization == MotionAuthorizationStatus::Authorized) {
        scheduleMotionFirst(r);
    }
}

void MotionSimulation::stopActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(Parts::idOf(m));
    // Stopping a manager that is not updating does nothing and is not counted.
    if (it == motionManagers_.end() || !it->second.updating) {
        return;
    }
    it->second.updating = false;
    ++it->second.token;
    device_.instruments.motionCounters(Parts::labelOf(m)).stops++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] stopActivityUpdates");
}

void MotionSimulation::deliverMotionFirst(std::uint64_t id, std::uint64_t token) {
    // Everything is checked again, because the delay may have outlasted a stop, a restart, or a
    // change of availability or status.
    auto it = motionManagers_.find(id);
    if (it == motionManagers_.end() || !it->second.updating || it->second.token != token ||
        !device_.settings_.motionAvailable ||
        device_.settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    MotionRecord& r = it->second;
    r.firstDelivered = true;
    std::optional<MotionActivity> current;
    // With motionFirstUpdateNil the first update carries no activity. lastDelivered is then empty,
    // so the next checkMotion tick sends the current sample. activityAt also gives none when now
    // is before the first sample.
    if (!device_.settings_.motionFirstUpdateNil) {
        current = timeline_.activityAt(Clock::now());
    }
    r.lastDelivered = current;
    postMotionUpdate(r, current);
}

void MotionSimulation::checkMotion() {
    if (!device_.settings_.motionAvailable ||
        device_.settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    auto current = timeline_.activityAt(Clock::now());
    // No sample yet means no update at all; "none" goes out only as a first update.
    if (!current) {
        return;
    }
    for (auto& [id, r] : motionManagers_) {
        // Managers still waiting for their first sample are left to deliverMotionFirst.
        if (!r.updating || !r.firstDelivered) {
            continue;
        }
        // A sample counts as unchanged only when both its start and its flags match the last one
        // sent; an empty lastDelivered always sends.
        if (r.lastDelivered && r.lastDelivered->startDate == current->startDate &&
            r.lastDelivered->sameFlags(*current)) {
            continue;
        }
        r.lastDelivered = current;
        postMotionUpdate(r, current);
    }
}

void MotionSimulation::postMotionUpdate(MotionRecord& r,
                                        const std::optional<MotionActivity>& activity) {
    // The manager's own queue is used, or the main queue when it has none.
    OperationQueue* queue =
        Parts::queueOf(*r.owner) != nullptr ? Parts::queueOf(*r.owner) : &OperationQueue::main();
    std::uint64_t id = r.id;
    std::uint64_t token = r.token;
    // The task checks the record and token again when it runs, so a stop between posting and
    // running drops the update. Only delivered updates are counted and logged. The activity is
    // captured by value.
    queue->addOperation([this, id, token, activity] {
        auto it = motionManagers_.find(id);
        if (it == motionManagers_.end() || !it->second.updating || it->second.token != token) {
            return;
        }
        MotionActivityManager* m = it->second.owner;
        device_.instruments.motionCounters(Parts::labelOf(*m)).updates++;
        device_.instruments.logEvent("[" + Parts::labelOf(*m) + "] activity " +
                                     (activity ? activity->description() : std::string("none")));
        auto handler = Parts::handlerOf(*m);
        if (handler) {
            handler(activity);
        }
    });
}

void MotionSimulation::queryActivity(
    MotionActivityManager& m, TimePoint from, TimePoint to, OperationQueue* queue,
    std::function<void(const std::optional<std::vector<MotionActivity>>&,
                       const std::optional<MotionError>&)>
        handler) {
    // A dead manager's query is ignored and its handler is never called.
    auto it = motionManagers_.find(Parts::idOf(m));
    if (it == motionManagers_.end()) {
        return;
    }
    device_.instruments.motionCounters(Parts::labelOf(m)).queries++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] queryActivity " +
                                 formatIsoMillis(from) + " to " + formatIsoMillis(to));
    std::string label = Parts::labelOf(m);
    if (queue == nullptr) {
        queue = &OperationQueue::main();
    }
    int generation = device_.lifecycle.generation();
    // The answer is built as a closure so it can run now or wait in the record for the prompt. It
    // is tied to the lifecycle generation instead of the record, so an answer from before a
    // process restart is dropped.
    auto answer = [this, label, from, to, queue, handler, generation] {
        MainLoop::main().postAfter(
            seconds(device_.settings_.motionQueryLatency),
            [this, label, from, to, queue, handler, generation] {
                if (generation != device_.lifecycle.generation()) {
                    return;
                }
                std::optional<std::vector<MotionActivity>> samples;
                std::optional<MotionError> error;
                // The status is judged when the latency ends, not at the call. Errors take
                // precedence in this order: unavailable, unauthorized, then from after to.
                if (!device_.settings_.motionAvailable) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAvailable);
                } else if (device_.settings_.motionAuthorization !=
                           MotionAuthorizationStatus::Authorized) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAuthorized);
                } else if (from > to) {
                    error = makeMotionError(MotionErrorCode::InvalidParameter);
                } else {
                    // The end is clipped to now. Example: from 10:00 to 12:00 asked at 11:00
                    // returns only samples starting by 11:00.
                    samples =
                        timeline_.samplesBetween(from, std::min(to, Clock::now()),
                                                 device_.settings_.motionQueryIncludesInProgress);
                }
                // Each branch above sets exactly one of samples and error, so the log line
                // dereferences error only when samples is empty. The answer goes to the caller's
                // queue, or the main queue.
                queue->addOperation([this, label, handler, samples, error] {
                    device_.instruments.motionCounters(label).queryAnswers++;
                    device_.instruments.logEvent("[" + label + "] query answer " +
                                                 (samples
                                                      ? std::to_string(samples->size()) + " samples"
                                                      : error->description()));
                    if (handler) {
                        handler(samples, error);
                    }
                });
            },
            TaskDomain::System);
    };
    // Only an available motion service with an undecided status makes a query wait. An unavailable
    // one still answers after the latency, with MotionActivityNotAvailable.
    if (device_.settings_.motionAvailable &&
        device_.settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        it->second.waitingForPrompt.push_back(answer);
        device_.permissions.showMotionPrompt();
        return;
    }
    answer();
}

void MotionSimulation::forgetProcess() {
    // Clearing the records also drops any query answers still waiting for the prompt, and posted
    // updates then find no record.
    motionManagers_.clear();
}

void MotionSimulation::reset() {
    timeline_.clear();
    motionLabelCounter_ = 0;
}

void MotionSimulation::start() {
    const SimulatorSettings& settings = device_.settings_;
    // Needs the world's track to be in place; the seed comes from the settings' seed.
    timeline_.build(device_.world.track(), settings.motion, deriveSeed(settings.seed, 4));
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void MotionSimulation::save(nlohmann::json& state) const {
    // Only the label count is saved: records are process state, and the history is rebuilt by
    // restore through start().
    state["ids"]["motionLabels"] = motionLabelCounter_;
}

MotionSimulation::Saved MotionSimulation::read(const nlohmann::json& state) {
    // at() throws on a missing key before anything is returned, so a failed read changes nothing.
    return Saved{device_state::intFrom(state.at("ids").at("motionLabels"))};
}

void MotionSimulation::restore(const Saved& saved) {
    // The world's track must already be set, because start() rebuilds the timeline from it.
    motionLabelCounter_ = saved.labels;
    start();
}

}  // namespace quorvel::platform
