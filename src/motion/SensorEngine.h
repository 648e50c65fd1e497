#pragma once
// Scores of the device's motion-activity history: for a prediction the engine takes the current
// activity and the history of the last hour from the motion coprocessor, keeps the samples of
// about the last minute, weighs each by its recency and its confidence, and answers one record
// per motion type seen. It also asks the user, once per installation, for the motion permission.
//
// Every prediction answers exactly once:
// - at once (inside the call) with an empty list when motion activity is unavailable or not
//   authorised;
// - otherwise later, on the operation queue current at the call, when the history arrives;
// - or, when the coprocessor has not answered within `predictionTimeout` seconds, with an empty
//   list, so the caller goes on with what it has. A late or second answer is ignored.
// Predictions share the one motion manager, so they run one after the other: a prediction asked
// while another is under way starts when that one has answered.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "motion/IntegrationFunction.h"
#include "platform/clock/Clock.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/motion/MotionActivity.h"
#include "platform/motion/MotionActivityManager.h"
#include "positions/ActivityInfo.h"

namespace quorvel {

class SensorEngine : public IntegrationFunction {
public:
    using Results = std::vector<std::shared_ptr<ActivityInfo>>;
    using Callback = std::function<void(const Results&)>;
    using Samples = std::map<platform::TimePoint, platform::MotionActivity>;

    /// Seconds the filter's reference instant lies ahead of now.
    static constexpr double shiftTime = 8.0;
    /// Seconds a prediction waits for the coprocessor before it answers without it.
    static constexpr double predictionTimeout = 10.0;

    SensorEngine();

    /// Length of the weighting window, seconds.
    double maxTimeInterval = 60.0;

    /// Answers the scored activities, one record per motion type in the window (in the order of
    /// the types' integer values).
    void prediction(Callback callback);
    /// Makes the platform ask the user for the motion permission, at most once per installation.
    void requestPermissionMotionActivity();

    // Steps of a prediction.
    /// The samples whose start lies less than the window from `upTo`, newest first, plus the
    /// first older one (the activity under way when the window opened).
    std::vector<platform::MotionActivity> filterActivities(const Samples& activities,
                                                           platform::TimePoint upTo) const;
    /// The recency- and confidence-weighted share of the window per motion type.
    Results weightActivityTime(const std::vector<platform::MotionActivity>& activities) const;
    static double weightConfidence(platform::MotionActivityConfidence confidence);

    // Kept for completeness; the system does not call them.
    /// The type with the highest score (strictly greater, starting from unknown at -1.0).
    static QVMotionType evaluateMax(const std::map<QVMotionType, double>& filterWeighted);
    /// ½(b² − a²) with b = window − offset and a = b − duration (a negative a counts as 0).
    double weightFunction2(double offset, double duration) const;
    /// The recency density at a point of the normalised time axis, limited to 0..1.
    double weightFunctionExp(double value) const;

private:
    struct Prediction {
        Callback callback;
        Samples samples;
        bool querying = false;
        bool answered = false;
        std::shared_ptr<platform::Timer> timeout;
    };

    void queryMotionActivityHardware(Callback callback);
    void startQuery(Callback callback);
    void liveUpdate(const std::shared_ptr<Prediction>& prediction,
                    const std::optional<platform::MotionActivity>& activity,
                    platform::OperationQueue& queue);
    void answer(const std::shared_ptr<Prediction>& prediction, const Results& results);

    platform::MotionActivityManager manager;
    std::unique_ptr<platform::MotionActivityManager> managerRequest;
    std::shared_ptr<Prediction> inFlight;
    std::deque<Callback> waiting;
};

}  // namespace quorvel
