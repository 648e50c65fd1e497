// The urgency rules at their boundaries: each minimum and maximum at exactly its value, the
// 300-second stay, the patch rules, and the first upload.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "platform/location/Location.h"
#include "support/TestSupport.h"
#include "visits/PositionUploadEvaluator.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The fixed point all positions are measured from: each one sits on this longitude, and distances
// grow only northward along its meridian.
constexpr double kLat = 45.0;
constexpr double kLng = 9.0;

platform::TimePoint time(double s) {
    return defaultStartTime() + platform::seconds(s);
}

std::shared_ptr<PositionModel> position(double timestamp, double confirmedAt, double lat,
                                        double lng = kLng) {
    return std::make_shared<PositionModel>(PositionModel::fromJson(
        {{"timestamp", QVDateFormatter::stringFromDate(time(timestamp))},
         {"confirmedAt", QVDateFormatter::stringFromDate(time(confirmedAt))},
         {"lat", lat},
         {"lng", lng}}));
}

// Pairs a model at kLat with its timestamp and confirmation as time points, so the stay is
// confirmedAt minus timestamp: wrapped(0, 300) is a stay of 300 s.
std::shared_ptr<PositionModelWrapped> wrapped(double timestamp, double confirmedAt) {
    return std::make_shared<PositionModelWrapped>(position(timestamp, confirmedAt, kLat),
                                                  time(timestamp), time(confirmedAt));
}

/// The latitude `metres` north of kLat along the meridian, by the platform's distance.
double northBy(double metres) {
    // Bisection on the latitude with the platform's own distance, so the minimum and maximum cases
    // match the evaluator's metric rather than a flat conversion; the starting high adds 0.01
    // degrees to metres / 100000 as headroom above the target.
    double low = kLat;
    double high = kLat + metres / 100000.0 + 0.01;
    for (int i = 0; i < 200; ++i) {
        const double mid = (low + high) / 2;
        (platform::geodesicDistance({kLat, kLng}, {mid, kLng}) < metres ? low : high) = mid;
    }
    // After 200 halvings, high is the side whose distance was not below `metres`, so a case named
    // "exactly" sits at its bound or a hair past it, never short of it.
    return high;
}

/// `count` queued positions after a last pushed one at 0 s: the newest at `elapsed` seconds and
/// `distance` metres north (the others spread evenly before it, stays of `stay` seconds).
std::vector<std::shared_ptr<PositionModel>> queue(int count, double elapsed, double distance,
                                                  double stay = 0) {
    std::vector<std::shared_ptr<PositionModel>> out;
    for (int i = 1; i <= count; ++i) {
        // Even spacing that ends at `elapsed`: queue(10, 3600, 1000) puts positions at 360, 720, …
        // 3600 s, the last 1000 m north.
        const double t = elapsed * i / count;
        // The newest takes `distance` itself rather than distance * i / count, so the case's
        // distance bound is not thrown off by rounding.
        const double lat = i == count ? northBy(distance) : northBy(distance * i / count);
        // Only the earlier positions get the stay; the newest is confirmed at its own timestamp.
        out.push_back(position(t, t + (i == count ? 0 : stay), lat));
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::shared_ptr<PositionModel>> queue;
    std::shared_ptr<PositionModelWrapped> patch;
    bool expected;
};

class UploadEvaluatorTest : public PlatformTest {};

TEST_F(UploadEvaluatorTest, BatchAndPatchBoundaries) {
    // The last pushed position, at 0 s with a stay of 0 s, against which every case in the first
    // table is judged.
    const auto pushed = wrapped(0, 0);
    const std::vector<Case> cases = {
        {"empty queue, no patch", {}, nullptr, false},
        {"all minimums exactly", queue(10, 3600, 1000), nullptr, true},
        {"elapsed one second short", queue(10, 3599, 1000), nullptr, false},
        {"distance short", queue(10, 3600, 999), nullptr, false},
        {"one position short", queue(9, 3600, 1000), nullptr, false},
        {"elapsed maximum exactly", queue(1, 43200, 0), nullptr, true},
        {"elapsed maximum one second short", queue(1, 43199, 0), nullptr, false},
        {"distance maximum exactly", queue(1, 60, 300000), nullptr, true},
        {"distance maximum short", queue(1, 60, 299990), nullptr, false},
        {"25 positions in a minute", queue(25, 60, 10), nullptr, true},
        {"24 positions in a minute", queue(24, 60, 10), nullptr, false},
        {"a stay of exactly 300 s", queue(3, 2000, 10, 300), nullptr, false},
        {"a stay of 301 s", queue(3, 2000, 10, 301), nullptr, true},
        // Patch stays against the pushed stay of 0 s, then against longer ones below.
        {"patch grew by 299 s", {}, wrapped(0, 299), false},
        {"patch grew by 300 s", {}, wrapped(0, 300), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PositionUploadEvaluator::isUploadNeeded(c.queue, c.patch, pushed), c.expected);
    }

    struct PatchCase {
        const char* name;
        // Both the pushed position and the patch are at timestamp 0, so these are their stays in
        // seconds; the difference is patch minus pushed and the ratio divides it by the patch's
        // stay, as in 100 and 400: 300 / 400 = 0.75.
        double pushedStay;
        double patchStay;
        bool expected;
    };
    const std::vector<PatchCase> patches = {
        {"difference 800, ratio 0.8", 200, 1000, true},
        {"difference 600, ratio 0.6", 400, 1000, false},
        {"difference 300, ratio exactly 0.75", 100, 400, true},
        {"difference 21600 exactly", 30000, 51600, true},
        {"difference 21599", 30000, 51599, false},
        {"no growth", 500, 500, true},
    };
    for (const auto& c : patches) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PositionUploadEvaluator::isUploadNeeded({}, wrapped(0, c.patchStay),
                                                          wrapped(0, c.pushedStay)),
                  c.expected);
    }
}

TEST_F(UploadEvaluatorTest, NothingUploadedYetMakesEverythingDue) {
    // With nothing pushed yet, even an empty queue with no patch counts as due.
    EXPECT_TRUE(PositionUploadEvaluator::isUploadNeeded({}, nullptr, nullptr));
    // Elapsed time runs between the positions' own times, not to now.
    const auto pushed = wrapped(0, 0);
    EXPECT_TRUE(
        PositionUploadEvaluator::isUploadNeeded({position(43200, 43200, kLat)}, nullptr, pushed));
}

}  // namespace
