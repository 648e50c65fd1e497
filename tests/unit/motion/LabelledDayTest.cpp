// A labelled synthetic day replayed through the device simulator: a fix at least every 10 s goes
// through the flow hub into the motion stage, and the fused type of each position is compared with
// the track's label at its time. The confusion table is printed; only a sanity floor is asserted.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "MotionTestSupport.h"
#include "base/LocationDescription.h"
#include "facade/FlowManager.h"
#include "platform/location/LocationManager.h"
#include "positions/PositionModel.h"

using quorvel::FlowManager;
using quorvel::LocationDescription;
using quorvel::PositionModel;
using quorvel::QVMotionType;
using quorvel::test::TrackBuilder;
namespace platform = quorvel::platform;
using platform::MotionMode;

namespace {

/// Takes a fix at least every 10 s from continuous standard updates and sends it down the road
/// of a tracked position.
class FixTaker : public platform::LocationManagerDelegate {
public:
    struct Taken {
        std::shared_ptr<PositionModel> position;
        std::optional<MotionMode> label;
    };
    std::vector<Taken> taken;

    void start() {
        manager_.setDelegate(this);
        manager_.setDesiredAccuracy(5.0);
        manager_.setDistanceFilter(0.0);
        manager_.setPausesLocationUpdatesAutomatically(false);
        manager_.startUpdatingLocation();
    }
    void didUpdateLocations(platform::LocationManager&,
                            const std::vector<platform::Location>& fixes) override {
        const auto& fix = fixes.back();
        if (last_ && fix.timestamp() - *last_ < platform::seconds(10)) {
            return;
        }
        last_ = fix.timestamp();
        auto position = std::make_shared<PositionModel>(fix, fix.speed());
        taken.push_back(
            {position, platform::DeviceSimulator::shared().trueStateAt(fix.timestamp()).mode});
        FlowManager::callbackTracker(position, LocationDescription::LISTENER);
    }

private:
    platform::LocationManager manager_;
    std::optional<platform::TimePoint> last_;
};

QVMotionType typeOf(MotionMode mode) {
    switch (mode) {
        case MotionMode::Stationary:
            return QVMotionType::still;
        case MotionMode::Walking:
            return QVMotionType::walking;
        case MotionMode::Running:
            return QVMotionType::running;
        case MotionMode::Cycling:
            return QVMotionType::cycling;
        case MotionMode::Automotive:
            return QVMotionType::automotive;
    }
    return QVMotionType::unknown;
}

class LabelledDayTest : public quorvel::test::MotionTest {};

TEST_F(LabelledDayTest, TheFusedTypeAgreesWithTheLabels) {
    TrackBuilder b(home);
    b.mode(MotionMode::Stationary).stay(20 * 60);
    b.mode(MotionMode::Walking).move(90, 1.4, 8 * 60);
    b.mode(MotionMode::Automotive).move(90, 12, 5 * 60).stay(60).move(0, 14, 9 * 60);
    b.mode(MotionMode::Walking).move(180, 1.3, 4 * 60);
    b.mode(MotionMode::Stationary).stay(60 * 60);
    b.mode(MotionMode::Walking).move(270, 1.4, 10 * 60);
    b.mode(MotionMode::Running).move(0, 3.0, 10 * 60);
    b.mode(MotionMode::Cycling).move(90, 5.5, 15 * 60);
    b.mode(MotionMode::Stationary).stay(30 * 60);
    startWorld(b.build());
    // The coprocessor's usual onset latencies.
    sim.settings().motion = platform::MotionModelSettings{};
    FixTaker taker;
    taker.start();
    loop.runUntil(sim.endTime());
    runFor(60);

    const std::array<QVMotionType, 6> order = {QVMotionType::still,      QVMotionType::walking,
                                               QVMotionType::running,    QVMotionType::cycling,
                                               QVMotionType::automotive, QVMotionType::unknown};
    std::array<std::array<int, 6>, 6> table{};
    int agree = 0;
    int total = 0;
    for (const auto& t : taker.taken) {
        ASSERT_TRUE(t.label);
        const QVMotionType expected = typeOf(*t.label);
        const QVMotionType fused = QVMotionType::build(t.position->getMotionActivity());
        ++table[expected.rawValue()][fused.rawValue()];
        agree += expected == fused ? 1 : 0;
        ++total;
    }
    std::printf("\nlabel \\ fused  ");
    for (auto type : order) {
        std::printf("%11s", type.getDescription().c_str());
    }
    std::printf("\n");
    for (auto label : order) {
        if (label == QVMotionType::unknown) {
            continue;
        }
        std::printf("%-15s", label.getDescription().c_str());
        for (auto fused : order) {
            std::printf("%11d", table[label.rawValue()][fused.rawValue()]);
        }
        std::printf("\n");
    }
    const double agreement = total > 0 ? static_cast<double>(agree) / total : 0.0;
    std::printf("agreement: %d of %d positions (%.1f %%)\n", agree, total, 100.0 * agreement);

    // Every position taken reached the visit engine once, with a type.
    EXPECT_EQ(reachedVisitEngine(), taker.taken.size());
    EXPECT_GT(total, 500);
    EXPECT_GE(agreement, 0.6);
}

}  // namespace
