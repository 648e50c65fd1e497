/*
 * Decides whether the position uploader should call the backend now. It looks at the queue of
 * positions not yet sent, the pending confirmation patch and the last pushed position.
 * isUploadNeeded is the only entry point: it answers yes when nothing was pushed yet, otherwise it
 * asks isPushUrgent and then isPatchUrgent, stopping at the first yes. isPushUrgent measures the
 * queue against the last pushed position by time, by distance and by count, then looks for a long
 * confirmed stay. Every decision is logged through the uploader engine log, and nothing is kept
 * between calls.
 */
#include "visits/PositionUploadEvaluator.h"

#include <string>

#include "diagnostics/Log.h"
#include "platform/location/Location.h"
#include "positions/DecimalText.h"

namespace quorvel {
namespace {

using C = PositionUploadEvaluatorConst;

// Signed difference in epoch seconds, negative when to precedes from; isPatchUrgent treats a
// growth that is not positive as due.
double secondsBetween(platform::TimePoint from, platform::TimePoint to) {
    return platform::toEpochSeconds(to) - platform::toEpochSeconds(from);
}

}  // namespace

bool PositionUploadEvaluator::isUploadNeeded(
    const std::vector<std::shared_ptr<PositionModel>>& queue,
    const std::shared_ptr<PositionModelWrapped>& patch,
    const std::shared_ptr<PositionModelWrapped>& lastPushed) {
    // A null lastPushed has to be caught here, because both helpers dereference it.
    if (!lastPushed) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isUploadNeeded - uploaded needed because no position "
            "uploaded so far");
        return true;
    }
    // Short-circuit order: when a batch is due, the patch is neither evaluated nor logged.
    if (isPushUrgent(queue, *lastPushed)) {
        return true;
    }
    return isPatchUrgent(patch, *lastPushed);
}

bool PositionUploadEvaluator::isPushUrgent(const std::vector<std::shared_ptr<PositionModel>>& queue,
                                           const PositionModelWrapped& lastPushed) {
    if (queue.empty()) {
        Log::logLocationUploaderEngine("PositionUploadEvaluator - isPushUrgent - empty queue");
        return false;
    }
    // Elapsed time runs to the timestamp of the queue's last element, so that element is read as
    // the newest. A missing timestamp there ends the check as not urgent, without looking at the
    // stays below.
    auto newest = queue.back()->getDateFromTimestamp();
    if (!newest) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isPushUrgent - last queued position without timestamp");
        return false;
    }
    const double elapsed = secondsBetween(lastPushed.timestamp, *newest);
    const double travelled = computeTravelledSpaceSinceLastPushed(lastPushed, queue);
    const auto count = static_cast<long>(queue.size());
    Log::logLocationUploaderEngine(
        "PositionUploadEvaluator - isPushUrgent - elapsedTime: " + decimalText(elapsed) +
        " - travellledDistance: " + decimalText(travelled) +
        " - queueLength: " + std::to_string(count));
    // Example: 4000 s, 1500 m and 12 positions pass all three minimums. 4000 s, 1500 m and 9
    // positions do not, and fall through to the maximums.
    if (elapsed >= C::MinElapsedTimeSeconds && travelled >= C::MinTravelledDistance &&
        count >= C::MinEnqueuedPosition) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isPushUrgent - uploaded needed because all mins reached");
        return true;
    }
    // Any single maximum is enough; this branch returns without a log line of its own.
    if (elapsed >= C::MaxElapsedTimeSeconds || travelled >= C::MaxTravelledDistance ||
        count >= C::MaxEnqueuedPosition) {
        return true;
    }
    for (const auto& position : queue) {
        auto timestamp = position->getDateFromTimestamp();
        auto confirmedAt = position->getConfirmedAt();
        // A position missing either time cannot show a stay and is skipped.
        if (!timestamp || !confirmedAt) {
            continue;
        }
        // Strictly more than the minimum is needed: a stay of exactly 300 s is not enough here.
        if (secondsBetween(*timestamp, *confirmedAt) > C::MinAdditionalConfirmTimeSeconds) {
            Log::logLocationUploaderEngine(
                "PositionUploadEvaluator - isPushUrgent - uploaded needed because an enqueued "
                "position has confirmation time higher than min - " +
                position->description());
            return true;
        }
    }
    Log::logLocationUploaderEngine("PositionUploadEvaluator - isPushUrgent - push not necessary");
    return false;
}

double PositionUploadEvaluator::computeTravelledSpaceSinceLastPushed(
    const PositionModelWrapped& lastPushed,
    const std::vector<std::shared_ptr<PositionModel>>& queue) {
    double total = 0.0;
    // Starts from the last pushed position, so the first leg is the jump from it to the first
    // queued one. With A pushed and B, C queued, the result is d(A,B) + d(B,C). Requires
    // lastPushed.positionModel to be non-null.
    platform::Location previous = lastPushed.positionModel->getLocation();
    for (const auto& position : queue) {
        platform::Location current = position->getLocation();
        total += current.distance(previous);
        previous = current;
    }
    return total;
}

bool PositionUploadEvaluator::isPatchUrgent(const std::shared_ptr<PositionModelWrapped>& patch,
                                            const PositionModelWrapped& lastPushed) {
    if (!patch) {
        Log::logLocationUploaderEngine("PositionUploadEvaluator - isPatchUrgent - patch is Nil");
        return false;
    }
    // A stay is confirmation time minus timestamp; the patch's stay is compared with the stay
    // already pushed.
    const double pushedStay = secondsBetween(lastPushed.timestamp, lastPushed.confirmAt);
    const double patchStay = secondsBetween(patch->timestamp, patch->confirmAt);
    const double difference = patchStay - pushedStay;
    // A stay that did not grow is reported as due, not skipped.
    if (difference <= 0) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isPatchUrgent - error - visitDurationDifference < 0 - "
            "impossibile");
        return true;
    }
    // Growth is taken as a share of the new stay. Pushed 100 s and patch 1600 s give difference
    // 1500 and ratio 0.9375, so the patch is due. Pushed 600 s and patch 1800 s give 1200 and
    // 0.67, below 0.75 and below 21600 s, so it is not due.
    const double ratio = difference / patchStay;
    Log::logLocationUploaderEngine(
        "PositionUploadEvaluator - isPatchUrgent - pushedStay: " + decimalText(pushedStay) +
        " patchStay: " + decimalText(patchStay) + " difference: " + decimalText(difference) +
        " ratio: " + decimalText(ratio));
    if (difference >= C::MinAdditionalConfirmTimeSeconds && ratio >= C::MinConfirmTimeRatio) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isPatchUrgent - patch needed because all mins have been "
            "reached");
        return true;
    }
    if (difference >= C::MaxAdditionalConfirmTimeSeconds) {
        Log::logLocationUploaderEngine(
            "PositionUploadEvaluator - isPatchUrgent - patch needed because at least one max has "
            "been reached");
        return true;
    }
    return false;
}

}  // namespace quorvel
