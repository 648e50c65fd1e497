#include "host_services/ForwarderLocation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "platform/http/UrlEncoding.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"
#include "transport/CustomEndpoint.h"
#include "transport/ModuleRegisteredConn.h"
#include "transport/NetworkUtility.h"

namespace quorvel {
namespace {

/// Answers after which the endpoint may take the same batch later: it is kept and tried again.
bool keepsBatch(std::int64_t status) {
    return status >= 500 || status == 401 || status == 403 || status == 408 || status == 429;
}

/// The endpoint refuses the host's credentials.
bool isRefusal(std::int64_t status) {
    return status == 401 || status == 403;
}

double secondsSince(platform::TimePoint date) {
    return platform::Seconds(platform::Clock::now() - date).count();
}

std::string wholeSeconds(double seconds) {
    return std::to_string(static_cast<long long>(std::ceil(seconds)));
}

}  // namespace

ForwarderLocation& ForwarderLocation::sharedInstance() {
    static platform::ProcessSlot<ForwarderLocation> slot;
    return *slot.get([] { return new ForwarderLocation; });
}

bool ForwarderLocation::enabled() {
    if (!enabled_) {
        enabled_ = PersistentManager::shared().readBool(keyEnabled);
    }
    return *enabled_;
}

void ForwarderLocation::setEnabled(bool enabled) {
    enabled_ = enabled;
    PersistentManager::shared().storeBool(keyEnabled, enabled);
}

std::shared_ptr<CustomEndpoint> ForwarderLocation::endpointObject() {
    if (!endpointObject_) {
        // An unreadable stored text counts as no endpoint; it is looked for again next time.
        if (auto text = PersistentManager::shared().readString(keyEndpoint)) {
            endpointObject_ = CustomEndpoint::fromJson(*text);
        }
    }
    return endpointObject_;
}

void ForwarderLocation::setEndpointObject(std::shared_ptr<CustomEndpoint> endpoint) {
    endpointObject_ = std::move(endpoint);
    auto& store = PersistentManager::shared();
    if (!endpointObject_) {
        store.removeString(keyEndpoint);
        return;
    }
    if (auto text = endpointObject_->serializeToJson()) {
        store.storeString(keyEndpoint, *text);
    }
}

std::vector<PositionModel>& ForwarderLocation::queue() {
    if (!queue_) {
        queue_.emplace();
        auto stored =
            PersistentManager::shared().readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED);
        for (const auto& text : stored.value_or(std::vector<std::string>{})) {
            // A forward carries the place and the time, not the confirmation: a position with
            // both goes, whatever its "confirmedAt" holds.
            if (auto position = PositionModel::fromStoredPlaceAndTime(text)) {
                queue_->push_back(std::move(*position));
            } else {
                Log::logErrors(
                    "forwarder: a queued position without a place and a time is skipped");
            }
        }
    }
    return *queue_;
}

void ForwarderLocation::setQueue(std::vector<PositionModel> queue) {
    std::vector<std::string> texts;
    texts.reserve(queue.size());
    for (const auto& position : queue) {
        if (auto text = position.serializeJson()) {
            texts.push_back(std::move(*text));
        }
    }
    queue_ = std::move(queue);
    PersistentManager::shared().storeListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED, texts);
}

bool ForwarderLocation::redSemaphor() {
    if (!redSemaphor_) {
        redSemaphor_ = PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS);
    }
    return *redSemaphor_;
}

void ForwarderLocation::setRedSemaphor(bool value) {
    redSemaphor_ = value;
    PersistentManager::shared().storeBool(Costants::SEMAPHOR_FORWADING_LOCATIONS, value);
}

std::optional<platform::TimePoint> ForwarderLocation::dateLastSemaphor() {
    if (!dateLastSemaphor_) {
        dateLastSemaphor_ =
            PersistentManager::shared().readDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS);
    }
    return dateLastSemaphor_;
}

void ForwarderLocation::setDateLastSemaphor(platform::TimePoint value) {
    dateLastSemaphor_ = value;
    PersistentManager::shared().storeDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS, value);
}

void ForwarderLocation::forwardLocation(const std::shared_ptr<PositionModel>& location,
                                        const std::function<void()>& handOff) {
    const bool queued = queueLocation(location);
    if (handOff) {
        handOff();
    }
    if (queued) {
        trySend();
    }
}

bool ForwarderLocation::queueLocation(const std::shared_ptr<PositionModel>& location) {
    Log::logBehaviour("Forwarding START FORWARDING!!!");
    auto endpoint = endpointObject();
    if (!location || !enabled() || !endpoint || !endpoint->url()) {
        Log::logBehaviour(
            "Forwarding locations is currently disabled or no location has been setted");
        return false;
    }
    std::vector<PositionModel> waiting = queue();
    waiting.push_back(*location);
    std::size_t dropped = 0;
    std::size_t carried = 0;
    if (waiting.size() > maxLocationsQueue) {
        dropped = waiting.size() - maxLocationsQueue;
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(dropped));
        // Dropped from the head: the open send (if any) still carries them, and they reach the
        // endpoint if it takes that batch. They count as dropped once it does not, or when the
        // application ends first.
        carried = std::min(sendingCount_, dropped);
        sendingCount_ -= carried;
        carriedAway_ += carried;
    }
    setQueue(std::move(waiting));
    overflow_.dropped(dropped - carried);
    overflow_.carried(carried);
    heardSinceAttempt_ = true;
    if (retryAt_ && failedAt_ && !slowDown_) {
        // The endpoint may be back: a forward is tried 30 s after the last failed attempt at the
        // latest, so the end of an outage is found within 30 s of the next position. The doubled
        // wait paces only the attempts that no forward asks for.
        const platform::TimePoint soon =
            *failedAt_ +
            std::chrono::duration_cast<platform::Duration>(platform::Seconds(FIRST_RETRY_DELAY));
        if (soon < *retryAt_) {
            retryAt_ = soon;
            // The wake-up moves with it: the attempt comes even when a listener that hears of
            // this position first throws.
            scheduleAttempt(
                std::max(0.0, platform::Seconds(soon - platform::Clock::now()).count()));
        }
    }
    return true;
}

void ForwarderLocation::resumeForwarding() {
    trySend();
}

void ForwarderLocation::trySend() {
    if (sendOpen_) {
        // Only a send of this process can still be answered; a flag left by an earlier process
        // holds nothing back, since its batch is still queued.
        auto started = dateLastSemaphor();
        const double age = started ? secondsSince(*started) : SEND_TIMEOUT + 1;
        if (age <= SEND_TIMEOUT && age >= -SEND_TIMEOUT) {
            Log::logBehaviour("forwarder: red semaphor and timer not yet elapsed...");
            return;
        }
    }
    if (retryAt_ && platform::Clock::now() < *retryAt_) {
        const double left = platform::Seconds(*retryAt_ - platform::Clock::now()).count();
        Log::logBehaviour("forwarder: the endpoint is failing, next attempt in " +
                          wholeSeconds(left) + " s");
        if (!wakeUp_) {
            scheduleAttempt(left);
        }
        return;
    }
    sendAndResetLocationsQueue();
}

void ForwarderLocation::sendAndResetLocationsQueue() {
    Log::logBehaviour("Gonna forward locations...");
    auto endpoint = endpointObject();
    if (!endpoint) {
        Log::logBehaviour("No custom endpoint found");
        return;
    }
    // The endpoint object is shared with the host, whose property writes are not checked: the
    // positions wait until it is usable again.
    auto url = endpoint->url();
    if (!url || !platform::isValidHttpUrl(*url)) {
        Log::logBehaviour("forwarder: the custom endpoint has no valid url, positions kept");
        return;
    }
    if (!enabled()) {
        Log::logBehaviour("forwarder: forwarding is disabled, positions kept");
        return;
    }
    if (queue().empty()) {
        Log::logBehaviour("No more forwardong locations to send");
        return;
    }
    if (!NetworkUtility().isNetworkAvailable()) {
        Log::logBehaviour("forwarder: network unavailable, positions kept");
        scheduleAttempt(NETWORK_POLL_INTERVAL);
        return;
    }
    setRedSemaphor(true);
    setDateLastSemaphor(platform::Clock::now());
    // A send given up on before its answer: what only it carried is dropped.
    const std::size_t givenUp = std::exchange(carriedAway_, 0);
    overflow_.settled(givenUp, givenUp);
    sendOpen_ = true;
    heardSinceAttempt_ = false;
    sendingCount_ = queue().size();
    const std::uint64_t generation = ++sendGeneration_;
    // The batch stays queued until its answer: a process that ends meanwhile sends it again.
    ModuleRegisteredConn::sharedInstance().forwardLocations(
        queue(), *endpoint, [this, generation](std::optional<nlohmann::json>, std::int64_t status) {
            callbackLocationForwarded(status, generation);
        });
}

void ForwarderLocation::callbackLocationForwarded(std::int64_t statusCode,
                                                  std::uint64_t generation) {
    Log::logBehaviour("Response forwarded location: " + std::to_string(statusCode));
    if (generation != sendGeneration_ || !sendOpen_) {
        // A later send already carries this batch again.
        Log::logBehaviour("forwarder: answer of an earlier send ignored");
        return;
    }
    sendOpen_ = false;
    setRedSemaphor(false);
    const std::size_t carried = std::exchange(carriedAway_, 0);
    const auto now = platform::Clock::now();
    if (!isRefusal(statusCode)) {
        refusedSince_.reset();
        refusalDropsTold_ = false;
    } else if (!refusedSince_) {
        refusedSince_ = now;
    }
    // Credentials the endpoint keeps refusing are not fixed by waiting: past the bound, a batch
    // it refuses is dropped as other client errors drop it.
    const bool refusedTooLong =
        isRefusal(statusCode) &&
        platform::Seconds(now - *refusedSince_).count() > REFUSAL_KEEP_LIMIT;
    if (keepsBatch(statusCode) && !refusedTooLong) {
        // The endpoint did not take what only this send carried.
        overflow_.settled(carried, carried);
        ++failures_;
        double delay = std::min(MAX_RETRY_DELAY,
                                FIRST_RETRY_DELAY * std::pow(2.0, std::min(failures_ - 1, 16)));
        // A rate limit asks for the doubled wait whatever is heard meanwhile; after any other
        // failure, forwards heard while the send was open go 30 s later, as one heard now would.
        slowDown_ = statusCode == 429;
        if (heardSinceAttempt_ && !slowDown_) {
            delay = FIRST_RETRY_DELAY;
        }
        failedAt_ = now;
        retryAt_ = now + std::chrono::duration_cast<platform::Duration>(platform::Seconds(delay));
        Log::logBehaviour("forwarder: positions kept, next attempt in " + wholeSeconds(delay) +
                          " s");
        scheduleAttempt(delay);
        return;
    }
    if (statusCode >= 300) {
        Log::logBehaviour("forwarder: the endpoint refused " + std::to_string(sendingCount_) +
                          " positions, dropped");
    }
    failures_ = 0;
    retryAt_.reset();
    failedAt_.reset();
    slowDown_ = false;
    std::vector<PositionModel> waiting = queue();
    waiting.erase(waiting.begin(),
                  waiting.begin() + static_cast<long>(std::min(sendingCount_, waiting.size())));
    const std::size_t refused = sendingCount_ + carried;
    sendingCount_ = 0;
    setQueue(std::move(waiting));
    if (refusedTooLong && !std::exchange(refusalDropsTold_, true)) {
        // The host hears of it once per run of refusals: its positions no longer arrive.
        const std::string line =
            "The host's endpoint has answered " + std::to_string(statusCode) +
            " for more than an hour: the " + std::to_string(refused) +
            (refused == 1 ? " forward it refused was" : " forwards it refused were") +
            " dropped and will not reach it; until it answers anything but 401 or 403, every "
            "batch it refuses is dropped";
        Log::logDebugMode(line);
        Log::logErrors(line);
    }
    // Taken, or refused as it would have been had they waited in the queue.
    overflow_.settled(carried, 0);
    overflow_.answered();
    sendAndResetLocationsQueue();
}

void ForwarderLocation::scheduleAttempt(double seconds) {
    if (wakeUp_) {
        wakeUp_->invalidate();
    }
    wakeUp_ = platform::MainLoop::main().scheduleTimer(
        std::chrono::duration_cast<platform::Duration>(platform::Seconds(seconds)), false,
        [this](platform::Timer&) {
            wakeUp_.reset();
            trySend();
        });
}

}  // namespace quorvel
