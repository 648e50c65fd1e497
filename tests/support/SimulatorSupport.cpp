/*
 * Builds second-by-second synthetic tracks, records every location-manager callback as a Call, and
 * drives a replay with ReplayProbe. The probe keeps a ring of regions around its last good fix.
 * Each region event opens a short standard-update listener. The first good fix, from that listener
 * or from significant changes, rebuilds the ring and issues a motion query. replayWithProbe resets
 * the shared simulator and virtual clock, loads the track and runs the main loop to the
 * simulator's end, while a launch handler replaces the probe after the scheduled kill.
 */
#include "support/SimulatorSupport.h"

#include "platform/mainloop/OperationQueue.h"
#include "platform/simulator/Geo.h"
#include "support/TestSupport.h"

namespace quorvel::test {

using namespace platform;

TrackBuilder::TrackBuilder(Coordinate2D start, double stepSeconds)
    : position_(start), step_(stepSeconds) {
    // The start point at elapsed 0 is always present, so mode() and environment() can relabel
    // points_.back() before any stay or move.
    add();
}

void TrackBuilder::add() {
    TrackPoint p;
    p.time = defaultStartTime() + platform::seconds(elapsed_);
    p.coordinate = position_;
    p.mode = mode_;
    p.environment = environment_;
    points_.push_back(p);
}

TrackBuilder& TrackBuilder::stay(double secondsToStay) {
    // Adds one point per step up to secondsToStay. The 1e-9 slack keeps the last step despite
    // float accumulation: step 0.1 over 1 s gives ten points. A duration shorter than one step
    // adds none.
    for (double t = step_; t <= secondsToStay + 1e-9; t += step_) {
        elapsed_ += step_;
        add();
    }
    return *this;
}

TrackBuilder& TrackBuilder::move(double bearing, double speed, double secondsToMove) {
    // The bearing is clockwise from north. Its sin gives the east component and its cos the north
    // one, so bearing 90 at 10 m/s with step 1 moves each point 10 m east.
    double rad = bearing * 3.14159265358979323846 / 180.0;
    for (double t = step_; t <= secondsToMove + 1e-9; t += step_) {
        elapsed_ += step_;
        position_ =
            geo::offset(position_, std::sin(rad) * speed * step_, std::cos(rad) * speed * step_);
        add();
    }
    return *this;
}

TrackBuilder& TrackBuilder::mode(std::optional<MotionMode> mode) {
    mode_ = mode;
    // Relabels the latest point too, so a label set right after move() also covers the point where
    // that move ended.
    points_.back().mode = mode;
    return *this;
}

TrackBuilder& TrackBuilder::environment(std::optional<Environment> env) {
    environment_ = env;
    points_.back().environment = env;
    return *this;
}

Track TrackBuilder::build() const {
    std::string error;
    auto t = Track::make(points_, "synthetic", &error);
    // An invalid point sequence yields an empty Track, and the error text is dropped.
    return t ? *t : Track{};
}

// ---------------------------------------------------------------------------------------------
std::size_t RecordingDelegate::count(const std::string& kind) const {
    // Counts by building the filtered copy in of().
    return of(kind).size();
}

std::vector<RecordingDelegate::Call> RecordingDelegate::of(const std::string& kind) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
        if (c.kind == kind) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<Location> RecordingDelegate::fixes() const {
    std::vector<Location> out;
    // Calls other than "locations" carry an empty vector, so only delivered fixes are
    // concatenated, in call order.
    for (const auto& c : calls) {
        out.insert(out.end(), c.locations.begin(), c.locations.end());
    }
    return out;
}

RecordingDelegate::Call& RecordingDelegate::record(LocationManager& m, const char* kind) {
    // Stamps the call with the virtual clock and the manager's location() at delivery. The
    // returned reference is good only until the next push_back, so each callback fills its fields
    // at once.
    Call c;
    c.at = Clock::now();
    c.kind = kind;
    c.systemLocation = m.location();
    calls.push_back(c);
    return calls.back();
}

void RecordingDelegate::didChangeAuthorization(LocationManager& m, AuthorizationStatus status) {
    record(m, "authorization").status = status;
}
void RecordingDelegate::didUpdateLocations(LocationManager& m, const std::vector<Location>& fixes) {
    record(m, "locations").locations = fixes;
}
void RecordingDelegate::didEnterRegion(LocationManager& m, const CircularRegion& region) {
    record(m, "enter").region = region;
}
void RecordingDelegate::didExitRegion(LocationManager& m, const CircularRegion& region) {
    record(m, "exit").region = region;
}
void RecordingDelegate::didFailWithError(LocationManager& m, const LocationError& error) {
    record(m, "error").error = error;
}
void RecordingDelegate::monitoringDidFail(LocationManager& m,
                                          const std::optional<CircularRegion>& region,
                                          const LocationError& error) {
    auto& c = record(m, "monitoringFailed");
    c.region = region;
    c.error = error;
}
void RecordingDelegate::didPauseLocationUpdates(LocationManager& m) {
    record(m, "pause");
}
void RecordingDelegate::didResumeLocationUpdates(LocationManager& m) {
    record(m, "resume");
}

// ---------------------------------------------------------------------------------------------
ReplayProbe::ReplayProbe() {
    regions_.setInstrumentationLabel("probe-regions");
    slc_.setInstrumentationLabel("probe-slc");
    motion_.setInstrumentationLabel("probe-motion");
}

ReplayProbe::~ReplayProbe() {
    // Invalidating the timer keeps its callback, which captures this, from calling closeListener
    // on a destroyed probe.
    if (listenerTimer_) {
        listenerTimer_->invalidate();
    }
}

void ReplayProbe::start() {
    regions_.setDelegate(this);
    slc_.setDelegate(this);
    regions_.setAllowsBackgroundLocationUpdates(true);
    slc_.startMonitoringSignificantLocationChanges();
    // With a cached location the ring is built at once; otherwise a listener is opened to obtain
    // the first fix.
    if (auto last = regions_.location()) {
        take(*last);
    } else {
        openListener();
    }
}

void ReplayProbe::openListener() {
    // Only one background task is held, so an event that arrives while a listener is open reuses
    // it. Its expiration handler closes the listener.
    if (task_ == kInvalidBackgroundTask) {
        task_ = Application::shared().beginBackgroundTask("probe", [this] { closeListener(); });
    }
    regions_.setDesiredAccuracy(67.0);
    regions_.setDistanceFilter(kDistanceFilterNone);
    regions_.startUpdatingLocation();
    // Replacing the timer restarts the 11 s window from the latest event rather than the first.
    if (listenerTimer_) {
        listenerTimer_->invalidate();
    }
    listenerTimer_ = MainLoop::main().scheduleTimer(std::chrono::seconds(11), false,
                                                    [this](Timer&) { closeListener(); });
}

void ReplayProbe::closeListener() {
    regions_.stopUpdatingLocation();
    if (listenerTimer_) {
        listenerTimer_->invalidate();
    }
    // Resetting the id lets the next openListener begin a fresh task, and a repeated close ends
    // the task only once.
    if (task_ != kInvalidBackgroundTask) {
        Application::shared().endBackgroundTask(task_);
        task_ = kInvalidBackgroundTask;
    }
}

void ReplayProbe::take(const Location& fix) {
    ++fixesTaken_;
    rebuildRing(fix);
    TimePoint now = Clock::now();
    // The handler discards the result, so each fix issues a query over the 60 s before now and
    // nothing is read from it.
    motion_.queryActivity(now - std::chrono::seconds(60), now, OperationQueue::main(),
                          [](const std::optional<std::vector<MotionActivity>>&,
                             const std::optional<MotionError>&) {});
}

void ReplayProbe::rebuildRing(const Location& center) {
    for (const auto& r : regions_.monitoredRegions()) {
        // rfind at position 0 is a prefix test. Every earlier "probe-" region is dropped, and
        // regions with other identifiers stay monitored.
        if (r.identifier().rfind("probe-", 0) == 0) {
            regions_.stopMonitoring(r);
        }
    }
    ++ringNumber_;
    const double radius = 150.0;
    regions_.startMonitoring(CircularRegion(center.coordinate(), radius, "probe-home"));
    // Eight border circles sit at bearings 0, 45, ..., 315. Their centres are 2.14 × 150 = 321 m
    // out and their radius is 1.14 × 150 = 171 m, so each spans 150 to 492 m from the fix and
    // touches the home circle's edge.
    for (int b = 0; b < 8; ++b) {
        double rad = b * 45.0 * 3.14159265358979323846 / 180.0;
        Coordinate2D c = geo::offset(center.coordinate(), std::sin(rad) * 2.14 * radius,
                                     std::cos(rad) * 2.14 * radius);
        regions_.startMonitoring(
            CircularRegion(c, 1.14 * radius, "probe-border-" + std::to_string(b)));
    }
}

void ReplayProbe::didUpdateLocations(LocationManager& m, const std::vector<Location>& fixes) {
    const Location& fix = fixes.back();
    if (&m == &slc_) {
        // A negative accuracy marks a fix as invalid. Accepting up to 68 m lets fixes just over
        // the 67 m desired accuracy through. A significant-change fix leaves any open listener
        // running.
        if (fix.horizontalAccuracy() >= 0 && fix.horizontalAccuracy() <= 68.0) {
            take(fix);
        }
        return;
    }
    // A listener fix that is too coarse is ignored, and the listener stays open until a good fix
    // arrives or the 11 s timer fires.
    if (fix.horizontalAccuracy() >= 0 && fix.horizontalAccuracy() <= 68.0) {
        closeListener();
        take(fix);
    }
}

// Any enter or exit, of any region, reopens or extends the listener.
void ReplayProbe::didEnterRegion(LocationManager&, const CircularRegion&) {
    openListener();
}
void ReplayProbe::didExitRegion(LocationManager&, const CircularRegion&) {
    openListener();
}

// ---------------------------------------------------------------------------------------------
std::string replayWithProbe(const Track& track, std::uint64_t seed,
                            const std::optional<DeviceSimulator::FixAsk>& watch) {
    auto& sim = DeviceSimulator::shared();
    sim.reset();
    Clock::useVirtual(defaultStartTime());
    SimulatorSettings settings;
    settings.seed = seed;
    settings.authorization = AuthorizationStatus::AuthorizedAlways;
    settings.motionAuthorization = MotionAuthorizationStatus::Authorized;
    sim.configure(settings);
    sim.loadTrack(track);
    if (watch) {
        sim.watchFixReadiness(*watch);
    }
    auto probe = std::make_unique<ReplayProbe>();
    // After the kill, the next event relaunches the app. The handler replaces the probe held in
    // the local unique_ptr, so the old probe is destroyed and a new one starts.
    sim.setLaunchHandler([&probe](const LaunchOptions&) {
        probe = std::make_unique<ReplayProbe>();
        probe->start();
    });
    // The kill is posted a third of the track's length after the virtual start: at 20 minutes for
    // a one-hour track.
    Duration length = sim.track().endTime() - sim.track().startTime();
    MainLoop::main().postAfter(
        std::chrono::minutes(1),
        [] { Application::shared().transitionTo(ApplicationState::Background); },
        TaskDomain::System);
    MainLoop::main().postAfter(
        length / 3, [&sim] { sim.kill(); }, TaskDomain::System);
    sim.start();
    probe->start();
    MainLoop::main().runUntil(sim.endTime());
    std::string log = sim.eventLogText();
    // The handler captures the local probe by reference, so it is cleared before the probe is
    // reset and the function returns. The log is taken before that teardown.
    sim.setLaunchHandler(nullptr);
    probe.reset();
    return log;
}

}  // namespace quorvel::test
