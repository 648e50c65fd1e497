// The visit engine's transitions as short tracks, grouped by the state the last position meets:
// each row drives the engine from a fresh installation into that state, hands it one more
// position and checks what that reception released (time and confirmation time, as the host
// hears them), the state after it and the three stored positions. The same tracks, cut by a
// relaunch after every position, must release exactly what they release without one.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "unit/visits/VisitTestSupport.h"

namespace quorvel::test {
namespace {

/// A position placed `metres` from point `ref` (-1: the origin) along `bearing`, `t` seconds
/// after the start, with average speed `avg` (negative: none).
struct Pt {
    // An index into the row's earlier points, or -1 for the origin. place reads where[ref], so ref
    // must be below the point's own index.
    int ref;
    double bearing;
    double metres;
    // Seconds after the default start. timeOf truncates it to whole seconds when building
    // expectations.
    double t;
    double avg;
};

/// Point `point` as released or stored, with confirmation time `confirmedAt` (seconds).
struct At {
    // An index into the row's points. The expected time is that point's t, and only the
    // confirmation time is given here.
    int point;
    long long confirmedAt;
};

/// What is done to the stored state just before the last position arrives.
enum class Damage { none, noLastAccepted, noWaiting, noPlace };

// One transition. points are received in order, and after all but the last the engine must be in
// `before`. released lists, in order, what the last reception alone released. last, second and
// waiting are the stored positions afterwards. The waiting position is given by point index only,
// because it is expected to be stored with its own time as its confirmation.
struct Row {
    const char* name;
    // Seeded into the adaptive push radius before any position is received.
    Radius radius;
    std::vector<Pt> points;
    MovementState::Value before;
    std::vector<At> released;
    MovementState::Value after;
    std::optional<At> last;
    std::optional<At> second;
    std::optional<int> waiting;
    // Applied to the stored state just before the last position, after any relaunch.
    Damage damage = Damage::none;
    // Lets gtest name a failing row by its name instead of dumping its bytes.
    friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

// Takes the left prefix by value, so the shared prefixes such as VISIT are never changed by
// building a row.
std::vector<Pt> operator+(std::vector<Pt> a, const std::vector<Pt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using S = MovementState;
// Short for the empty stored positions in the rows.
constexpr auto none = std::nullopt;

// Prefixes that leave the engine in each state.
// On Visit at P0.
const std::vector<Pt> VISIT{{-1, 0, 0, 0, 0}};
// Moving: P1 500 m east of P0 at 100 s, 5 m/s.
const std::vector<Pt> MOVING = VISIT + std::vector<Pt>{{0, 90, 500, 100, 5}};
// Probably Leaving: P0 confirmed at 283 s, P1 50 m east at 300 s waits.
const std::vector<Pt> LEAVING = VISIT + std::vector<Pt>{{0, 90, 50, 300, 1}};
// Probably Stopping with nothing waiting: slowed to 1 m/s 10 m after P1.
const std::vector<Pt> STOP = MOVING + std::vector<Pt>{{1, 90, 10, 110, 1}};
// Probably Stopping with P2 waiting 50 m east of P1 at 150 s.
const std::vector<Pt> STOP_W = MOVING + std::vector<Pt>{{1, 90, 50, 150, 1}};

// In each row the confirmation times match the new position's time less the travel time
// ClassesTest expects for its distance from the point being confirmed. For 50 m that is 17 s: 300
// − 17 = 283 in the leaving prefix, and 400 − 17 = 383 when leaving again. Five metres from the
// waiting point gives 400 − 3 = 397. The rows are grouped by `before`, and each group heading
// names that state.
const std::vector<Row> kRows = {
    // --- Unknown ---------------------------------------------------------------------------------
    {"FirstPositionIsReleasedAndStartsAStay",
     Radius::large,
     VISIT,
     S::unknown,
     {{0, 0}},
     S::onVisit,
     At{0, 0},
     none,
     none},

    // --- On Visit --------------------------------------------------------------------------------
    {"VisitNearLaterConfirmsTheStayAtTheNewTime",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 0, 10, 300, 0}},
     S::onVisit,
     {{0, 300}},
     S::onVisit,
     At{0, 300},
     At{0, 300},
     none},
    {"VisitNearExactlyAMinuteLaterConfirms",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 0, 10, 60, 0}},
     S::onVisit,
     {{0, 60}},
     S::onVisit,
     At{0, 60},
     At{0, 60},
     none},
    {"VisitNearUnderAMinuteReleasesNothing",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 0, 10, 50, 0}},
     S::onVisit,
     {},
     S::onVisit,
     At{0, 0},
     none,
     none},
    {"VisitNearAtTheConfirmationTimeItselfReleasesNothing",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 0, 10, 300, 0}, {0, 0, 5, 300, 0}},
     S::onVisit,
     {},
     S::onVisit,
     At{0, 300},
     At{0, 300},
     none},
    {"Visit25To75mSoonWaitsWithoutConfirming",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 50, 10, 1}},
     S::onVisit,
     {},
     S::probablyLeaving,
     At{0, 0},
     none,
     1},
    {"Visit25To75mLaterConfirmsAtTheLeaveTimeAndWaits",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 50, 300, 1}},
     S::onVisit,
     {{0, 283}},
     S::probablyLeaving,
     At{0, 283},
     At{0, 283},
     1},
    {"Visit75To400mConfirmsAtTheLeaveTimeAndPushes",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 210, 600, 3}},
     S::onVisit,
     {{0, 559}, {1, 600}},
     S::moving,
     At{1, 600},
     At{0, 559},
     none},
    {"Visit400mAndMorePushesOnly",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 500, 600, 3}},
     S::onVisit,
     {{1, 600}},
     S::moving,
     At{1, 600},
     At{0, 0},
     none},
    {"VisitWithoutLastAcceptedPushesAndMoves",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 10, 300, 0}},
     S::onVisit,
     {{1, 300}},
     S::moving,
     At{1, 300},
     none,
     none,
     Damage::noLastAccepted},
    {"VisitWithAPlaceWithoutCoordinatesPushesAndMoves",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 10, 300, 0}},
     S::onVisit,
     {{1, 300}},
     S::moving,
     At{1, 300},
     At{0, 0},
     none,
     Damage::noPlace},

    // --- Moving ----------------------------------------------------------------------------------
    {"MovingSlowerThanHalfAMetrePerSecondIsHandledAsAVisit",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 0, 5, 160, 0}},
     S::moving,
     {{1, 160}},
     S::onVisit,
     At{1, 160},
     At{1, 160},
     none},
    {"MovingBeyondThePushDistancePushes",
     Radius::small,
     MOVING + std::vector<Pt>{{1, 90, 200, 200, 5}},
     S::moving,
     {{2, 200}},
     S::moving,
     At{2, 200},
     At{1, 100},
     none},
    {"MovingSlowingDown15To75mWaitsAndProbablyStops",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 50, 150, 1}},
     S::moving,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     2},
    {"MovingSlowingDownWithin15mProbablyStopsWithoutWaiting",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 10, 110, 1}},
     S::moving,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     none},
    {"MovingNearAndSlow15To25mWaits",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 500, 100, -1}, {1, 90, 20, 130, 0.3}},
     S::moving,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     2},
    {"MovingNearAndSlowWithin15mDoesNotWait",
     Radius::large,
     VISIT + std::vector<Pt>{{0, 90, 500, 100, -1}, {1, 90, 10, 115, 0.3}},
     S::moving,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     none},
    {"MovingFarEnoughForTheWaitTestWaits",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 450, 200, 5}},
     S::moving,
     {},
     S::moving,
     At{1, 100},
     At{0, 0},
     2},
    {"MovingTooNearForTheWaitTestIsDropped",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 100, 120, 5}},
     S::moving,
     {},
     S::moving,
     At{1, 100},
     At{0, 0},
     none},
    {"MovingPushesAWaitingPositionWhoseSpeedChangedAndMeasuresFromTheOldLast",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 600, 200, 5}, {2, 90, 600, 300, 1}},
     S::moving,
     {{2, 200}, {3, 300}},
     S::moving,
     At{3, 300},
     At{2, 200},
     none},
    {"MovingDropsAWaitingPositionWithASteadySpeed",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 600, 200, 5}, {2, 90, 50, 220, 5}},
     S::moving,
     {},
     S::moving,
     At{1, 100},
     At{0, 0},
     3},
    {"MovingWithoutLastAcceptedPushes",
     Radius::large,
     MOVING + std::vector<Pt>{{1, 90, 200, 200, 5}},
     S::moving,
     {{2, 200}},
     S::moving,
     At{2, 200},
     At{0, 0},
     none,
     Damage::noLastAccepted},
    {"MovingNeverReleasesAgainAStayTakenFromAWaitingPosition",
     Radius::small,
     LEAVING + std::vector<Pt>{{0, 90, 45, 345, 0}, {0, 90, 600, 400, 3}, {3, 90, 500, 600, 5}},
     S::moving,
     {{4, 600}},
     S::moving,
     At{4, 600},
     At{3, 400},
     none},

    // --- Probably Leaving ------------------------------------------------------------------------
    {"LeavingBackWithin25mConfirmsTheStayAndForgetsTheWaiting",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 0, 10, 400, 0}},
     S::probablyLeaving,
     {{0, 400}},
     S::onVisit,
     At{0, 400},
     At{0, 400},
     none},
    {"LeavingNearTheWaitingOneUnder30sChangesNothing",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 90, 45, 320, 0}},
     S::probablyLeaving,
     {},
     S::probablyLeaving,
     At{0, 283},
     At{0, 283},
     1},
    {"LeavingNearTheWaitingOneAfter30sMakesItTheStay",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 90, 45, 345, 0}},
     S::probablyLeaving,
     {{1, 300}},
     S::onVisit,
     At{1, 300},
     At{0, 283},
     none},
    {"LeavingNearTheWaitingOneConfirmsItToWhenTheDeviceLeft",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 90, 45, 400, 0}},
     S::probablyLeaving,
     {{1, 397}},
     S::onVisit,
     At{1, 397},
     At{0, 283},
     none},
    {"LeavingAwayFromTheWaitingOneWaitsAndConfirmsAtTheLeaveTime",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 0, 50, 400, 1}},
     S::probablyLeaving,
     {{0, 383}},
     S::probablyLeaving,
     At{0, 383},
     At{0, 383},
     2},
    {"Leaving75mAndMorePushesTheWaitingOneAndMoves",
     Radius::small,
     LEAVING + std::vector<Pt>{{0, 90, 500, 400, 3}},
     S::probablyLeaving,
     {{1, 300}, {2, 400}},
     S::moving,
     At{2, 400},
     At{1, 300},
     none},
    {"LeavingWithoutAWaitingPositionPushesAndMoves",
     Radius::large,
     LEAVING + std::vector<Pt>{{0, 0, 10, 400, 0}},
     S::probablyLeaving,
     {{2, 400}},
     S::moving,
     At{2, 400},
     At{0, 283},
     none,
     Damage::noWaiting},

    // --- Probably Stopping, nothing waiting ------------------------------------------------------
    {"StoppingNearAfterTwoMinutesConfirmsTheLastAtTheLeaveTime",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 5, 220, 0}},
     S::probablyStopping,
     {{1, 217}},
     S::onVisit,
     At{1, 217},
     At{1, 217},
     none},
    {"StoppingNearAfter20sIsDropped",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 5, 120, 0}},
     S::probablyStopping,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     none},
    {"StoppingAtTheSamePlaceAndTimeIsDropped",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 0, 100, 0}},
     S::probablyStopping,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     none},
    {"StoppingOlderThanTheCandidateIsPushedAndMoves",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 3, 90, 0}},
     S::probablyStopping,
     {{3, 90}},
     S::moving,
     At{3, 90},
     At{1, 100},
     none},
    {"Stopping15To25mWithin90sStartsAStayThere",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 20, 170, 0}},
     S::probablyStopping,
     {{3, 170}},
     S::onVisit,
     At{3, 170},
     At{1, 100},
     none},
    {"StoppingFasterThan1mpsMovesAgain",
     Radius::small,
     STOP + std::vector<Pt>{{1, 90, 400, 300, 5}},
     S::probablyStopping,
     {{3, 300}},
     S::moving,
     At{3, 300},
     At{1, 100},
     none},
    {"StoppingAtWalkingSpeedBeyond75mMovesAgain",
     Radius::small,
     STOP + std::vector<Pt>{{1, 90, 100, 250, 5}},
     S::probablyStopping,
     {{3, 250}},
     S::moving,
     At{3, 250},
     At{1, 100},
     none},
    {"StoppingAtWalkingSpeed25To75mWaits",
     Radius::large,
     STOP + std::vector<Pt>{{1, 90, 40, 170, 1}},
     S::probablyStopping,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     3},
    {"StoppingSlowly75To400mConfirmsTheLastAndPushes",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 210, 650, 0}},
     S::probablyStopping,
     {{1, 609}, {3, 650}},
     S::moving,
     At{3, 650},
     At{1, 609},
     none},
    {"StoppingSlowly400mAndMorePushes",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 500, 1500, 0}},
     S::probablyStopping,
     {{3, 1500}},
     S::moving,
     At{3, 1500},
     At{1, 100},
     none},
    {"StoppingSlowly25To75mAfter90sConfirmsTheLastAndWaits",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 45, 250, 0}},
     S::probablyStopping,
     {{1, 234}},
     S::probablyLeaving,
     At{1, 234},
     At{1, 234},
     3},
    {"StoppingWithoutLastAcceptedPushesAndMoves",
     Radius::large,
     STOP + std::vector<Pt>{{1, 0, 5, 220, 0}},
     S::probablyStopping,
     {{3, 220}},
     S::moving,
     At{3, 220},
     At{0, 0},
     none,
     Damage::noLastAccepted},

    // --- Probably Stopping, a position waiting ---------------------------------------------------
    {"StoppingNearTheWaitingOneMakesItTheStay",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 5, 200, 0}},
     S::probablyStopping,
     {{2, 150}},
     S::onVisit,
     At{2, 150},
     At{1, 100},
     none},
    {"Stopping15To25mFromTheWaitingOneWithin90sStartsAStayThere",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 20, 210, 0}},
     S::probablyStopping,
     {{3, 210}},
     S::onVisit,
     At{3, 210},
     At{1, 100},
     none},
    {"Stopping15To25mFromTheWaitingOneLaterConfirmsItToWhenTheDeviceLeft",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 22, 300, 0}},
     S::probablyStopping,
     {{2, 290}},
     S::onVisit,
     At{2, 290},
     At{1, 100},
     none},
    {"Stopping25To75mFromTheWaitingOneWithin90sPushesBoth",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 30, 230, 0}},
     S::probablyStopping,
     {{2, 150}, {3, 230}},
     S::onVisit,
     At{3, 230},
     At{2, 150},
     none},
    {"Stopping25To75mFromTheWaitingOneLaterConfirmsItAndWaits",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 45, 250, 0}},
     S::probablyStopping,
     {{2, 234}},
     S::probablyLeaving,
     At{2, 234},
     At{1, 100},
     3},
    {"StoppingSlowly75To400mEndsTheStayBeforeThePositionThatLeavesIt",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 210, 650, 0}},
     S::probablyStopping,
     {{2, 609}, {3, 650}},
     S::moving,
     At{3, 650},
     At{2, 609},
     none},
    {"StoppingAtWalkingSpeedBeyondThePushDistanceForgetsTheWaitingAndPushes",
     Radius::small,
     STOP_W + std::vector<Pt>{{2, 90, 50, 230, 1}},
     S::probablyStopping,
     {{3, 230}},
     S::probablyStopping,
     At{3, 230},
     At{1, 100},
     none},
    {"StoppingAtWalkingSpeedWithin25mKeepsTheWaiting",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 90, 20, 180, 1}},
     S::probablyStopping,
     {},
     S::probablyStopping,
     At{1, 100},
     At{0, 0},
     2},
    {"StoppingFasterDropsAWaitingPositionThatFailsTheWaitTest",
     Radius::small,
     STOP_W + std::vector<Pt>{{2, 90, 300, 300, 5}},
     S::probablyStopping,
     {{3, 300}},
     S::moving,
     At{3, 300},
     At{1, 100},
     none},
    {"StoppingFasterPushesAWaitingPositionThatPassesBothWaitTests",
     Radius::medium,
     STOP_W + std::vector<Pt>{{2, 90, 60, 250, 1}, {3, 90, 300, 350, 5}},
     S::probablyStopping,
     {{3, 250}, {4, 350}},
     S::moving,
     At{4, 350},
     At{3, 250},
     none},
    {"StoppingWithoutLastAcceptedPushesAndKeepsTheWaiting",
     Radius::large,
     STOP_W + std::vector<Pt>{{2, 0, 5, 200, 0}},
     S::probablyStopping,
     {{3, 200}},
     S::moving,
     At{3, 200},
     At{0, 0},
     2,
     Damage::noLastAccepted},
};

/// The positions of a row, placed.
std::vector<std::shared_ptr<PositionModel>> place(const Row& row,
                                                  const platform::Coordinate2D& origin) {
    // where holds the coordinates of the points placed so far, in step with positions, so later
    // points can be placed relative to earlier ones.
    std::vector<platform::Coordinate2D> where;
    std::vector<std::shared_ptr<PositionModel>> positions;
    for (const auto& p : row.points) {
        const auto from = p.ref < 0 ? origin : where[p.ref];
        where.push_back(destination(from, p.bearing, p.metres));
        positions.push_back(positionAt(where.back(), p.t, p.avg));
    }
    // noPlace strips the latitude and longitude from the last record only. The other damages act
    // on the engine instead, in damage().
    if (row.damage == Damage::noPlace) {
        auto values = positions.back()->getJson();
        values.erase("lat");
        values.erase("lng");
        positions.back()->setValues(values);
    }
    return positions;
}

// noLastAccepted deletes the engine's last accepted position, and noWaiting forgets the waiting
// one through the probe. none and noPlace change nothing here.
void damage(Damage what) {
    if (what == Damage::noLastAccepted) {
        NewVisitEngine::shared().lastAccepted.delete_();
    } else if (what == Damage::noWaiting) {
        NewVisitEngineProbe::forgetWaiting();
    }
}

/// Everything a run leaves: the releases heard and the stored state.
struct Outcome {
    // Compared as a whole by the defaulted operator==, so every member type needs its own
    // equality.
    std::vector<Release> releases;
    std::string state;
    std::optional<Held> last;
    std::optional<Held> second;
    std::optional<Held> waiting;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

class TransitionTest : public VisitTest, public ::testing::WithParamInterface<Row> {
protected:
    /// Runs the row's track, with a relaunch before position `relaunchBefore` (none: no relaunch).
    Outcome run(const Row& row, std::optional<std::size_t> relaunchBefore) {
        // Each run resets the engine, the heard releases and the push radius. This lets the
        // straight run and every cut run start from the same fresh installation.
        NewVisitEngineProbe::reset();
        heardReleases().clear();
        seedPushRadius(row.radius);
        const auto positions = place(row, origin);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // An empty optional never equals an index, so a run without a cut never relaunches.
            if (relaunchBefore == i) {
                NewVisitEngineProbe::relaunch();
            }
            // The damage comes after a relaunch at the same index, so a relaunch just before the
            // last position cannot undo it.
            if (i + 1 == positions.size()) {
                damage(row.damage);
            }
            receive(positions[i]);
        }
        // Unlike the first test, the releases here cover the whole track, not just the last
        // reception.
        return {heardReleases(), storedState(), storedAt(NewVisitEngineKey::lastAccepted),
                storedAt(NewVisitEngineKey::secondLastAccepted),
                storedAt(NewVisitEngineKey::onWait)};
    }
    // at() throws on an index the row does not have, instead of reading past the end.
    long long timeOf(int point) const {
        return static_cast<long long>(GetParam().points.at(point).t);
    }
    // Builds the expected stored position: the time comes from the point and the confirmation from
    // the row.
    std::optional<Held> held(const std::optional<At>& at) const {
        if (!at) {
            return std::nullopt;
        }
        return Held{timeOf(at->point), at->confirmedAt};
    }
};

TEST_P(TransitionTest, ReleasesStateAndStoredPositions) {
    const Row& row = GetParam();
    const auto positions = place(row, origin);
    // seedPushRadius returns the radius in effect. It must match the value expected for the row's
    // class within 0.01, otherwise every distance check in the row would run against the wrong
    // threshold.
    const double radius = seedPushRadius(row.radius);
    const double wanted = row.radius == Radius::small    ? 126.88
                          : row.radius == Radius::medium ? 254.23
                                                         : 1655.08;
    ASSERT_NEAR(radius, wanted, 0.01) << "the adaptive values were read before they were set";
    for (std::size_t i = 0; i + 1 < positions.size(); ++i) {
        receive(positions[i]);
    }
    // If the lead-in does not reach the row's starting state, the row would be testing a different
    // transition, so the test stops here.
    ASSERT_EQ(NewVisitEngineProbe::state(), row.before) << "the track's lead-in";
    // Cleared so that only what the last reception released is compared.
    heardReleases().clear();
    damage(row.damage);
    receive(positions.back());

    std::vector<Release> expected;
    for (const auto& at : row.released) {
        expected.push_back({timeOf(at.point), at.confirmedAt, 0, 0});
    }
    EXPECT_EQ(heardReleases(), expected);
    // The state is checked both as stored and as held in memory, so the two cannot drift apart.
    EXPECT_EQ(storedState(), MovementState(row.after).rawValue());
    EXPECT_EQ(NewVisitEngineProbe::state(), row.after);
    EXPECT_EQ(storedAt(NewVisitEngineKey::lastAccepted), held(row.last));
    EXPECT_EQ(storedAt(NewVisitEngineKey::secondLastAccepted), held(row.second));
    std::optional<Held> waiting;
    if (row.waiting) {
        // The waiting position is expected with its confirmation equal to its own time.
        waiting = Held{timeOf(*row.waiting), timeOf(*row.waiting)};
    }
    EXPECT_EQ(storedAt(NewVisitEngineKey::onWait), waiting);
}

TEST_P(TransitionTest, ARelaunchAfterAnyPositionContinuesAsIfThereWasNone) {
    const Row& row = GetParam();
    const Outcome straight = run(row, std::nullopt);
    // Cuts run from 1 to size − 1. A relaunch before position 0 would only restart an empty
    // engine, and each cut must give exactly the straight outcome.
    for (std::size_t cut = 1; cut < row.points.size(); ++cut) {
        EXPECT_EQ(run(row, cut), straight) << "relaunch before position " << cut;
    }
}

// Test names come from row.name. gtest requires parameter names to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tracks, TransitionTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
