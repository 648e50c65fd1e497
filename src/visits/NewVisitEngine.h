#pragma once
// The process-wide visit state machine: decides which tracked positions mark a stay (a visit) and
// which a movement, holds a position back while it cannot tell, confirms a stay as it grows, and
// releases the accepted positions in order: the whole list to LocationUploaderEngine::shared(),
// then each one to the activity upload queue (pingLocationPushed) and to the flow hub
// (`positionFlow().pushLocation`).
//
// A stay is extended by releasing its position again with the same "timestamp" and a later
// "confirmedAt". Every position is released at most once with a given timestamp and confirmation
// time, and a new position is always released with a timestamp after the confirmation time of
// the one released before it, so the upload queue never takes it for part of the earlier stay.
//
// The state lives in four store keys and survives a relaunch: the last accepted position, the
// one before it, the waiting position (held back while the engine cannot tell whether it starts
// a new stay) and the state itself. Other subsystems read `lastAccepted` and `secondLastAccepted`
// through `LastAcceptedPositions` (the engine's members are those holders); only the engine
// writes them.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "positions/LastAcceptedPositions.h"
#include "positions/MovementState.h"
#include "positions/PositionPersistence.h"

namespace quorvel {

class PositionModel;

/// The visit engine's store keys and the name of the background task of one reception.
class NewVisitEngineKey {
public:
    NewVisitEngineKey() = delete;
    static inline const std::string& lastAccepted = LastAcceptedPositions::lastAcceptedKey;
    static inline const std::string& secondLastAccepted =
        LastAcceptedPositions::secondLastAcceptedKey;
    static inline const std::string onWait = "keyNewVisitEngineOnWait";
    static inline const std::string movementState = "keyNewVisitEngineMovementState";
    static inline const std::string keyTimeIdentifier = "keyTimeIdentifierNewVisitEngine";
};

class NewVisitEngineConst {
public:
    NewVisitEngineConst() = delete;
    /// Factor of the adaptive push radius beyond which a moving position is pushed at once.
    static constexpr double thresholdToPush = 0.7;
    /// Seconds: the shortest stay that may be confirmed.
    static constexpr double thresholdDetectionVisit = 60.0;
};

class NewVisitEngine {
public:
    /// Distance classes in metres; each covers [min, max).
    class DistanceRange {
    public:
        enum Value { minimum, veryLow, low, medium, high };
        static constexpr double minimumMin = 0.0, minimumMax = 15.0;
        static constexpr double veryLowMin = 15.0, veryLowMax = 25.0;
        static constexpr double lowMin = 25.0, lowMax = 75.0;
        static constexpr double mediumMin = 75.0, mediumMax = 400.0;
        static constexpr double highMin = 400.0, highMax = std::numeric_limits<double>::max();
        /// The class of `distance`; nothing for a negative, NaN or infinite distance.
        static std::optional<Value> getDistanceRange(double distance);
        static double getMin(Value value);
        static double getMax(Value value);
        static std::string rawValue(Value value);
    };

    /// Time classes in whole seconds; each covers [min, max).
    class TimeRange {
    public:
        enum Value { veryLow, low, medium, slightlyHigh, high };
        static constexpr std::int64_t veryLowMin = 0, veryLowMax = 10;
        static constexpr std::int64_t lowMin = 10, lowMax = 30;
        static constexpr std::int64_t mediumMin = 30, mediumMax = 90;
        static constexpr std::int64_t slightlyHighMin = 90, slightlyHighMax = 180;
        static constexpr std::int64_t highMin = 180;
        static constexpr std::int64_t highMax = std::numeric_limits<std::int64_t>::max();
        /// The class of `time`; nothing for a negative time.
        static std::optional<Value> getTimeRange(std::int64_t time);
        static std::int64_t getMin(Value value);
        static std::int64_t getMax(Value value);
        static std::string rawValue(Value value);
    };

    /// Speed bounds in metres per second (maxima only).
    class SpeedRange {
    public:
        enum Value { veryLow, low, medium, high };
        static constexpr double veryLowMax = 0.5, lowMax = 1.0, mediumMax = 2.0;
        static constexpr double highMax = std::numeric_limits<double>::max();
        static double getMax(Value value);
        static std::string rawValue(Value value);
    };

    /// Bounds of the relative change of average speed; each covers [min, max).
    class SpeedIncreaseRange {
    public:
        enum Value {
            dramaticDecrease,
            significantDecrease,
            slightDecrease,
            almostConstant,
            slightIncrease,
            significantIncrease,
            dramaticIncrease
        };
        static constexpr double dramaticDecreaseMin = -1.0, dramaticDecreaseMax = -0.5;
        static constexpr double significantDecreaseMin = -0.5, significantDecreaseMax = -0.3;
        static constexpr double slightDecreaseMin = -0.3, slightDecreaseMax = -0.15;
        static constexpr double almostConstantMin = -0.15, almostConstantMax = 0.25;
        static constexpr double slightIncreaseMin = 0.25, slightIncreaseMax = 0.5;
        static constexpr double significantIncreaseMin = 0.5, significantIncreaseMax = 1.0;
        static constexpr double dramaticIncreaseMin = 1.0;
        static constexpr double dramaticIncreaseMax = std::numeric_limits<double>::max();
        static double getMin(Value value);
        static double getMax(Value value);
        static std::string rawValue(Value value);
    };

    static NewVisitEngine& shared();

    /// One reception: runs a position (which carries its motion type) through the handler of the
    /// current state and releases what that pushed. A record without a readable "timestamp" is
    /// dropped with a log line and nothing else changes; one without a readable "confirmedAt" is
    /// confirmed at its timestamp.
    void handlerPositionReception(const std::shared_ptr<PositionModel>& newPosition);

    /// The last accepted position ("keyNewVisitEnginelastAccepted"). Its `confirmAt` is the last
    /// time the device was known to be there.
    PositionModelWrappedPersistence& lastAccepted = LastAcceptedPositions::shared().lastAccepted;
    /// The accepted position before it ("keyNewVisitEngineSecondLastAccepted"); after a
    /// confirmation both hold the same position.
    PositionModelWrappedPersistence& secondLastAccepted =
        LastAcceptedPositions::shared().secondLastAccepted;

    /// Whole seconds to cover `distance` metres from 1 m/s with 0.2 m/s² of acceleration
    /// (truncated); 0 for a negative or non-finite distance.
    static std::int64_t estimateTravelTimeMillis(double distance);

    NewVisitEngine(const NewVisitEngine&) = delete;
    NewVisitEngine& operator=(const NewVisitEngine&) = delete;

private:
    using Wrapped = std::shared_ptr<PositionModelWrapped>;

    NewVisitEngine() = default;
    friend struct NewVisitEngineProbe;  // tests: reads the private holders, rebuilds them

    std::optional<Wrapped> wrapPosition(const std::shared_ptr<PositionModel>& positionModel) const;
    void handlerOnVisit(const Wrapped& position);
    void handlerOnMoving(const Wrapped& position);
    void handleOnProbablyLeaving(const Wrapped& position);
    void handleOnProbablyStopping(const Wrapped& position);
    void handleFromPsToMoving(const Wrapped& position);
    void deliveryResults();

    bool checkMinTimeToConfirm(const PositionModelWrapped& position,
                               platform::TimePoint date) const;
    bool isHigherThanPushDistance(double distance) const;
    bool isToPutOnWaitingWhileMoving(const PositionModelWrapped& position);
    bool checkWaitingPositionWhileOnMoving(const PositionModelWrapped& position);
    void handlePush(const Wrapped& position);
    void updateLastAndSecondLastWithPostion(const Wrapped& position);
    void appendResult(const PositionModelWrapped& position);
    void handleUnexpectedError(const Wrapped& position);
    void handleConfirmationOfLastAccepted(platform::TimePoint date);
    void handleConfirmOnWait(const PositionModelWrapped& position);
    void handleConfirmOfCandidate(const PositionModelWrapped& position);

    PositionModelWrappedPersistence onWait{NewVisitEngineKey::onWait};
    MovementStatePersistence movementState{NewVisitEngineKey::movementState};
    /// What the reception in progress pushed, in push order: each entry a copy of the record as
    /// it was pushed, so that a position pushed twice in one reception goes out twice as it was.
    std::vector<PositionModelWrapped> results;
    std::optional<platform::BackgroundTaskId> identifierTime;
};

}  // namespace quorvel
