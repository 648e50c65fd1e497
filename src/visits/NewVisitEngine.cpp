/*
 * Turns each received position into a wrapped record, dispatches it on the persisted movement
 * state to one handler, and delivers whatever that handler pushed. Handlers classify distances,
 * times and speeds with the band tables below, and then push a position, hold it in `onWait`,
 * confirm the last accepted stay, or change the state. Every push goes through `handlePush`, which
 * rotates `lastAccepted`/`secondLastAccepted` and appends a copy to `results`. `results` is
 * cleared before the handler runs and emptied by `deliveryResults` after it, so each reception
 * delivers only its own pushes.
 */
#include "visits/NewVisitEngine.h"

#include <array>
#include <cmath>

#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "motion/PushMotionActivity.h"
#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "positions/DecimalText.h"
#include "positions/PositionFlow.h"
#include "positions/PositionModel.h"
#include "tracking/Adaptivity.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel {

namespace {

// Passed with every delivery to the uploader and to the flow hub.
const std::string kReleaseLabel = "New Visit Engine";

// One named half-open interval of a classification table; a band's index in its table is cast
// straight to the matching enum value.
template <typename T>
struct Band {
    const char* text;
    T min;
    T max;
};

// Order must match `DistanceRange::Value`, since `getDistanceRange` casts the found index to the
// enum. The bands are contiguous from 0, so only a negative or non-finite distance finds none.
constexpr std::array<Band<double>, 5> kDistanceBands{{
    {"Minimum", NewVisitEngine::DistanceRange::minimumMin,
     NewVisitEngine::DistanceRange::minimumMax},
    {"Very Low", NewVisitEngine::DistanceRange::veryLowMin,
     NewVisitEngine::DistanceRange::veryLowMax},
    {"Low", NewVisitEngine::DistanceRange::lowMin, NewVisitEngine::DistanceRange::lowMax},
    {"Medium", NewVisitEngine::DistanceRange::mediumMin, NewVisitEngine::DistanceRange::mediumMax},
    {"High", NewVisitEngine::DistanceRange::highMin, NewVisitEngine::DistanceRange::highMax},
}};

// Order must match `TimeRange::Value`; a negative number of seconds finds no band.
constexpr std::array<Band<std::int64_t>, 5> kTimeBands{{
    {"Very Low", NewVisitEngine::TimeRange::veryLowMin, NewVisitEngine::TimeRange::veryLowMax},
    {"Low", NewVisitEngine::TimeRange::lowMin, NewVisitEngine::TimeRange::lowMax},
    {"Medium", NewVisitEngine::TimeRange::mediumMin, NewVisitEngine::TimeRange::mediumMax},
    {"Slightly High", NewVisitEngine::TimeRange::slightlyHighMin,
     NewVisitEngine::TimeRange::slightlyHighMax},
    {"High", NewVisitEngine::TimeRange::highMin, NewVisitEngine::TimeRange::highMax},
}};

// Order must match `SpeedRange::Value`. Each band starts where the previous one ends.
constexpr std::array<Band<double>, 4> kSpeedBands{{
    {"Very Low", 0.0, NewVisitEngine::SpeedRange::veryLowMax},
    {"Low", NewVisitEngine::SpeedRange::veryLowMax, NewVisitEngine::SpeedRange::lowMax},
    {"Medium", NewVisitEngine::SpeedRange::lowMax, NewVisitEngine::SpeedRange::mediumMax},
    {"High", NewVisitEngine::SpeedRange::mediumMax, NewVisitEngine::SpeedRange::highMax},
}};

using SIR = NewVisitEngine::SpeedIncreaseRange;
// Order must match `SpeedIncreaseRange::Value`; a change below -1.0 finds no band.
constexpr std::array<Band<double>, 7> kSpeedIncreaseBands{{
    {"Dramatic Decrease", SIR::dramaticDecreaseMin, SIR::dramaticDecreaseMax},
    {"Significant Decrease", SIR::significantDecreaseMin, SIR::significantDecreaseMax},
    {"Slight Decrease", SIR::slightDecreaseMin, SIR::slightDecreaseMax},
    {"Almost Constant", SIR::almostConstantMin, SIR::almostConstantMax},
    {"Slight Increase", SIR::slightIncreaseMin, SIR::slightIncreaseMax},
    {"Significant Increase", SIR::significantIncreaseMin, SIR::significantIncreaseMax},
    {"Dramatic Increase", SIR::dramaticIncreaseMin, SIR::dramaticIncreaseMax},
}};

/// The first band holding `value` (min included, max excluded); nothing when none does.
template <typename T, std::size_t N>
std::optional<std::size_t> classify(const std::array<Band<T>, N>& bands, T value) {
    for (std::size_t i = 0; i < N; ++i) {
        // A NaN value fails both comparisons, so it matches no band and yields nothing.
        if (value >= bands[i].min && value < bands[i].max) {
            return i;
        }
    }
    return std::nullopt;
}

/// The location-services distance between the two positions' rebuilt locations, in metres.
double platformDistance(const PositionModelWrapped& a, const PositionModelWrapped& b) {
    // Used where the engine measures from the visit side (on visit, the waiting checks, the
    // confirmation of a candidate).
    return a.positionModel->getLocation().distance(b.positionModel->getLocation());
}

/// The haversine distance between the two records, in metres.
double greatCircleDistance(const PositionModelWrapped& a, const PositionModelWrapped& b) {
    // Used by the moving, probably-leaving and probably-stopping handlers.
    return a.positionModel->getDistance(*b.positionModel);
}

/// `later` − `earlier` in seconds (signed, fractional).
double secondsBetween(platform::TimePoint later, platform::TimePoint earlier) {
    // Negative when `later` is before `earlier`; callers that cannot rely on the order take
    // `std::fabs`.
    return std::chrono::duration_cast<platform::Seconds>(later - earlier).count();
}

/// `date` moved `seconds` earlier.
platform::TimePoint before(platform::TimePoint date, std::int64_t seconds) {
    // For example, `before(t, 11)` is 11 s before `t`. Callers pass `estimateTravelTimeMillis`
    // here to get the time the device left a place.
    return date - std::chrono::seconds(seconds);
}

std::string text(double value) {
    return decimalText(value);
}

}  // namespace

// --- Classes -------------------------------------------------------------------------------------

std::optional<NewVisitEngine::DistanceRange::Value> NewVisitEngine::DistanceRange::getDistanceRange(
    double distance) {
    if (!std::isfinite(distance)) {
        return std::nullopt;
    }
    auto found = classify(kDistanceBands, distance);
    // Relies on `kDistanceBands` being in enum order.
    return found ? std::optional<Value>(static_cast<Value>(*found)) : std::nullopt;
}
double NewVisitEngine::DistanceRange::getMin(Value value) {
    // No bounds check: `value` must be one of the enumerators, as for every accessor below.
    return kDistanceBands[value].min;
}
double NewVisitEngine::DistanceRange::getMax(Value value) {
    return kDistanceBands[value].max;
}
std::string NewVisitEngine::DistanceRange::rawValue(Value value) {
    return kDistanceBands[value].text;
}

std::optional<NewVisitEngine::TimeRange::Value> NewVisitEngine::TimeRange::getTimeRange(
    std::int64_t time) {
    // No finiteness check is needed for an integer; a negative time finds no band.
    auto found = classify(kTimeBands, time);
    return found ? std::optional<Value>(static_cast<Value>(*found)) : std::nullopt;
}
std::int64_t NewVisitEngine::TimeRange::getMin(Value value) {
    return kTimeBands[value].min;
}
std::int64_t NewVisitEngine::TimeRange::getMax(Value value) {
    return kTimeBands[value].max;
}
std::string NewVisitEngine::TimeRange::rawValue(Value value) {
    return kTimeBands[value].text;
}

double NewVisitEngine::SpeedRange::getMax(Value value) {
    return kSpeedBands[value].max;
}
std::string NewVisitEngine::SpeedRange::rawValue(Value value) {
    return kSpeedBands[value].text;
}

double NewVisitEngine::SpeedIncreaseRange::getMin(Value value) {
    return kSpeedIncreaseBands[value].min;
}
double NewVisitEngine::SpeedIncreaseRange::getMax(Value value) {
    return kSpeedIncreaseBands[value].max;
}
std::string NewVisitEngine::SpeedIncreaseRange::rawValue(Value value) {
    return kSpeedIncreaseBands[value].text;
}

// --- Building blocks -----------------------------------------------------------------------------

NewVisitEngine& NewVisitEngine::shared() {
    static platform::ProcessSlot<NewVisitEngine> slot;
    // The private constructor is reached only through this factory handed to the process slot.
    return *slot.get([] { return new NewVisitEngine; });
}

std::int64_t NewVisitEngine::estimateTravelTimeMillis(double distance) {
    // Keeps the square root and the cast away from NaN and infinite inputs.
    if (!std::isfinite(distance) || distance < 0) {
        return 0;
    }
    // Positive root of 0.1·t² + t − d = 0; whole seconds, whatever the name says.
    return static_cast<std::int64_t>((std::sqrt(1.0 * 1.0 + 0.4 * distance) - 1.0) / 0.2);
}

bool NewVisitEngine::checkMinTimeToConfirm(const PositionModelWrapped& position,
                                           platform::TimePoint date) const {
    // A stay confirms only when `date` is at least 60 s after the position's own timestamp; t + 59
    // s fails and t + 60 s passes.
    return secondsBetween(date, position.timestamp) >= NewVisitEngineConst::thresholdDetectionVisit;
}

bool NewVisitEngine::isHigherThanPushDistance(double distance) const {
    // With an adaptivity factor of 100, the push radius is 70 m; the comparison is strict.
    return distance > NewVisitEngineConst::thresholdToPush * Adaptivity::newPushEngineAdaptivity();
}

// Returns true when there is no last accepted position. Otherwise the position must be at least 75
// m from it and at least a quarter of the adaptivity factor away. With a factor of 400, the
// threshold is therefore 100 m.
bool NewVisitEngine::isToPutOnWaitingWhileMoving(const PositionModelWrapped& position) {
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("isToPutOnWaitingWhileMoving - no last accepted position: waiting");
        return true;
    }
    const double distance = platformDistance(position, *last);
    if (distance < DistanceRange::lowMax) {
        return false;
    }
    return distance / Adaptivity::newPushEngineAdaptivity() >= 0.25;
}

bool NewVisitEngine::checkWaitingPositionWhileOnMoving(const PositionModelWrapped& position) {
    auto waiting = onWait.position();
    if (!waiting) {
        return false;
    }
    const double change = position.positionModel->getSpeedIncrease(*waiting->positionModel);
    Log::logNewVisitEngine("checkWaitingPositionWhileOnMoving - speed change: " + text(change));
    // Keeps the waiting position only if speed changed significantly between it and `position`: a
    // drop below -0.3 or a rise above 0.5. A change inside [-0.3, 0.5] drops it.
    return change < SpeedIncreaseRange::significantDecreaseMax ||
           change > SpeedIncreaseRange::significantIncreaseMin;
}

void NewVisitEngine::handlePush(const Wrapped& position) {
    // Rotation comes before the append, so `lastAccepted` already names the pushed position when
    // the handler continues.
    updateLastAndSecondLastWithPostion(position);
    appendResult(*position);
}

void NewVisitEngine::updateLastAndSecondLastWithPostion(const Wrapped& position) {
    if (auto last = lastAccepted.position()) {
        // `secondLastAccepted` gets a copy, so a later `setBothConfirmAt` on the last accepted
        // record does not alter it.
        secondLastAccepted.setPosition(last->copy());
    }
    lastAccepted.setPosition(position);
}

void NewVisitEngine::appendResult(const PositionModelWrapped& position) {
    // Deep-copies the record, so later confirmations of the same shared position do not change
    // what this reception delivers.
    results.emplace_back(std::make_shared<PositionModel>(position.positionModel->copy()),
                         position.timestamp, position.confirmAt);
}

// Fallback for every inconsistent state: the position is accepted as is, and the state becomes
// moving. The next reception then has a last accepted position to measure from.
void NewVisitEngine::handleUnexpectedError(const Wrapped& position) {
    Log::logNewVisitEngine("handleUnexpectedError - pushing and moving: " +
                           position->description());
    handlePush(position);
    movementState.setValue(MovementState::moving);
}

void NewVisitEngine::handleConfirmationOfLastAccepted(platform::TimePoint date) {
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("handleConfirmationOfLastAccepted - no last accepted position");
        return;
    }
    // The confirmation time must move strictly forward. An equal or earlier date pushes nothing,
    // so the same confirmation is never released twice.
    if (!(date > last->confirmAt)) {
        Log::logNewVisitEngine("handleConfirmationOfLastAccepted - not later than confirmAt: " +
                               platform::formatDateDescription(date));
        return;
    }
    if (!checkMinTimeToConfirm(*last, date)) {
        Log::logNewVisitEngine("handleConfirmationOfLastAccepted - stay too short: " +
                               platform::formatDateDescription(date));
        return;
    }
    // Extends the stay in place, and then releases the same position again with its later
    // confirmation time.
    last->setBothConfirmAt(date);
    handlePush(last);
}

// Confirms the waiting position as a stay that lasted until the device left it for `position`. It
// then promotes the waiting position to last accepted and clears the hold.
void NewVisitEngine::handleConfirmOnWait(const PositionModelWrapped& position) {
    auto waiting = onWait.position();
    if (!waiting) {
        Log::logNewVisitEngine("handleConfirmOnWait - Impossible - confirm on waiting but is nil");
        return;
    }
    const double distance = platformDistance(position, *waiting);
    // For example, 30 m from the waiting position gives 13 s, so the device is taken to have left
    // 13 s before the current position's time.
    const auto leaveTime = before(position.timestamp, estimateTravelTimeMillis(distance));
    // A stay shorter than 60 s at the leave time is still pushed, but it keeps its existing
    // confirmation time.
    if (checkMinTimeToConfirm(*waiting, leaveTime)) {
        // Confirmed up to when the device left, not to the current position's time: the current
        // position may be released right after it and must come after the end of this stay.
        waiting->setBothConfirmAt(leaveTime);
    }
    // Once pushed it is the last accepted position, no longer a waiting one.
    onWait.delete_();
    handlePush(waiting);
}

// A waiting position takes precedence over the last accepted one as the candidate to confirm.
void NewVisitEngine::handleConfirmOfCandidate(const PositionModelWrapped& position) {
    if (onWait.position()) {
        handleConfirmOnWait(position);
        return;
    }
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("handleConfirmOfCandidate - no last accepted position");
        return;
    }
    const double distance = platformDistance(position, *last);
    // Confirms the last accepted stay up to the estimated departure; the confirmation rules above
    // may still refuse it.
    handleConfirmationOfLastAccepted(
        before(position.timestamp, estimateTravelTimeMillis(distance)));
}

// --- Reception -----------------------------------------------------------------------------------

std::optional<NewVisitEngine::Wrapped> NewVisitEngine::wrapPosition(
    const std::shared_ptr<PositionModel>& positionModel) const {
    if (!positionModel) {
        return std::nullopt;
    }
    // An unreadable time would be read as "now": such a record is not a position of the track.
    auto timestampText = positionModel->getTimestamp();
    if (!timestampText || !QVDateFormatter::isWireTimestamp(*timestampText)) {
        return std::nullopt;
    }
    auto timestamp = positionModel->getDateFromTimestamp();
    if (!timestamp) {
        return std::nullopt;
    }
    // Works on a copy, so `setConfirmedAt` and later confirmations never touch the caller's
    // record.
    auto record = std::make_shared<PositionModel>(positionModel->copy());
    auto confirmAt = readableConfirmedAt(*record);
    if (!confirmAt) {
        // Without a readable confirmation time the position is confirmed at its own time, and
        // stored and released with it, so that it reads back the same after a relaunch.
        confirmAt = timestamp;
        record->setConfirmedAt(*timestamp);
    }
    return std::make_shared<PositionModelWrapped>(std::move(record), *timestamp, *confirmAt);
}

void NewVisitEngine::handlerPositionReception(const std::shared_ptr<PositionModel>& newPosition) {
    // The background task is stopped on both exits of this method: the drop path and the normal
    // end.
    identifierTime = ManagerBackgroundTime::start(NewVisitEngineKey::keyTimeIdentifier);
    auto wrapped = wrapPosition(newPosition);
    if (!wrapped) {
        Log::logNewVisitEngine(
            "handlerPositionReception - Impossible - timestamp or confirmAt aren't present");
        Log::logErrors("NewVisitEngine - position dropped, no readable timestamp: " +
                       (newPosition ? newPosition->description() : std::string("nil")));
        ManagerBackgroundTime::stop(identifierTime, NewVisitEngineKey::keyTimeIdentifier);
        return;
    }
    const Wrapped& current = *wrapped;
    Log::logNewVisitEngine("new position: " + current->description() +
                           " - state: " + movementState.value().rawValue());
    Log::logPositionTrip("VisitEngine - HandlerPositionReception: " + current->description());

    // Only this reception's pushes are delivered.
    results.clear();
    switch (movementState.value().value()) {
        case MovementState::unknown:
            // The first position ever seen, or seen after the state was lost, becomes the anchor
            // of a visit.
            handlePush(current);
            movementState.setValue(MovementState::onVisit);
            break;
        case MovementState::onVisit:
            handlerOnVisit(current);
            break;
        case MovementState::moving:
            handlerOnMoving(current);
            break;
        case MovementState::probablyLeaving:
            handleOnProbablyLeaving(current);
            break;
        case MovementState::probablyStopping:
            handleOnProbablyStopping(current);
            break;
    }
    Log::logNewVisitEngine("state after reception: " + movementState.value().rawValue());
    deliveryResults();
    ManagerBackgroundTime::stop(identifierTime, NewVisitEngineKey::keyTimeIdentifier);
}

void NewVisitEngine::handlerOnVisit(const Wrapped& position) {
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("handlerOnVisit - Impossible - on visit but lastDerived is nil");
        handleUnexpectedError(position);
        return;
    }
    // Measured from the last accepted position; every class below decides relative to it.
    const double distance = platformDistance(*last, *position);
    auto range = DistanceRange::getDistanceRange(distance);
    if (!range) {
        Log::logNewVisitEngine("handlerOnVisit - Impossible - rangeFromLastAccepted is null: " +
                               last->description() + " - " + position->description());
        handleUnexpectedError(position);
        return;
    }
    Log::logNewVisitEngine("handlerOnVisit - distance: " + text(distance) + " " +
                           DistanceRange::rawValue(*range));
    // Computed once for the low and medium classes. For example, at 50 m the departure is put 17 s
    // before the position.
    const auto leaveTime = before(position->timestamp, estimateTravelTimeMillis(distance));
    switch (*range) {
        case DistanceRange::minimum:
        case DistanceRange::veryLow:
            // Under 25 m the device is still at the place, so the stay is extended to the
            // position's own time.
            handleConfirmationOfLastAccepted(position->timestamp);
            break;
        case DistanceRange::low:
            // At 25–75 m the stay is confirmed up to departure, and the position is held back
            // until later positions show whether the device is really leaving.
            handleConfirmationOfLastAccepted(leaveTime);
            onWait.setPosition(position);
            movementState.setValue(MovementState::probablyLeaving);
            break;
        case DistanceRange::medium:
            // At 75–400 m the stay is closed at the estimated departure, and the position is
            // accepted as the start of a movement.
            handleConfirmationOfLastAccepted(leaveTime);
            movementState.setValue(MovementState::moving);
            handlePush(position);
            break;
        case DistanceRange::high:
            // At 400 m or more the last stay is left unconfirmed, and the position is pushed at
            // once.
            movementState.setValue(MovementState::moving);
            handlePush(position);
            break;
    }
}

void NewVisitEngine::handlerOnMoving(const Wrapped& position) {
    // Read once: a waiting position pushed below does not change what this one is measured from.
    const auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine(
            "handlerOnMoving - Unexpected Error: No Last accepted found in handleOnMoving()");
        handleUnexpectedError(position);
        return;
    }
    // Any waiting position is resolved first. It is cleared in every case and pushed only when
    // speed changed significantly at it.
    if (auto waiting = onWait.position()) {
        const bool keep = checkWaitingPositionWhileOnMoving(*position);
        onWait.delete_();
        if (keep) {
            handlePush(waiting);
        }
    }
    const double distance = greatCircleDistance(*position, *last);
    const double seconds = std::fabs(secondsBetween(position->timestamp, last->timestamp));
    // Equal timestamps make the speed infinite, or NaN at zero distance; NaN fails every speed
    // comparison below.
    const double speed = distance / seconds;
    Log::logNewVisitEngine("handlerOnMoving - distance: " + text(distance) +
                           " speed: " + text(speed));
    // Below 0.5 m/s the device is treated as stopped, and the position is re-run as an on-visit
    // reception against the same last accepted position.
    if (speed < SpeedRange::veryLowMax) {
        movementState.setValue(MovementState::onVisit);
        handlerOnVisit(position);
        return;
    }
    if (isHigherThanPushDistance(distance)) {
        handlePush(position);
        movementState.setValue(MovementState::moving);
        return;
    }
    const double change = position->positionModel->getSpeedIncrease(*last->positionModel);
    // This is slowing down: a drop of more than 30 % in average speed within 75 m of the last
    // accepted position.
    const bool slowingDown =
        change < SpeedIncreaseRange::significantDecreaseMax && distance < DistanceRange::lowMax;
    const bool nearAndSlow = distance < DistanceRange::veryLowMax &&
                             position->positionModel->getAvgSpeed() < SpeedRange::veryLowMax;
    if (slowingDown || nearAndSlow) {
        // Within 15 m no position is held, and the stopping handler then measures from the last
        // accepted position instead.
        if (distance > DistanceRange::minimumMax) {
            onWait.setPosition(position);
        }
        movementState.setValue(MovementState::probablyStopping);
        return;
    }
    // Still moving: the position may be held back. Any earlier waiting position was already
    // cleared above.
    if (isToPutOnWaitingWhileMoving(*position)) {
        onWait.setPosition(position);
    }
}

void NewVisitEngine::handleOnProbablyLeaving(const Wrapped& position) {
    auto waiting = onWait.position();
    if (!waiting) {
        Log::logNewVisitEngine(
            "handleOnProbablyLeaving - Impossibile - Unexpected Error: null Waiting Position "
            "while in state: PL");
        handleUnexpectedError(position);
        return;
    }
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("handleOnProbablyLeaving - no last accepted position");
        handleUnexpectedError(position);
        return;
    }
    const double fromLast = greatCircleDistance(*position, *last);
    const double fromWaiting = greatCircleDistance(*position, *waiting);
    auto rangeLast = DistanceRange::getDistanceRange(fromLast);
    auto rangeWaiting = DistanceRange::getDistanceRange(fromWaiting);
    if (!rangeLast || !rangeWaiting) {
        Log::logNewVisitEngine("handleOnProbablyLeaving - distance without class: " +
                               text(fromLast) + ", " + text(fromWaiting));
        handleUnexpectedError(position);
        return;
    }
    Log::logNewVisitEngine("handleOnProbablyLeaving - from last: " + text(fromLast) +
                           ", from waiting: " + text(fromWaiting));
    // Decided by distance from the last accepted stay. Distance from the waiting position only
    // matters in the low class.
    switch (*rangeLast) {
        case DistanceRange::minimum:
        case DistanceRange::veryLow:
            // Back within 25 m of the stay: the hold is dropped, and the stay is extended to this
            // position's time.
            onWait.delete_();
            handleConfirmationOfLastAccepted(position->timestamp);
            movementState.setValue(MovementState::onVisit);
            break;
        case DistanceRange::low:
            // Near the waiting position: after 30 s or more since its timestamp, the waiting
            // position is confirmed as a new stay. Until then, nothing changes and the state stays
            // probably leaving.
            if (*rangeWaiting == DistanceRange::minimum ||
                *rangeWaiting == DistanceRange::veryLow) {
                // Truncated toward zero; a position older than the waiting one gives a negative
                // count and fails the test.
                const auto seconds = static_cast<std::int64_t>(
                    secondsBetween(position->timestamp, waiting->timestamp));
                if (seconds >= TimeRange::lowMax) {
                    handleConfirmOnWait(*position);
                    movementState.setValue(MovementState::onVisit);
                }
            } else {
                // Moved on from the waiting spot but still 25–75 m from the stay: this position
                // replaces the waiting one, and the stay is extended up to the estimated
                // departure.
                onWait.setPosition(position);
                handleConfirmationOfLastAccepted(
                    before(position->timestamp, estimateTravelTimeMillis(fromLast)));
            }
            break;
        case DistanceRange::medium:
        case DistanceRange::high:
            onWait.delete_();
            // The waiting position is pushed first, so the moving handler below measures from it
            // as the last accepted position.
            handlePush(waiting);
            movementState.setValue(MovementState::moving);
            handlerOnMoving(position);
            break;
    }
}

void NewVisitEngine::handleOnProbablyStopping(const Wrapped& position) {
    auto last = lastAccepted.position();
    if (!last) {
        Log::logNewVisitEngine("handleOnProbablyStopping - no last accepted position");
        handleUnexpectedError(position);
        return;
    }
    auto waiting = onWait.position();
    if (waiting) {
        Log::logNewVisitEngine("handleOnProbablyStopping - cadidate is Waiting");
    }
    // Measures from the waiting position when there is one, otherwise from the last accepted one.
    const auto& candidate = waiting ? waiting : last;
    const double distance = greatCircleDistance(*position, *candidate);
    // Kept signed for the time class; only the speed uses the absolute value.
    const double seconds = secondsBetween(position->timestamp, candidate->timestamp);
    const double speed = distance / std::fabs(seconds);
    Log::logNewVisitEngine("handleOnProbablyStopping - distance: " + text(distance) +
                           " seconds: " + text(seconds) + " speed: " + text(speed));

    // Above 1 m/s the device is moving again.
    if (speed > SpeedRange::lowMax) {
        handleFromPsToMoving(position);
        return;
    }
    // Between 0.5 and 1 m/s, the outcome depends on distance. Beyond 75 m from the candidate, the
    // device is moving. Beyond the push radius from the last accepted position, the position is
    // pushed in place of the hold. Beyond 25 m, it becomes the waiting position. Otherwise nothing
    // changes.
    if (speed > SpeedRange::veryLowMax) {
        if (distance > DistanceRange::lowMax) {
            handleFromPsToMoving(position);
        } else if (isHigherThanPushDistance(greatCircleDistance(*last, *position))) {
            onWait.delete_();
            handlePush(position);
        } else if (distance > DistanceRange::veryLowMax) {
            onWait.setPosition(position);
        }
        return;
    }

    // Slow enough to have stopped (also when no time and no distance separate the two).
    auto range = DistanceRange::getDistanceRange(distance);
    // Truncated; a position older than the candidate gives negative seconds, which have no time
    // class and end in the error path.
    const auto wholeSeconds = static_cast<std::int64_t>(seconds);
    auto time = TimeRange::getTimeRange(wholeSeconds);
    if (!range || !time) {
        Log::logNewVisitEngine("handleOnProbablyStopping - distance or time without class: " +
                               text(distance) + ", " + std::to_string(wholeSeconds));
        handleUnexpectedError(position);
        return;
    }
    const bool shortTime = *time == TimeRange::veryLow || *time == TimeRange::low;
    const bool mediumTime = *time == TimeRange::medium;
    switch (*range) {
        case DistanceRange::minimum:
            // Within 15 m and under 30 s, the engine waits for more positions without changing
            // anything.
            if (shortTime) {
                return;
            }
            handleConfirmOfCandidate(*position);
            movementState.setValue(MovementState::onVisit);
            return;
        case DistanceRange::veryLow:
        case DistanceRange::low:
            if (shortTime) {
                // At 0.5 m/s or less, 15 m take at least 30 s.
                Log::logNewVisitEngine("handleOnProbablyStopping - Impossible - too far too soon");
                handleUnexpectedError(position);
                return;
            }
            // At 30–90 s, the position itself starts the stay. A waiting position is pushed before
            // it only in the low class; in the very-low class it is discarded.
            if (mediumTime) {
                if (waiting) {
                    onWait.delete_();
                    if (*range == DistanceRange::low) {
                        handlePush(waiting);
                    }
                }
                handlePush(position);
                movementState.setValue(MovementState::onVisit);
                return;
            }
            // After 90 s or more, the candidate is confirmed. In the low class, the position is
            // also held back, because the device may be leaving again.
            handleConfirmOfCandidate(*position);
            if (*range == DistanceRange::low) {
                onWait.setPosition(position);
                movementState.setValue(MovementState::probablyLeaving);
            } else {
                movementState.setValue(MovementState::onVisit);
            }
            return;
        case DistanceRange::medium:
            // At 75–400 m, the candidate is confirmed up to departure, and then the position is
            // accepted.
            handleConfirmOfCandidate(*position);
            handlePush(position);
            movementState.setValue(MovementState::moving);
            return;
        case DistanceRange::high:
            handlePush(position);
            movementState.setValue(MovementState::moving);
            return;
    }
}

void NewVisitEngine::handleFromPsToMoving(const Wrapped& position) {
    if (auto waiting = onWait.position()) {
        // The waiting position is kept only if it lay far enough from the last accepted position
        // to be held back, and speed changed significantly at it.
        const bool keep =
            isToPutOnWaitingWhileMoving(*waiting) && checkWaitingPositionWhileOnMoving(*position);
        onWait.delete_();
        if (keep) {
            handlePush(waiting);
        }
    }
    movementState.setValue(MovementState::moving);
    // Re-runs the same position as a moving reception, now measured from whatever is last
    // accepted.
    handlerOnMoving(position);
}

// --- Delivery ------------------------------------------------------------------------------------

void NewVisitEngine::deliveryResults() {
    // Shares the copied records built by `appendResult`; the same pointers go to every consumer
    // below.
    std::vector<std::shared_ptr<PositionModel>> records;
    records.reserve(results.size());
    for (const auto& result : results) {
        Log::logPositionTrip("VisitEngine - delivery position: " + result.description());
        records.push_back(result.positionModel);
    }
    // Emptied before any consumer is called, so `results` is empty whenever this method returns.
    results.clear();
    LocationUploaderEngine::shared().newPositionsArrived(records, kReleaseLabel);
    // Each record is sent to the activity queue and to the flow hub in push order.
    for (const auto& record : records) {
        PushMotionActivity::shared().pingLocationPushed(*record);
        positionFlow().pushLocation(record, kReleaseLabel);
    }
}

}  // namespace quorvel
