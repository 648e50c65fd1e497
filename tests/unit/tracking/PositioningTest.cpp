// The one-shot position request: a good fix ends it, a poor first fix is handed over at once, the
// 15 s timer answers with the best fix held, refused permissions and failures answer with errors,
// and requests that overlap.
#include <memory>
#include <optional>
#include <vector>

#include "TrackingTestSupport.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "platform/ui/UserInterface.h"
#include "screens/AlertPopUp.h"
#include "tracking/Positioning.h"
#include "tracking/QVPositionReceiver.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AuthorizationStatus;
using platform::Clock;
using platform::Location;

namespace {

/// Records every answer with the loop time it came at.
class Recorder : public QVPositionReceiver {
public:
    // Each answer fills either location or error, according to the callback that made it, stamped
    // with the loop's time.
    struct Call {
        platform::TimePoint at;
        std::optional<Location> location;
        std::optional<platform::Error> error;
    };
    std::vector<Call> calls;
    // Run only after a position, not after an error, so a test can ask Positioning again from
    // inside its answer.
    std::function<void()> whenAnswered;

    void onPositionListened(const Location& location) override {
        calls.push_back({Clock::now(), location, std::nullopt});
        if (whenAnswered) {
            whenAnswered();
        }
    }
    void onError(const platform::Error& error) override {
        calls.push_back({Clock::now(), std::nullopt, error});
    }
    std::size_t positions() const {
        std::size_t n = 0;
        for (const auto& c : calls) {
            n += c.location ? 1 : 0;
        }
        return n;
    }
    // Expects the last call to hold a location.
    double lastAccuracy() const { return calls.back().location->horizontalAccuracy(); }
};

// The whole error expected for refused permissions, disabled services and a timer that fires with
// no fix held; the tests compare all of its fields at once.
const platform::Error kRequestError{
    "Quorvel.ErrorPosition", 1,
    "The operation couldn't be completed. (Quorvel.ErrorPosition error 1.)"};

class PositioningTest : public TrackingTest {
protected:
    std::unique_ptr<Positioning> positioning;

    void SetUp() override {
        TrackingTest::SetUp();
        // Set before Positioning is built, so a request made through the fixture finds the
        // permission granted.
        sim.settings().authorization = AuthorizationStatus::AuthorizedAlways;
        positioning = std::make_unique<Positioning>();
    }
    void TearDown() override {
        // The requester is destroyed ahead of the base fixture's teardown.
        positioning.reset();
        TrackingTest::TearDown();
    }

    std::shared_ptr<Recorder> request(double accuracy) {
        auto receiver = std::make_shared<Recorder>();
        positioning->getPosition(accuracy, receiver);
        // Running until idle lets the start-up work happen before the test goes on: the
        // authorisation report and the delivery of the device's last fix.
        loop.runUntilIdle();
        return receiver;
    }
    /// A fix of `accuracy` m taken `age` seconds ago, delivered to the running updates.
    void inject(double accuracy, double age = 0.0) {
        // The age moves the timestamp back, e.g. age 8 gives a fix stamped 8 s before now; only
        // the accuracy and the timestamp vary between calls.
        sim.injectFix(
            Location(home, 0.0, accuracy, 5.0, -1.0, -1.0, Clock::now() - platform::seconds(age)));
        loop.runUntilIdle();
    }
    std::uint64_t updateStarts() {
        // Counts the standard update starts that the simulator records under this requester's
        // manager label.
        return sim.stats()
            .locationTotal(positioning->getLocationManager().instrumentationLabel())
            .standardStartCalls;
    }
};

}  // namespace

TEST_F(PositioningTest, OnlyAFreshFixOfTheAskedAccuracyIsGood) {
    struct Row {
        double asked;
        double accuracy;
        double age;
        bool good;
    };
    // A fix is good when its accuracy is no worse than asked and it is under 6 s old: 10 accepts
    // 10 but not 10.5, and 5.9 s passes while 6.0 s fails.
    const std::vector<Row> rows = {
        {10.0, 10.0, 0.0, true}, {10.0, 10.5, 0.0, false}, {10.0, 4.0, 5.9, true},
        {10.0, 4.0, 6.0, false}, {5.0, 6.0, 0.0, false},   {5.0, 5.0, 0.0, true},
        {10.0, 4.0, -3.0, true},  // a fix from the future counts as fresh
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.asked) + " " + std::to_string(r.accuracy) + " " +
                     std::to_string(r.age));
        const Location fix(home, 0.0, r.accuracy, 5.0, -1.0, -1.0,
                           Clock::now() - platform::seconds(r.age));
        EXPECT_EQ(positioning->couldBeAccurateCached(r.asked, 5, fix), r.good);
    }
    // The platform is never asked for better than 8 m; the check keeps the host's figure.
    auto fine = request(5.0);
    // Asking for 5 m sets the manager's desired accuracy to MIN_ACCURACY, yet the good-fix check
    // still compares with 5, so the 6 m fix below leaves the request open.
    EXPECT_EQ(positioning->getLocationManager().desiredAccuracy(), Positioning::MIN_ACCURACY);
    inject(6.0);
    EXPECT_TRUE(positioning->isRequestOpen()) << "6 m is not the 5 m asked for";
    request(30.0);
    // A looser figure such as 30 m is passed on unchanged.
    EXPECT_EQ(positioning->getLocationManager().desiredAccuracy(), 30.0);
}

TEST_F(PositioningTest, AGoodFixEndsTheRequest) {
    auto receiver = request(10.0);
    EXPECT_EQ(updateStarts(), 2u) << "the request's run, and again on the first authorisation "
                                     "report, which finds the receiver set";
    inject(8.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->lastAccuracy(), 8.0);
    EXPECT_FALSE(positioning->isRequestOpen());
    // The updates stopped with the good fix, so this better one goes nowhere, and no timer answers
    // later either.
    inject(4.0);  // the updates are stopped
    runFor(30.0);
    EXPECT_EQ(receiver->calls.size(), 1u);
}

TEST_F(PositioningTest, APoorFirstFixIsHandedOverAtOnceWhileTheRequestStaysOpen) {
    auto receiver = request(10.0);
    // The first fix is poor (30 m against the 10 asked) and goes out at once while the request
    // keeps running.
    inject(30.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->lastAccuracy(), 30.0);
    EXPECT_TRUE(positioning->isRequestOpen());
    inject(20.0);
    EXPECT_EQ(receiver->calls.size(), 1u) << "only the first poor fix goes out at once";
    inject(8.0);
    ASSERT_EQ(receiver->calls.size(), 2u);
    EXPECT_EQ(receiver->lastAccuracy(), 8.0);
    EXPECT_FALSE(positioning->isRequestOpen());
}

TEST_F(PositioningTest, After15SecondsTheTimerHandsOverTheMostAccurateFix) {
    // Timeline: 30 m at 0 s, handed over; 12 m and 40 m at 3 s, held; nothing at 14.9 s; at 15 s
    // the timer hands over 12 m, the most accurate held rather than the latest.
    const auto start = Clock::now();
    auto receiver = request(10.0);
    inject(30.0);
    runFor(3.0);
    inject(12.0);
    inject(40.0);
    runFor(11.9);
    EXPECT_EQ(receiver->calls.size(), 1u);
    runFor(0.2);
    ASSERT_EQ(receiver->calls.size(), 2u);
    EXPECT_EQ(receiver->lastAccuracy(), 12.0);
    EXPECT_EQ(receiver->calls.back().at, start + platform::seconds(15.0));
    EXPECT_FALSE(positioning->isRequestOpen());
}

TEST_F(PositioningTest, NoFixAtAllWithin15SecondsIsAnError) {
    auto receiver = request(10.0);
    // With no fix at all, the timer answers with the error and closes the request.
    runFor(15.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->calls[0].error, kRequestError);
    EXPECT_FALSE(positioning->isRequestOpen());
}

TEST_F(PositioningTest, ARefusedPermissionIsAnErrorOfTheRequestTypeAndStartsNothing) {
    // Each status is refused inside the call itself, including a value given as a bare cast; no
    // updates start, and nothing arrives during the following 20 s.
    const std::vector<AuthorizationStatus> refused = {
        AuthorizationStatus::Denied, AuthorizationStatus::Restricted,
        AuthorizationStatus::NotDetermined, static_cast<AuthorizationStatus>(9)};
    for (const auto status : refused) {
        SCOPED_TRACE(platform::toString(status));
        sim.settings().authorization = status;
        auto receiver = std::make_shared<Recorder>();
        positioning->getPosition(10.0, receiver);
        ASSERT_EQ(receiver->calls.size(), 1u) << "answered inside the call";
        EXPECT_EQ(receiver->calls[0].error, kRequestError);
        loop.runUntilIdle();
        runFor(20.0);
        EXPECT_EQ(receiver->calls.size(), 1u);
        EXPECT_EQ(updateStarts(), 0u);
    }
}

TEST_F(PositioningTest, AnUndecidedPermissionResumesByItselfOnceGranted) {
    sim.settings().authorization = AuthorizationStatus::NotDetermined;
    // The undecided permission gets the error first, but the receiver stays registered.
    auto receiver = request(10.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->calls[0].error, kRequestError);
    EXPECT_EQ(updateStarts(), 0u);

    // The user grants the permission elsewhere; this receiver is still waiting.
    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    loop.runUntilIdle();
    EXPECT_EQ(updateStarts(), 1u);
    inject(9.0);
    ASSERT_EQ(receiver->calls.size(), 2u);
    EXPECT_EQ(receiver->lastAccuracy(), 9.0);
}

TEST_F(PositioningTest, ASecondRequestReplacesTheFirstAndTheFirstTimerAnswersIt) {
    // Timeline: the first request and a 30 m fix at 0 s; the second request at 5 s replaces the
    // receiver; the first request's timer at 15 s hands the second receiver the best fix held, 25
    // m.
    const auto start = Clock::now();
    auto first = request(10.0);
    inject(30.0);
    ASSERT_EQ(first->calls.size(), 1u);
    runFor(5.0);
    auto second = request(10.0);
    inject(25.0);
    // A fix is already cached from the first request, so the poor 25 m fix is held instead of
    // sent.
    EXPECT_TRUE(second->calls.empty()) << "something is cached: nothing goes out at once";
    runUntil(15.0);
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->calls[0].at, start + platform::seconds(15.0));
    EXPECT_EQ(second->lastAccuracy(), 25.0);
    runFor(10.0);
    EXPECT_EQ(second->calls.size(), 1u) << "its own timer finds the request answered";
    EXPECT_EQ(first->calls.size(), 1u) << "the first receiver was replaced";
}

TEST_F(PositioningTest, TheBestFixCarriesOverFromOneRequestToTheNext) {
    auto first = request(10.0);
    // Accurate, but 8 s old against the 6 s limit: it goes out as the first fix, and the timer
    // sends it again as the best held.
    inject(6.0, 8.0);  // accurate but 8 s old: not good, handed over as the first fix
    ASSERT_EQ(first->calls.size(), 1u);
    runFor(15.0);
    ASSERT_EQ(first->calls.size(), 2u);
    EXPECT_EQ(first->lastAccuracy(), 6.0);

    runFor(3600.0);
    // An hour later the held 6 m fix still beats the 40 m one, so the timer hands it over again.
    auto second = request(10.0);  // its start delivers the device's last fix, an hour old
    inject(40.0);
    EXPECT_TRUE(second->calls.empty());
    runFor(15.0);
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->lastAccuracy(), 6.0);
    // The answer carries its own time: the host sees how old it is.
    EXPECT_EQ(second->calls[0].location->timestamp(), defaultStartTime() - platform::seconds(8.0));
}

TEST_F(PositioningTest, APlatformFailureAnswersOnceAndEndsTheRequest) {
    auto receiver = request(10.0);
    inject(30.0);
    const auto failure = platform::makeLocationError(platform::LocationErrorCode::LocationUnknown);
    // A platform failure after a poor fix reaches the receiver as its second call and closes the
    // request.
    sim.injectFailure(failure);
    loop.runUntilIdle();
    ASSERT_EQ(receiver->calls.size(), 2u);
    EXPECT_EQ(receiver->calls[1].error, failure);
    EXPECT_FALSE(positioning->isRequestOpen());
    // Neither a later good fix nor the timer answers after the failure.
    inject(5.0);
    runFor(30.0);
    EXPECT_EQ(receiver->calls.size(), 2u) << "no position after the error, not even the timer's";
}

TEST_F(PositioningTest, SwitchedOffLocationServicesAreAnError) {
    // Location services are off before the request, so it is refused inside the call like a
    // refused permission and starts nothing.
    sim.setLocationServicesEnabled(false);
    auto receiver = request(10.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->calls[0].error, kRequestError);
    EXPECT_FALSE(positioning->isRequestOpen());
    runFor(20.0);
    EXPECT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(updateStarts(), 0u);
}

TEST_F(PositioningTest, AFixWithoutValidCoordinatesIsNeverHandedOver) {
    auto receiver = request(10.0);
    // A negative accuracy marks the fix as invalid: it is neither handed over nor cached, and the
    // valid 8 m fix that follows is the first answer.
    inject(-1.0);
    EXPECT_TRUE(receiver->calls.empty());
    EXPECT_FALSE(positioning->getCachedLocation());
    inject(8.0);
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_EQ(receiver->lastAccuracy(), 8.0);
}

TEST_F(PositioningTest, AReceiverThatAsksAgainFromItsAnswerStartsAFreshRequest) {
    auto again = std::make_shared<Recorder>();
    auto receiver = std::make_shared<Recorder>();
    // The first answer asks again from inside the callback, while Positioning is still handing
    // that answer over.
    receiver->whenAnswered = [&] { positioning->getPosition(10.0, again); };
    positioning->getPosition(10.0, receiver);
    loop.runUntilIdle();
    sim.injectFix(Location(home, 0.0, 8.0, 5.0, -1.0, -1.0, Clock::now()));
    // Runs only until the first answer, at most one simulated second, so the new request's
    // start-up work has not run yet.
    loop.runUntil([&] { return !receiver->calls.empty(); }, platform::seconds(1.0));
    ASSERT_EQ(receiver->calls.size(), 1u);
    EXPECT_TRUE(positioning->isRequestOpen()) << "the new request runs";
    // Its start delivers the device's last fix first: the same fresh 8 m fix ends it.
    loop.runUntilIdle();
    ASSERT_EQ(again->calls.size(), 1u);
    EXPECT_EQ(again->lastAccuracy(), 8.0);
    EXPECT_EQ(receiver->calls.size(), 1u);
}

TEST_F(PositioningTest, ItsOwnPermissionPopupsAskThePlatformOrJustGoAway) {
    auto& ui = platform::UserInterface::shared();
    positioning->alertNotDetermined("Title", "Message");
    ASSERT_EQ(ui.presentations().size(), 1u);
    // Its own not-determined popup offers Accept as Default and Deny as Destructive; Accept
    // requests Always authorisation.
    EXPECT_EQ(ui.presentations()[0].actions,
              (std::vector<std::pair<std::string, platform::AlertActionStyle>>{
                  {"Accept", platform::AlertActionStyle::Default},
                  {"Deny", platform::AlertActionStyle::Destructive}}));
    EXPECT_TRUE(ui.tap("Accept"));
    EXPECT_FALSE(windowsPopUp());
    EXPECT_NE(sim.eventLogText().find("requestAlwaysAuthorization"), std::string::npos);

    positioning->alertDenied("Title", "Message");
    EXPECT_TRUE(ui.tap("OK"));
    EXPECT_FALSE(windowsPopUp());

    // The host's info is replaced by one without usage descriptions, so the popup is not shown and
    // the development log explains why.
    setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    positioning->alertNotDetermined("Title", "Message");
    EXPECT_EQ(ui.presentations().size(), 2u);
    EXPECT_EQ(count("[Quorvel]: The Keys for requesting the localization permission have not been "
                    "provided. Check your Info.plist file. The tracking won't start."),
              1u);
}

TEST_F(PositioningTest, TheFacadeServesEveryRequestWithOneRequester) {
    positioning.reset();
    // With the permission denied, each facade request is answered at once with the error.
    sim.settings().authorization = AuthorizationStatus::Denied;
    auto quorvel = Quorvel::sharedInstance();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    // The requester is created on the first getPosition, and the second request reuses the same
    // object.
    EXPECT_EQ(Core::sharedInstance().positionRequester(), nullptr);
    quorvel->getPosition(10.0, first);
    const Positioning* requester = Core::sharedInstance().positionRequester();
    EXPECT_NE(requester, nullptr);
    quorvel->getPosition(20.0, second);
    EXPECT_EQ(Core::sharedInstance().positionRequester(), requester);
    ASSERT_EQ(first->calls.size(), 1u);
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(first->calls[0].error->domain, "Quorvel.ErrorPosition");
    EXPECT_EQ(first->calls[0].error->code, 1);
}

TEST_F(PositioningTest, TimersOfARequesterThatIsGoneFireHarmlessly) {
    // Destroying the requester while its timers are pending leaves them nothing to answer when
    // they fire.
    auto receiver = request(10.0);  // two runs: the request's and the authorisation report's
    positioning.reset();
    runFor(20.0);
    EXPECT_TRUE(receiver->calls.empty());
}

// Location services switched off during a request: it hears "denied" and hands nothing over
// meanwhile; back within its run, the run goes on and a good fix ends it; back after its timer,
// which answered with the best fix held, nothing starts again. Never an answer twice.
TEST_F(PositioningTest, LocationServicesSwitchedOffDuringARequestNeitherLoseNorRepeatAnAnswer) {
    struct Case {
        const char* name;
        // In the first case services return at 6 s, inside the run: one new start, and the 8 m fix
        // then ends it at 6 s. In the second they return at 20 s, after the 15 s timer answered
        // with the 30 m fix held, so nothing starts.
        double backAt;  // seconds after the request
        /// The accuracies of the positions handed over, in order, and when the last came.
        std::vector<double> answers;
        double lastAt;
        std::uint64_t startsOnReturn;
    };
    const Case cases[] = {
        {"back within the run", 6.0, {30.0, 8.0}, 6.0, 1},
        {"back after the timer", 20.0, {30.0, 30.0}, 15.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The requester is rebuilt after restart() so each case starts from a clean device and
        // loop.
        positioning.reset();
        restart();
        sim.settings().authorization = AuthorizationStatus::AuthorizedAlways;
        positioning = std::make_unique<Positioning>();
        const auto start = Clock::now();
        auto receiver = request(10.0);
        inject(30.0);
        runFor(1.0);
        sim.setLocationServicesEnabled(false);
        runFor(2.0);
        // A fix that arrives while services are off is never handed over, nor is it kept as the
        // best fix.
        inject(8.0);
        EXPECT_EQ(receiver->calls.size(), 1u) << "nothing reaches it while off";
        // Runs to an absolute time counted from the request, not from now.
        loop.runUntil(start + platform::seconds(c.backAt));
        const auto starts = updateStarts();
        sim.setLocationServicesEnabled(true);
        loop.runUntilIdle();
        EXPECT_EQ(updateStarts() - starts, c.startsOnReturn);
        inject(8.0);
        // The 30 s wait must bring no further answer, so each case ends with exactly the listed
        // answers.
        runFor(30.0);
        std::vector<double> answers;
        for (const auto& call : receiver->calls) {
            // Every call must be a position; an error here fails the case and prints its
            // description.
            ASSERT_TRUE(call.location) << call.error->description();
            answers.push_back(call.location->horizontalAccuracy());
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(receiver->calls.back().at, start + platform::seconds(c.lastAt));
        EXPECT_FALSE(positioning->isRequestOpen());
    }
}
