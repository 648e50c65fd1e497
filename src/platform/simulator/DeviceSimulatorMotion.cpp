/*
 * Simulates motion-activity updates and history queries. Each MotionActivityManager gets a
 * MotionRecord, made only while the process runs, holding its updating flag, a token, the last
 * activity delivered and queries waiting on the permission prompt. startActivityUpdates either
 * shows the prompt or schedules a first update after motionFirstUpdateDelay, and checkMotion then
 * sends changes read from timeline_. Every delayed or queued step captures the record's token and
 * gives up if the token has moved on or updates have stopped, so a stop or restart cancels work in
 * flight. Authorization changes go through setMotionAuthorizationStatus to
 * motionAuthorizationChanged, which starts pending first updates and releases waiting queries.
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
// Motion.

std::uint64_t DeviceSimulator::Parts::registerMotionManager(MotionActivityManager* m) {
    // nextId_ is shared with location managers, so ids are distinct across both kinds.
    std::uint64_t id = nextId_++;
    m->label_ = "motion-" + std::to_string(++motionLabelCounter_);
    if (processRunning_) {
        MotionRecord r;
        r.id = id;
        r.owner = m;
        motionManagers_.emplace(id, std::move(r));
    }
    return id;
}

void DeviceSimulator::Parts::unregisterMotionManager(MotionActivityManager* m) {
    motionManagers_.erase(m->id_);
}

void DeviceSimulator::Parts::setMotionAuthorizationStatus(MotionAuthorizationStatus status) {
    // Setting the same status again logs nothing and runs no waiting queries.
    if (status == settings_.motionAuthorization) {
        return;
    }
    settings_.motionAuthorization = status;
    logEvent("motion authorization " + toString(status));
    motionAuthorizationChanged();
}

void DeviceSimulator::Parts::answerMotionPrompt(MotionAuthorizationStatus answer) {
    // The answer is stored even with no prompt showing, so a later showMotionPrompt can answer
    // itself with it.
    settings_.motionPromptAnswer = answer;
    if (!motionPromptShowing_) {
        return;
    }
    // Clearing the flag first means a second answer to the same prompt only updates the stored
    // answer.
    motionPromptShowing_ = false;
    logEvent("motion permission prompt answered " + toString(answer));
    systemAlert(false);
    setMotionAuthorizationStatus(answer);
}

void DeviceSimulator::Parts::showMotionPrompt() {
    // At most one prompt is shown at a time, and only while the status is still NotDetermined.
    if (motionPromptShowing_ ||
        settings_.motionAuthorization != MotionAuthorizationStatus::NotDetermined) {
        return;
    }
    std::function<void()> scripted;
    // With a stored answer the prompt gets a callback that answers it; otherwise scripted stays
    // empty and the prompt waits for answerMotionPrompt.
    if (auto answer = settings_.motionPromptAnswer) {
        scripted = [this, a = *answer] { answerMotionPrompt(a); };
    }
    showPrompt(motionPromptShowing_, stats_.app.motionPrompts, "motion", scripted);
}

void DeviceSimulator::Parts::motionAuthorizationChanged() {
    for (auto& [id, r] : motionManagers_) {
        // Only records that are updating but have not had their first update get one scheduled;
        // the others keep their current flow.
        if (settings_.motionAuthorization == MotionAuthorizationStatus::Authorized && r.updating &&
            !r.firstDelivered) {
            scheduleMotionFirst(r);
        }
        // Waiters are moved out and the list emptied before they run, and they run on any status
        // change: each one checks authorization again when its delayed task fires, so a denial
        // answers with a NotAuthorized error.
        auto waiting = std::move(r.waitingForPrompt);
        r.waitingForPrompt.clear();
        for (auto& answer : waiting) {
            answer();
        }
    }
}

void DeviceSimulator::Parts::scheduleMotionFirst(MotionRecord& r) {
    std::uint64_t id = r.id;
    // deliverMotionFirst compares this token with the record's, so a stop or restart in between
    // drops the scheduled update.
    std::uint64_t token = r.token;
    MainLoop::main().postAfter(
        seconds(settings_.motionFirstUpdateDelay),
        [this, id, token] { deliverMotionFirst(id, token); }, TaskDomain::System);
}

void DeviceSimulator::Parts::startActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(m.id_);
    if (it == motionManagers_.end()) {
        return;
    }
    MotionRecord& r = it->second;
    // A restart resets first-delivery state and bumps the token, so any first update or handler
    // call from an earlier start is dropped.
    r.updating = true;
    r.firstDelivered = false;
    r.lastDelivered.reset();
    ++r.token;
    motionCounters(m.label_).starts++;
    logEvent("[" + m.label_ + "] startActivityUpdates");
    // With motion unavailable the record is marked updating but nothing is scheduled and no error
    // is raised.
    if (!settings_.motionAvailable) {
        return;
    }
    // Once the prompt grants access, motionAuthorizationChanged schedules the first update because
    // the record is updating and has no first delivery yet.
    if (settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        showMotionPrompt();
        return;
    }
    // Denied or Restricted leave the record updating with nothing ever delivered.
    if (settings_.motionAuthorization == MotionAuthorizationStatus::Authorized) {
        scheduleMotionFirst(r);
    }
}

void DeviceSimulator::Parts::stopActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(m.id_);
    // Stopping a record that is not updating counts and logs nothing.
    if (it == motionManagers_.end() || !it->second.updating) {
        return;
    }
    it->second.updating = false;
    ++it->second.token;
    motionCounters(m.label_).stops++;
    logEvent("[" + m.label_ + "] stopActivityUpdates");
}

void DeviceSimulator::Parts::deliverMotionFirst(std::uint64_t id, std::uint64_t token) {
    auto it = motionManagers_.find(id);
    // Every condition is checked again when the delayed task fires, since any of them may have
    // changed during the delay.
    if (it == motionManagers_.end() || !it->second.updating || it->second.token != token ||
        !settings_.motionAvailable ||
        settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    MotionRecord& r = it->second;
    r.firstDelivered = true;
    std::optional<MotionActivity> current;
    // With motionFirstUpdateNil the first update carries no activity; lastDelivered is then empty,
    // so the next checkMotion that reads an activity delivers it.
    if (!settings_.motionFirstUpdateNil) {
        current = timeline_.activityAt(Clock::now());
    }
    r.lastDelivered = current;
    postMotionUpdate(r, current);
}

void DeviceSimulator::Parts::checkMotion() {
    if (!settings_.motionAvailable ||
        settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    auto current = timeline_.activityAt(Clock::now());
    // When the timeline has no activity for now, nothing is sent and lastDelivered stays as it
    // was.
    if (!current) {
        return;
    }
    for (auto& [id, r] : motionManagers_) {
        if (!r.updating || !r.firstDelivered) {
            continue;
        }
        // An activity with the same start date and the same flags counts as unchanged and is not
        // sent again.
        if (r.lastDelivered && r.lastDelivered->startDate == current->startDate &&
            r.lastDelivered->sameFlags(*current)) {
            continue;
        }
        r.lastDelivered = current;
        postMotionUpdate(r, current);
    }
}

void DeviceSimulator::Parts::postMotionUpdate(MotionRecord& r,
                                              const std::optional<MotionActivity>& activity) {
    // Handlers run on the manager's own queue, or on the main queue when it has none.
    OperationQueue* queue = r.owner->queue_ != nullptr ? r.owner->queue_ : &OperationQueue::main();
    std::uint64_t id = r.id;
    std::uint64_t token = r.token;
    queue->addOperation([this, id, token, activity] {
        auto it = motionManagers_.find(id);
        // Checked again when the operation runs, so a stop between posting and running suppresses
        // both the handler and the updates counter.
        if (it == motionManagers_.end() || !it->second.updating || it->second.token != token) {
            return;
        }
        MotionActivityManager* m = it->second.owner;
        motionCounters(m->label_).updates++;
        logEvent("[" + m->label_ + "] activity " +
                 (activity ? activity->description() : std::string("none")));
        // Copying the handler keeps the callable alive for this call even if running it replaces
        // m->handler_.
        auto handler = m->handler_;
        if (handler) {
            handler(activity);
        }
    });
}

void DeviceSimulator::Parts::queryActivity(
    MotionActivityManager& m, TimePoint from, TimePoint to, OperationQueue* queue,
    std::function<void(const std::optional<std::vector<MotionActivity>>&,
                       const std::optional<MotionError>&)>
        handler) {
    auto it = motionManagers_.find(m.id_);
    if (it == motionManagers_.end()) {
        return;
    }
    motionCounters(m.label_).queries++;
    logEvent("[" + m.label_ + "] queryActivity " + formatIsoMillis(from) + " to " +
             formatIsoMillis(to));
    // The label is copied so the delayed answer never needs the manager itself.
    std::string label = m.label_;
    if (queue == nullptr) {
        queue = &OperationQueue::main();
    }
    // If generation_ differs when the delayed task fires, the query is dropped and the handler is
    // never called.
    int generation = generation_;
    // Calling answer only schedules the work after motionQueryLatency; availability and
    // authorization are judged when that task runs.
    auto answer = [this, label, from, to, queue, handler, generation] {
        MainLoop::main().postAfter(
            seconds(settings_.motionQueryLatency),
            [this, label, from, to, queue, handler, generation] {
                if (generation != generation_) {
                    return;
                }
                std::optional<std::vector<MotionActivity>> samples;
                std::optional<MotionError> error;
                if (!settings_.motionAvailable) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAvailable);
                } else if (settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAuthorized);
                } else if (from > to) {
                    error = makeMotionError(MotionErrorCode::InvalidParameter);
                } else {
                    // The end is clamped to the present, so a range reaching into the future
                    // returns samples only up to now.
                    samples = timeline_.samplesBetween(from, std::min(to, Clock::now()),
                                                       settings_.motionQueryIncludesInProgress);
                }
                queue->addOperation([this, label, handler, samples, error] {
                    motionCounters(label).queryAnswers++;
                    // Each path sets exactly one of samples and error, so error is dereferenced
                    // only when there are no samples.
                    logEvent("[" + label + "] query answer " +
                             (samples ? std::to_string(samples->size()) + " samples"
                                      : error->description()));
                    if (handler) {
                        handler(samples, error);
                    }
                });
            },
            TaskDomain::System);
    };
    // Only an available, undetermined state defers the query; when motion is unavailable the query
    // answers at once with an error.
    if (settings_.motionAvailable &&
        settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        it->second.waitingForPrompt.push_back(answer);
        showMotionPrompt();
        return;
    }
    answer();
}

}  // namespace quorvel::platform
