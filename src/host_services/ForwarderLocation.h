#pragma once
// The forwarder of delivered positions to the host's own HTTP endpoint.
//
// Its endpoint (stored as JSON under "QVCustomEdpoint") and its switch ("QVEnableHttpForwarding")
// are cached on first read and written through on every write; the endpoint the host reads is the
// very object the next forward uses, so a property write on it takes effect at once (the stored
// form changes only when the endpoint is set again).
//
// With forwarding on and an endpoint with a usable URL, every delivered position joins a persisted
// queue ("QVForwardingLocationsQueue", oldest first, at most 300: the oldest is dropped, and the
// host's console hears of it once until an answer takes a batch off the queue, and then, or when
// the application ends, of how many went in all; one the open send carries counts once that send
// fails or is given up on, or the application ends first) and the whole queue goes out in one
// request. One
// send is open at a time (the flag "QVSemaphorForwardingLocations" and its start
// "QVElapsingSemaphorForwardingLocations"); a send still unanswered after 900 s no longer holds the
// next one back, and the late answer is ignored; a flag an earlier launch left holds nothing back
// (its answer went with that process).
//
// Delivery is at least once: a batch stays at the head of the persisted queue until its answer
// comes. A success, or a client error other than 401, 403, 408 and 429, removes it; those four, a
// server error and no reply keep it, and the next attempt waits 30 s, doubling up to 900 s while
// the endpoint keeps failing. A forward heard meanwhile is tried 30 s after the last failed
// attempt at the latest (at once when that is past), so the end of an outage is found within 30 s
// of the next position; after a 429 the doubled wait holds. 401 and 403 keep the batch for an
// hour of refusals in a row; after that, each batch the endpoint refuses is dropped, and the
// host's console hears of it once, until it answers anything but 401 or 403. While the network is
// down nothing is sent and the queue is looked at again every 30 s; a launch sends what an earlier
// process left queued (the endpoint may then receive a batch twice). The forward needs neither the
// backend registration nor its token, and the endpoint's answers never touch them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/OverflowStreak.h"
#include "platform/clock/Clock.h"
#include "positions/PositionModel.h"

namespace quorvel::platform {
class Timer;
}

namespace quorvel {

class CustomEndpoint;

class ForwarderLocation {
public:
    static inline const std::string keyEnabled = "QVEnableHttpForwarding";
    static inline const std::string keyEndpoint = "QVCustomEdpoint";
    static constexpr std::size_t maxLocationsQueue = 300;
    /// Seconds after which a send still open no longer holds the next one back.
    static constexpr double SEND_TIMEOUT = 900.0;
    /// Seconds before the first attempt after a failed send; doubles with every failure.
    static constexpr double FIRST_RETRY_DELAY = 30.0;
    static constexpr double MAX_RETRY_DELAY = 900.0;
    /// Seconds of 401 and 403 in a row during which a refused batch is kept.
    static constexpr double REFUSAL_KEEP_LIMIT = 3600.0;
    /// Seconds between two looks at the network while it is down.
    static constexpr double NETWORK_POLL_INTERVAL = 30.0;

    static ForwarderLocation& sharedInstance();

    bool enabled();
    void setEnabled(bool enabled);
    /// The endpoint object itself (not a copy), or null.
    std::shared_ptr<CustomEndpoint> endpointObject();
    /// Makes `endpoint` the forwarder's endpoint and stores its JSON form; when that form cannot
    /// be made the earlier stored text stays (logged). Null removes the stored endpoint.
    void setEndpointObject(std::shared_ptr<CustomEndpoint> endpoint);

    /// The way in of every delivered position: queues it for the host's endpoint (stored), runs
    /// `handOff` (the host's listeners, which hear of it with the queue saved), then sends the
    /// queue when nothing holds it back. When forwarding is off or no endpoint with a URL is set
    /// it only logs and runs `handOff`.
    void forwardLocation(const std::shared_ptr<PositionModel>& location,
                         const std::function<void()>& handOff = {});
    /// Sends what is queued when nothing holds it back (a launch, the network back).
    void resumeForwarding();

    ForwarderLocation(const ForwarderLocation&) = delete;
    ForwarderLocation& operator=(const ForwarderLocation&) = delete;

private:
    ForwarderLocation() = default;

    std::vector<PositionModel>& queue();
    void setQueue(std::vector<PositionModel> queue);
    bool redSemaphor();
    void setRedSemaphor(bool value);
    std::optional<platform::TimePoint> dateLastSemaphor();
    void setDateLastSemaphor(platform::TimePoint value);

    /// Queues the position (stored) without sending, and brings the next attempt at a failing
    /// endpoint forward to 30 s after its last failure (not after a 429); false (logged) when
    /// forwarding is off or no endpoint with a URL is set.
    bool queueLocation(const std::shared_ptr<PositionModel>& location);
    /// Starts a send unless one is open, a retry is not yet due or the network is down.
    void trySend();
    void sendAndResetLocationsQueue();
    void callbackLocationForwarded(std::int64_t statusCode, std::uint64_t generation);
    /// Looks at the queue again after `seconds`, replacing an earlier wake-up.
    void scheduleAttempt(double seconds);

    std::optional<bool> enabled_;
    std::shared_ptr<CustomEndpoint> endpointObject_;
    std::optional<std::vector<PositionModel>> queue_;
    std::optional<bool> redSemaphor_;
    std::optional<platform::TimePoint> dateLastSemaphor_;

    /// A send of this process awaits its answer.
    bool sendOpen_ = false;
    /// How many positions at the head of the queue the open send carries.
    std::size_t sendingCount_ = 0;
    /// Forwards the open send carries that were dropped from the queue meanwhile: they reach the
    /// endpoint only if it takes that batch.
    std::size_t carriedAway_ = 0;
    /// Which send an answer belongs to; an answer of an earlier one is ignored.
    std::uint64_t sendGeneration_ = 0;
    /// Failed sends in a row, when the last one failed, and when the next attempt is due.
    int failures_ = 0;
    std::optional<platform::TimePoint> failedAt_;
    std::optional<platform::TimePoint> retryAt_;
    /// The last failure was a 429: forwards heard do not bring the next attempt forward.
    bool slowDown_ = false;
    /// A forward was queued since the last send started.
    bool heardSinceAttempt_ = false;
    /// The first of the 401 and 403 answers in a row (any other answer ends the run).
    std::optional<platform::TimePoint> refusedSince_;
    /// The host's console heard that this run of refusals drops what the endpoint refuses.
    bool refusalDropsTold_ = false;
    std::shared_ptr<platform::Timer> wakeUp_;
    /// The overflow since an answer last took a batch off the queue. Its lines count forwards,
    /// the queue's entries: a position is forwarded when it is heard and again when its stay ends.
    OverflowStreak overflow_{{.queue = "forwarding queue",
                              .held = std::to_string(maxLocationsQueue) + " forwards",
                              .record = "forward",
                              .records = "forwards",
                              .destination = "the host's endpoint",
                              .answer = "a batch",
                              .meanwhile = "every forward more drops the oldest again"}};
};

}  // namespace quorvel
