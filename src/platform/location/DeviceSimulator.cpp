/*
 * Simulates a device's location and motion services against a replayed track. A repeating
 * one-second tick on the main loop charges elapsed time to statistics, advances correlated
 * position noise, runs one shared positioning engine for standard updates, and checks for
 * auto-pause, significant changes, region crossings and motion activity changes. Callbacks to
 * managers are posted as tasks and look the manager up by id when they run, so a killed process or
 * an unregistered manager simply receives nothing. Counters are kept per manager label and per app
 * state and round-trip through SimulatorStats JSON. Settings and loadTrack come before start;
 * reset tears everything down and bumps generation_ so that pending prompt and query tasks lapse.
 */
#include "platform/location/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/Geo.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"

namespace quorvel::platform {
namespace {

// Signed: the result is negative when b is earlier than a, and account and stepNoise treat any gap
// of zero or less as nothing to do.
double secondsBetween(TimePoint a, TimePoint b) {
    return std::chrono::duration_cast<Seconds>(b - a).count();
}

// Rounds to two decimals; for example 4.567 becomes 456.7, rounds to 457, and comes back as 4.57.
double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

// Gives the log name of a fix class passed as its integer value: index 0 is "gps", 1 is "wifi" and
// 2 is "cell".
const char* fixClassName(int c) {
    static const char* names[] = {"gps", "wifi", "cell"};
    return names[c];
}

// Shorthand for the shared Application that all app-state queries and transitions below go
// through.
Application& app() {
    return Application::shared();
}

}  // namespace

// These names also serve as the JSON keys of every per-state object and of secondsByState, so
// renaming one changes the saved format, and states saved under the old name will no longer load.
const char* toString(AppBucket b) {
    switch (b) {
        case AppBucket::Active:
            return "active";
        case AppBucket::Inactive:
            return "inactive";
        case AppBucket::Background:
            return "background";
        case AppBucket::NotRunning:
            return "notRunning";
    }
    // Reached only for a value outside the four enumerators, which then reads as "active".
    return "active";
}

// ---------------------------------------------------------------------------------------------
// Counters. The tables name every whole-number counter once, for adding, writing and reading.

namespace {

using nlohmann::json;

// Pairs a JSON key with a pointer to a counter member, so add, toJson and locationCountersFrom all
// walk this one list; a counter added to the table is summed, written and read without further
// code.
struct LocationCount {
    const char* name;
    std::uint64_t LocationCounters::*member;
};
// Every whole-number LocationCounters field appears here once; the two kinds of seconds are
// handled by hand because they are not plain counts.
const LocationCount kLocationCounts[] = {
    {"standardStartCalls", &LocationCounters::standardStartCalls},
    {"standardActivations", &LocationCounters::standardActivations},
    {"standardStops", &LocationCounters::standardStops},
    {"deliveries", &LocationCounters::deliveries},
    {"fixesDelivered", &LocationCounters::fixesDelivered},
    {"pauses", &LocationCounters::pauses},
    {"slcStarts", &LocationCounters::slcStarts},
    {"slcStops", &LocationCounters::slcStops},
    {"slcDeliveries", &LocationCounters::slcDeliveries},
    {"regionRegistrations", &LocationCounters::regionRegistrations},
    {"regionRemovals", &LocationCounters::regionRemovals},
    {"regionFailures", &LocationCounters::regionFailures},
    {"regionEnterEvents", &LocationCounters::regionEnterEvents},
    {"regionExitEvents", &LocationCounters::regionExitEvents},
    {"authorizationCallbacks", &LocationCounters::authorizationCallbacks},
    {"errors", &LocationCounters::errors},
};

// The same key and member pairing as LocationCount, for the motion counters.
struct MotionCount {
    const char* name;
    std::uint64_t MotionCounters::*member;
};
// All five MotionCounters fields; MotionCounters has nothing besides these, so add and toJson need
// no extra code.
const MotionCount kMotionCounts[] = {
    {"starts", &MotionCounters::starts},
    {"stops", &MotionCounters::stops},
    {"updates", &MotionCounters::updates},
    {"queries", &MotionCounters::queries},
    {"queryAnswers", &MotionCounters::queryAnswers},
};

// Key and member pairing for the whole-number app counters.
struct AppCount {
    const char* name;
    std::uint64_t AppCounters::*member;
};
// The wakes map and the per-state seconds are handled separately in AppCounters::toJson and
// appCountersFrom.
const AppCount kAppCounts[] = {
    {"relaunches", &AppCounters::relaunches},
    {"regionEvents", &AppCounters::regionEvents},
    {"significantChanges", &AppCounters::significantChanges},
    {"launches", &AppCounters::launches},
    {"kills", &AppCounters::kills},
    {"locationPrompts", &AppCounters::locationPrompts},
    {"motionPrompts", &AppCounters::motionPrompts},
};

// Pairs a key with a double member of AppCounters, so the seconds go through secondsFrom rather
// than counterFrom.
struct AppSeconds {
    const char* name;
    double AppCounters::*member;
};
// Background time split three ways; account adds to these only while the bucket is Background.
const AppSeconds kAppSeconds[] = {
    {"backgroundAwakeSeconds", &AppCounters::backgroundAwakeSeconds},
    {"suspendedSeconds", &AppCounters::suspendedSeconds},
    {"backgroundTaskSeconds", &AppCounters::backgroundTaskSeconds},
};

// Readers of the forms toJson writes; each throws a json exception on a malformed value.

// A counter of a saved state: a whole number of 0 or more (a real would not convert safely).
std::uint64_t counterFrom(const json& j) {
    // An unsigned JSON number is taken as it is.
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    // A signed but non-negative integer is also accepted, e.g. 7 stored as a signed value; -3
    // falls through to the throw.
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    // Reals such as 2.5, strings, null and negatives end here, and fromJson turns the message into
    // its error text.
    throw std::invalid_argument("expected a count, found " + j.dump());
}

// Seconds of a saved state: a finite number from 0 to 1e12.
double secondsFrom(const json& j) {
    // Integers pass too, since is_number covers them; NaN, infinities, negatives and anything
    // above 1e12 are refused.
    if (j.is_number() && std::isfinite(j.get<double>()) && j.get<double>() >= 0 &&
        j.get<double>() <= 1e12) {
        return j.get<double>();
    }
    throw std::invalid_argument("expected seconds, found " + j.dump());
}

// Each table key must be present: j.at throws on a missing one, which fromJson catches like any
// other error.
LocationCounters locationCountersFrom(const json& j) {
    LocationCounters c;
    for (const auto& f : kLocationCounts) {
        c.*f.member = counterFrom(j.at(f.name));
    }
    // The standardSeconds keys are accuracy class names taken as written; any key is accepted as
    // long as its value is valid seconds.
    for (const auto& [k, v] : j.at("standardSeconds").items()) {
        c.standardSeconds[k] = secondsFrom(v);
    }
    c.gpsSeconds = secondsFrom(j.at("gpsSeconds"));
    return c;
}

MotionCounters motionCountersFrom(const json& j) {
    MotionCounters c;
    for (const auto& f : kMotionCounts) {
        c.*f.member = counterFrom(j.at(f.name));
    }
    return c;
}

// All app counter keys, all seconds keys, wakes and secondsByState are required; wake causes are
// free-form keys.
AppCounters appCountersFrom(const json& j) {
    AppCounters c;
    for (const auto& f : kAppCounts) {
        c.*f.member = counterFrom(j.at(f.name));
    }
    for (const auto& f : kAppSeconds) {
        c.*f.member = secondsFrom(j.at(f.name));
    }
    for (const auto& [k, v] : j.at("wakes").items()) {
        c.wakes[k] = counterFrom(v);
    }
    // Reads the four buckets by name in enum order 0 to 3, the same index that account and
    // counters use into the seconds array.
    for (int b = 0; b < 4; ++b) {
        c.seconds[static_cast<std::size_t>(b)] =
            secondsFrom(j.at("secondsByState").at(toString(static_cast<AppBucket>(b))));
    }
    return c;
}

/// label -> app state -> counters, as SimulatorStats::toJson writes them.
template <typename Counters, typename Read>
std::map<std::string, std::array<Counters, 4>> byLabelFrom(const json& j, Read read) {
    // Each label must map to an object with all four state names; a missing state throws rather
    // than leaving a default slot.
    std::map<std::string, std::array<Counters, 4>> out;
    for (const auto& [label, byState] : j.items()) {
        // operator[] creates a default array for the label, which the loop below then fills in
        // full.
        auto& slot = out[label];
        for (int b = 0; b < 4; ++b) {
            slot[static_cast<std::size_t>(b)] =
                read(byState.at(toString(static_cast<AppBucket>(b))));
        }
    }
    return out;
}

// The inverse of byLabelFrom: label, then state name, then that slot's toJson, written for all
// four states even when they are empty.
template <typename Counters>
json byLabelJson(const std::map<std::string, std::array<Counters, 4>>& byLabel) {
    json out = json::object();
    for (const auto& [label, byState] : byLabel) {
        for (int b = 0; b < 4; ++b) {
            // out[label] creates the label's object on first use, so an empty map yields an empty
            // object.
            out[label][toString(static_cast<AppBucket>(b))] =
                byState[static_cast<std::size_t>(b)].toJson();
        }
    }
    return out;
}

}  // namespace

// Sums every table counter and merges standardSeconds key by key; a class present only in o is
// created at zero and then added to.
void LocationCounters::add(const LocationCounters& o) {
    for (const auto& f : kLocationCounts) {
        this->*f.member += o.*f.member;
    }
    for (const auto& [k, v] : o.standardSeconds) {
        standardSeconds[k] += v;
    }
    gpsSeconds += o.gpsSeconds;
}

// Writes the table counters at top level beside standardSeconds and gpsSeconds, the layout
// locationCountersFrom reads.
nlohmann::json LocationCounters::toJson() const {
    nlohmann::json seconds = nlohmann::json::object();
    for (const auto& [k, v] : standardSeconds) {
        seconds[k] = v;
    }
    // The object is built from the two seconds entries first, and the loop then adds one key per
    // counter.
    nlohmann::json j{{"standardSeconds", seconds}, {"gpsSeconds", gpsSeconds}};
    for (const auto& f : kLocationCounts) {
        j[f.name] = this->*f.member;
    }
    return j;
}

void MotionCounters::add(const MotionCounters& o) {
    for (const auto& f : kMotionCounts) {
        this->*f.member += o.*f.member;
    }
}

// Starts from an explicit empty object so that the result is an object even before any key is
// written.
nlohmann::json MotionCounters::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& f : kMotionCounts) {
        j[f.name] = this->*f.member;
    }
    return j;
}

// Writes secondsByState under the bucket names, wakes by cause, then the counters and seconds from
// the two tables, the layout appCountersFrom expects.
nlohmann::json AppCounters::toJson() const {
    nlohmann::json byState = nlohmann::json::object();
    for (int b = 0; b < 4; ++b) {
        byState[toString(static_cast<AppBucket>(b))] = seconds[static_cast<std::size_t>(b)];
    }
    nlohmann::json wakesJson = nlohmann::json::object();
    for (const auto& [k, v] : wakes) {
        wakesJson[k] = v;
    }
    nlohmann::json j{{"wakes", wakesJson}, {"secondsByState", byState}};
    for (const auto& f : kAppCounts) {
        j[f.name] = this->*f.member;
    }
    for (const auto& f : kAppSeconds) {
        j[f.name] = this->*f.member;
    }
    return j;
}

// Sums the four state slots of one label; an unknown label gives all-zero counters.
LocationCounters SimulatorStats::locationTotal(const std::string& label) const {
    LocationCounters total;
    auto it = location.find(label);
    if (it != location.end()) {
        for (const auto& c : it->second) {
            total.add(c);
        }
    }
    return total;
}

// Same as locationTotal(label), for motion counters.
MotionCounters SimulatorStats::motionTotal(const std::string& label) const {
    MotionCounters total;
    auto it = motion.find(label);
    if (it != motion.end()) {
        for (const auto& c : it->second) {
            total.add(c);
        }
    }
    return total;
}

// Sums every state slot of every label into one set of counters.
LocationCounters SimulatorStats::locationTotal() const {
    LocationCounters total;
    for (const auto& [label, byState] : location) {
        for (const auto& c : byState) {
            total.add(c);
        }
    }
    return total;
}

// The top level has three keys, location, motion and app, which fromJson requires in the same
// shape.
nlohmann::json SimulatorStats::toJson() const {
    return nlohmann::json{{"location", byLabelJson(location)},
                          {"motion", byLabelJson(motion)},
                          {"app", app.toJson()}};
}

// All or nothing: any missing key, wrong type or out-of-range value gives nullopt, with
// "statistics: " and the exception text stored in *error when error is given.
std::optional<SimulatorStats> SimulatorStats::fromJson(const nlohmann::json& j,
                                                       std::string* error) {
    try {
        SimulatorStats stats;
        // The reader functions are passed as the Read argument; each throws on bad input and
        // leaves the catch below to report it.
        stats.location = byLabelFrom<LocationCounters>(j.at("location"), locationCountersFrom);
        stats.motion = byLabelFrom<MotionCounters>(j.at("motion"), motionCountersFrom);
        stats.app = appCountersFrom(j.at("app"));
        return stats;
    } catch (const std::exception& e) {
        if (error != nullptr) {
            *error = std::string("statistics: ") + e.what();
        }
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up.

DeviceSimulator::DeviceSimulator() = default;

// Allocated once on first use and never deleted, so its destructor never runs and the timers and
// tasks that capture this keep a live object.
DeviceSimulator& DeviceSimulator::shared() {
    static DeviceSimulator* sim = new DeviceSimulator;
    return *sim;
}

// A first-order autoregressive step whose long-run spread stays at sigma. With dt 1 and tau 10, a
// is about 0.905 and the fresh draw is scaled by sqrt(1 - 0.819), about 0.425 sigma. When tau is
// zero or less, a is 0 and each step is an independent draw; the max keeps rounding from taking
// the square root of a negative.
void DeviceSimulator::Ar1::step(double dt, double sigma, double tau, Rng& rng) {
    double a = tau > 0 ? std::exp(-dt / tau) : 0.0;
    value = a * value + sigma * std::sqrt(std::max(0.0, 1.0 - a * a)) * rng.normal();
}

// Shifts the track so it starts at startAt, or now if none is given. The log shows the given
// track's name and point count with the shifted start and end times. stays_ keeps each stay's
// (from, to) pair for environmentAt, whose upper_bound expects them in ascending order of from.
void DeviceSimulator::loadTrack(const Track& track, std::optional<TimePoint> startAt) {
    track_ = track.shiftedTo(startAt.value_or(Clock::now()));
    stays_.clear();
    for (const auto& stay : track_.stays()) {
        stays_.emplace_back(stay.from, stay.to);
    }
    logEvent("track " + track.name() + ": " + std::to_string(track.points().size()) + " points, " +
             formatIsoMillis(track_.startTime()) + " to " + formatIsoMillis(track_.endTime()));
}

// Ranges are half-open [from, to); environmentAt scans from the back, so a range added later
// overrides any earlier one it overlaps.
void DeviceSimulator::addEnvironmentRange(TimePoint from, TimePoint to, Environment env) {
    environmentRanges_.push_back({{from, to}, env});
}

// start, launch and relaunch each call this so that the Application can ask whether running
// background updates keep it awake.
void DeviceSimulator::registerAwakeReason() {
    app().addAwakeReason([this] { return backgroundUpdatesKeepAwake(); });
}

// Runs once until reset clears started_. Without until, the end is the track's end but never
// before now, and an empty track ends at now, so the first tick stops the timer. Each random
// stream is reseeded from the same seed with its own index, so draws in one stream do not shift
// another. Noise is initialised in a fixed order from noiseRng_; changing that order changes every
// replay for a given seed.
void DeviceSimulator::start(std::optional<TimePoint> until) {
    if (started_) {
        return;
    }
    TimePoint now = Clock::now();
    started_ = true;
    startTime_ = now;
    endTime_ = until.value_or(track_.empty() ? now : std::max(now, track_.endTime()));
    noiseRng_.reseed(deriveSeed(settings_.seed, 1));
    fixRng_.reseed(deriveSeed(settings_.seed, 2));
    eventRng_.reseed(deriveSeed(settings_.seed, 3));
    timeline_.build(track_, settings_.motion, deriveSeed(settings_.seed, 4));
    gpsE_.init(settings_.gpsNoiseSigma, noiseRng_);
    gpsN_.init(settings_.gpsNoiseSigma, noiseRng_);
    gpsAcc_.init(settings_.gpsAccuracySigma, noiseRng_);
    wifiE_.init(settings_.wifiNoiseSigma, noiseRng_);
    wifiN_.init(settings_.wifiNoiseSigma, noiseRng_);
    cellE_.init(settings_.cellNoiseSigma, noiseRng_);
    cellN_.init(settings_.cellNoiseSigma, noiseRng_);
    cellAcc_.init(settings_.cellAccuracySigma, noiseRng_);
    noiseTime_ = now;
    // Starting accounting at now keeps time before start out of the statistics.
    accountedUntil_ = now;
    if (settings_.suspensionModel) {
        app().setSuspensionModelEnabled(true);
    }
    registerAwakeReason();
    logEvent("simulator started (seed " + std::to_string(settings_.seed) + ", until " +
             formatIsoMillis(endTime_) + ")");
    // Takes a snapshot before the first tick, so account has a bucket and running list to charge.
    snapshot();
    // One tick right away, then one every second on a repeating timer; both run in the System
    // domain, which kill leaves alone.
    MainLoop::main().post([this] { tick(); }, TaskDomain::System);
    tickTimer_ = MainLoop::main().scheduleTimer(
        std::chrono::seconds(1), true, [this](Timer&) { tick(); }, TaskDomain::System);
}

// Drops everything owned by the app process: manager records, engine state, queued region events
// and prompt flags. regions_, slcAppWide_, the significant-change reference and systemLocation_
// are kept, so monitoring outlives a kill and can relaunch the app through wakeForEvent.
void DeviceSimulator::forgetProcess() {
    managers_.clear();
    motionManagers_.clear();
    engineOn_ = false;
    engineGps_ = false;
    pendingRegionEvents_.clear();
    pendingFlushScheduled_ = false;
    locationPromptShowing_ = false;
    motionPromptShowing_ = false;
    appMadeInactiveByPrompt_ = false;
}

// Invalidating and resetting the timer also lets tick tell that the end of the replay has already
// been handled.
void DeviceSimulator::stopTicking() {
    if (tickTimer_) {
        tickTimer_->invalidate();
        tickTimer_.reset();
    }
}

// Returns to the state before start but keeps settings_. Bumping generation_ makes queued prompt
// and query tasks do nothing, and discardAll drops other queued tasks. nextId_, regionVersion_ and
// nextRegionDelivery_ carry on counting, so ids from before the reset are never reused.
void DeviceSimulator::reset() {
    stopTicking();
    forgetProcess();
    started_ = false;
    lastTick_.reset();
    regions_.clear();
    regionDeliveries_.clear();
    slcAppWide_ = false;
    slcRefSet_ = false;
    systemLocation_.reset();
    environmentRanges_.clear();
    track_ = Track{};
    stays_.clear();
    timeline_.clear();
    stats_ = SimulatorStats{};
    snapshot_ = Snapshot{};
    log_.clear();
    processRunning_ = true;
    ++generation_;
    labelCounter_ = 0;
    motionLabelCounter_ = 0;
    MainLoop::main().discardAll();
    app().resetProcessState();
}

// ---------------------------------------------------------------------------------------------
// The world.

TrueState DeviceSimulator::trueStateAt(TimePoint t) const {
    // Replay position at t; every check in a tick reads the same state, taken once in tick.
    return track_.stateAt(t);
}

// Checks its sources in order and the first that answers wins: an explicit range, the newest
// first; an environment recorded on the track; stay-based indoor detection; thresholds on the
// recorded accuracy; and finally defaultEnvironment.
Environment DeviceSimulator::environmentAt(TimePoint t) const {
    for (auto it = environmentRanges_.rbegin(); it != environmentRanges_.rend(); ++it) {
        if (it->first.first <= t && t < it->first.second) {
            return it->second;
        }
    }
    TrueState st = track_.stateAt(t);
    if (st.environment) {
        return *st.environment;
    }
    if (st.recordedAccuracy && *st.recordedAccuracy >= 0 &&
        !settings_.environmentFromRecordedAccuracy && settings_.indoorsAtStays) {
        // A recorded accuracy tells what the recording device used, not what a request for a
        // better one would get: Wi-Fi and cell everywhere, GPS except indoors during a stay.
        auto stay = std::upper_bound(
            stays_.begin(), stays_.end(), t,
            [](TimePoint v, const std::pair<TimePoint, TimePoint>& r) { return v < r.first; });
        // upper_bound finds the first stay starting after t, so its predecessor is the last one
        // starting at or before t. t is indoors when it is no later than that stay's end, which
        // counts as inside.
        bool indoors = stay != stays_.begin() && t <= std::prev(stay)->second;
        return Environment{!indoors, true, true};
    }
    // Thresholds on the recorded accuracy: 15 m gives GPS, Wi-Fi and cell; 60 m gives Wi-Fi and
    // cell; 300 m gives cell only. A negative accuracy means unknown and skips this branch.
    if (settings_.environmentFromRecordedAccuracy && st.recordedAccuracy &&
        *st.recordedAccuracy >= 0) {
        double acc = *st.recordedAccuracy;
        if (acc <= 20.0) {
            return Environment{true, true, true};
        }
        if (acc <= 100.0) {
            return Environment{false, true, true};
        }
        return Environment{false, false, true};
    }
    return settings_.defaultEnvironment;
}

// A gap of zero or less draws nothing, so the noise is unchanged when two ticks share a timestamp.
// The step order here is fixed, like the order of init in start.
void DeviceSimulator::stepNoise(double dt) {
    if (dt <= 0) {
        return;
    }
    const auto& s = settings_;
    gpsE_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsN_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsAcc_.step(dt, s.gpsAccuracySigma, s.gpsAccuracyTau, noiseRng_);
    wifiE_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    wifiN_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    cellE_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellN_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellAcc_.step(dt, s.cellAccuracySigma, s.cellAccuracyTau, noiseRng_);
}

// account runs first, with the previous tick's snapshot, so the elapsed time is charged to the
// state and managers that held during it. World checks need a track, but motion runs without one.
// The new snapshot is taken last so that the next call to account uses it.
void DeviceSimulator::tick() {
    TimePoint t = Clock::now();
    lastTick_ = t;
    account(t);
    stepNoise(secondsBetween(noiseTime_, t));
    noiseTime_ = t;
    if (!track_.empty()) {
        TrueState st = trueStateAt(t);
        checkAutoPause(t, st);
        runEngine(t, st);
        checkSignificantChange(t, st);
        checkRegions(t, st);
    }
    checkMotion();
    snapshot();
    // When the end of the replay is reached, only the tick timer stops; queued region deliveries
    // and callbacks still run.
    if (t >= endTime_ && tickTimer_) {
        stopTicking();
        logEvent("simulator end of replay");
    }
}

// A killed process counts as NotRunning, whatever state the Application reports.
AppBucket DeviceSimulator::currentBucket() const {
    if (!processRunning_) {
        return AppBucket::NotRunning;
    }
    switch (app().state()) {
        case ApplicationState::Active:
            return AppBucket::Active;
        case ApplicationState::Inactive:
            return AppBucket::Inactive;
        case ApplicationState::Background:
            return AppBucket::Background;
    }
    return AppBucket::Active;
}

// Records what account charges until the next snapshot: bucket, suspension, an open background
// task, and each effective manager with its accuracy class. Every running entry gets the same GPS
// flag, because there is one shared engine and engineGps_ was set by this tick's runEngine.
void DeviceSimulator::snapshot() {
    snapshot_.bucket = currentBucket();
    snapshot_.suspended = processRunning_ && app().isSuspended();
    snapshot_.backgroundTask = processRunning_ && app().state() == ApplicationState::Background &&
                               app().openBackgroundTaskCount() > 0;
    snapshot_.running.clear();
    for (const auto& [id, r] : managers_) {
        if (effective(r)) {
            snapshot_.running.push_back(Snapshot::Running{
                r.owner->label_, accuracyClassName(accuracyClassOf(r.owner->desiredAccuracy_)),
                engineGps_});
        }
    }
}

// Splits elapsed time by bucket. For example, a one-second gap while in the background, awake,
// with one running manager adds 1 to seconds[Background], backgroundAwakeSeconds and that
// manager's standardSeconds for its class, plus gpsSeconds if the engine used GPS.
void DeviceSimulator::account(TimePoint now) {
    if (!started_) {
        return;
    }
    double dt = secondsBetween(accountedUntil_, now);
    if (dt <= 0) {
        return;
    }
    accountedUntil_ = now;
    auto b = static_cast<std::size_t>(snapshot_.bucket);
    stats_.app.seconds[b] += dt;
    if (snapshot_.bucket == AppBucket::Background) {
        (snapshot_.suspended ? stats_.app.suspendedSeconds : stats_.app.backgroundAwakeSeconds) +=
            dt;
        if (snapshot_.backgroundTask) {
            stats_.app.backgroundTaskSeconds += dt;
        }
    }
    for (const auto& r : snapshot_.running) {
        auto& c = stats_.location[r.label][b];
        c.standardSeconds[r.accuracyClass] += dt;
        if (r.gps) {
            c.gpsSeconds += dt;
        }
    }
}

// Brings accounting up to now before returning, which is why this is not const and why repeated
// calls grow the totals.
const SimulatorStats& DeviceSimulator::stats() {
    account(Clock::now());
    return stats_;
}

std::string DeviceSimulator::eventLogText() const {
    std::string text;
    for (const auto& line : log_) {
        text += line;
        text += '\n';
    }
    return text;
}

// With keepEventLog off, nothing is stored and eventLogText returns an empty string.
void DeviceSimulator::logEvent(const std::string& text) {
    if (settings_.keepEventLog) {
        log_.push_back(formatIsoMillis(Clock::now()) + " " + text);
    }
}

// Attributes to the app state at the moment of the call, so a counter bumped while backgrounded
// goes to the Background slot.
LocationCounters& DeviceSimulator::counters(const std::string& label) {
    return stats_.location[label][static_cast<std::size_t>(currentBucket())];
}

MotionCounters& DeviceSimulator::motionCounters(const std::string& label) {
    return stats_.motion[label][static_cast<std::size_t>(currentBucket())];
}

// ---------------------------------------------------------------------------------------------
// Standard updates.

bool DeviceSimulator::authorizedForUpdates() const {
    // Only the two authorised statuses allow updates; NotDetermined, Denied and Restricted all
    // give false.
    return settings_.authorization == AuthorizationStatus::AuthorizedAlways ||
           settings_.authorization == AuthorizationStatus::AuthorizedWhenInUse;
}

// Decides whether system events such as significant changes and region crossings may reach the
// app. Always is allowed even when killed; WhenInUse needs a running process that is not in the
// background; location services off blocks everything.
bool DeviceSimulator::eventsAllowed() const {
    if (!settings_.locationServicesEnabled) {
        return false;
    }
    if (settings_.authorization == AuthorizationStatus::AuthorizedAlways) {
        return true;
    }
    return settings_.authorization == AuthorizationStatus::AuthorizedWhenInUse && processRunning_ &&
           app().state() != ApplicationState::Background;
}

// True when any unpaused, updating manager that allows background updates would keep the app
// awake, given authorisation and the declared background mode.
bool DeviceSimulator::backgroundUpdatesKeepAwake() const {
    if (!processRunning_ || !settings_.locationServicesEnabled || !authorizedForUpdates() ||
        !settings_.backgroundLocationModeDeclared) {
        return false;
    }
    for (const auto& [id, r] : managers_) {
        if (r.updating && !r.paused && r.owner->allowsBackground_) {
            return true;
        }
    }
    return false;
}

// While the app is not suspended, any updating, unpaused manager with authorisation counts; once
// suspended, only one that allows background updates with the mode declared keeps running.
bool DeviceSimulator::effective(const ManagerRecord& r) const {
    if (!r.updating || r.paused || !processRunning_ || !settings_.locationServicesEnabled ||
        !authorizedForUpdates()) {
        return false;
    }
    if (!app().isSuspended()) {
        return true;
    }
    return r.owner->allowsBackground_ && settings_.backgroundLocationModeDeclared;
}

// A source is ready once the engine has been on for its time to fix and the environment offers it.
// The finest desired accuracy picks the preference. For instance, with wifiAccuracy 65, a finest
// of 10 tries GPS, then Wi-Fi, then cell; 100 tries Wi-Fi first; a kilometre or more tries cell
// first. The result falls back to the next ready source, or nothing.
std::optional<DeviceSimulator::FixClass> DeviceSimulator::engineClass(TimePoint t,
                                                                      const Environment& env,
                                                                      double finest) const {
    double age = secondsBetween(engineStart_, t);
    bool gps = env.gps && age >= settings_.gpsTimeToFix;
    bool wifi = env.wifi && age >= settings_.wifiTimeToFix;
    bool cell = env.cell && age >= settings_.cellTimeToFix;
    std::array<std::pair<bool, FixClass>, 3> order;
    if (finest < settings_.wifiAccuracy) {
        order = {{{gps, FixClass::Gps}, {wifi, FixClass::Wifi}, {cell, FixClass::Cell}}};
    } else if (finest < kLocationAccuracyKilometer) {
        order = {{{wifi, FixClass::Wifi}, {gps, FixClass::Gps}, {cell, FixClass::Cell}}};
    } else {
        order = {{{cell, FixClass::Cell}, {wifi, FixClass::Wifi}, {gps, FixClass::Gps}}};
    }
    for (const auto& [ready, c] : order) {
        if (ready) {
            return c;
        }
    }
    return std::nullopt;
}

// Coarse fixes for significant changes and region events never use GPS: Wi-Fi if present, else
// cell.
std::optional<DeviceSimulator::FixClass> DeviceSimulator::coarseClass(
    const Environment& env) const {
    if (env.wifi) {
        return FixClass::Wifi;
    }
    if (env.cell) {
        return FixClass::Cell;
    }
    return std::nullopt;
}

// Each source is offset from the true position by its own noise pair. GPS accuracy is the mean
// plus noise, clamped to its range. Vertical accuracy is 1.5 times that, or -1 when altitude is
// unknown. Course is given only at 0.5 m/s or more with a known course and wraps into 0 to 360:
// 359 plus 3 gives 2, and 1 minus 2 gives 359. Wi-Fi has a fixed accuracy, cell accuracy is
// rounded to a whole metre, and both report -1 for vertical accuracy, course and speed.
Location DeviceSimulator::makeFix(FixClass c, TimePoint t, const TrueState& st) {
    const auto& s = settings_;
    switch (c) {
        case FixClass::Gps: {
            Coordinate2D coord = geo::offset(st.coordinate, gpsE_.value, gpsN_.value);
            double hacc = round2(
                std::clamp(s.gpsAccuracyMean + gpsAcc_.value, s.gpsAccuracyMin, s.gpsAccuracyMax));
            double vacc = st.altitude ? round2(hacc * 1.5) : -1.0;
            double speed = round2(std::max(0.0, st.speed + 0.2 * fixRng_.normal()));
            double courseNoise = 2.0 * fixRng_.normal();
            double course = -1.0;
            if (st.speed >= 0.5 && st.course >= 0) {
                course = round2(std::fmod(st.course + courseNoise + 360.0, 360.0));
            }
            return Location(coord, st.altitude.value_or(0.0), hacc, vacc, course, speed, t);
        }
        case FixClass::Wifi:
            return Location(geo::offset(st.coordinate, wifiE_.value, wifiN_.value), 0.0,
                            s.wifiAccuracy, -1.0, -1.0, -1.0, t);
        case FixClass::Cell: {
            double hacc = std::round(std::clamp(s.cellAccuracyMean + cellAcc_.value,
                                                s.cellAccuracyMin, s.cellAccuracyMax));
            return Location(geo::offset(st.coordinate, cellE_.value, cellN_.value), 0.0, hacc, -1.0,
                            -1.0, -1.0, t);
        }
    }
    // Reached only for a value outside the three FixClass enumerators.
    return Location();
}

// Resets the per-activation state and anchors auto-pause at the current true position. A cached
// system fix, when enabled, is posted at once and becomes lastDelivered, so the distance filter
// measures from it. awaitingFirst stays true, so the engine's first fix is still delivered.
void DeviceSimulator::activate(ManagerRecord& r) {
    counters(r.owner->label_).standardActivations++;
    TimePoint now = Clock::now();
    r.awaitingFirst = true;
    r.lastDelivered.reset();
    r.gotFix = false;
    r.unknownReported = false;
    r.activatedAt = now;
    r.pauseAnchor = trueStateAt(now).coordinate;
    r.pauseAnchorTime = now;
    if (settings_.deliverCachedFixOnStart && systemLocation_ && authorizedForUpdates() &&
        settings_.locationServicesEnabled) {
        r.lastDelivered = systemLocation_;
        postFixes(r.id, {*systemLocation_}, false);
    }
}

// One engine serves every effective manager and aims for the finest desired accuracy among them; a
// NaN desire counts as best. With no effective manager the engine turns off, so the next one
// restarts the time-to-fix clocks. Without a usable source, each manager with no fix yet gets
// LocationUnknown once, after locationUnknownAfter seconds since its activation.
void DeviceSimulator::runEngine(TimePoint t, const TrueState& st) {
    engineGps_ = false;
    std::vector<ManagerRecord*> running;
    double finest = std::numeric_limits<double>::infinity();
    for (auto& [id, r] : managers_) {
        if (effective(r)) {
            running.push_back(&r);
            double desired = r.owner->desiredAccuracy_;
            finest = std::min(finest, std::isnan(desired) ? kLocationAccuracyBest : desired);
        }
    }
    if (running.empty()) {
        engineOn_ = false;
        return;
    }
    if (!engineOn_) {
        engineOn_ = true;
        engineStart_ = t;
    }
    auto cls = engineClass(t, environmentAt(t), finest);
    if (!cls) {
        for (auto* r : running) {
            if (!r->gotFix && !r->unknownReported &&
                secondsBetween(r->activatedAt, t) >= settings_.locationUnknownAfter) {
                r->unknownReported = true;
                postFailure(r->id, makeLocationError(LocationErrorCode::LocationUnknown));
            }
        }
        return;
    }
    Location fix = makeFix(*cls, t, st);
    // Reset at the top of each call and set only when a fix is made, so snapshot reports GPS only
    // for ticks that produced a GPS fix.
    engineGps_ = *cls == FixClass::Gps;
    // Every engine fix becomes the system location that activate, startSignificantChanges and
    // later events reuse.
    systemLocation_ = fix;
    for (auto* r : running) {
        r->gotFix = true;
        // The first fix after activation is always delivered. After that, a filter of zero,
        // negative or NaN passes every fix, since !(filter > 0) is true for each; otherwise the
        // fix must move farther than the filter from the last delivery.
        bool deliver = r->awaitingFirst || !r->lastDelivered;
        if (!deliver) {
            double filter = r->owner->distanceFilter_;
            deliver = !(filter > 0.0) ||
                      geo::exceeds(r->lastDelivered->coordinate(), fix.coordinate(), filter);
        }
        if (!deliver) {
            // A fix that moved too little is still delivered when it is markedly more accurate:
            // with a last accuracy of 100 and a ratio of 0.5, one under 50 passes. Unknown
            // accuracies, zero or negative, never qualify.
            double last = r->lastDelivered->horizontalAccuracy();
            deliver = last > 0 && fix.horizontalAccuracy() >= 0 &&
                      fix.horizontalAccuracy() < last * settings_.markedImprovementRatio;
        }
        if (deliver) {
            r->awaitingFirst = false;
            r->lastDelivered = fix;
            postFixes(r->id, {fix}, false);
        }
    }
}

// The anchor moves whenever the true position leaves autoPauseRadius around it, so the pause clock
// measures time spent within that radius. Once paused, the manager is no longer effective and is
// skipped here and by the engine until startUpdatingLocation resumes it.
void DeviceSimulator::checkAutoPause(TimePoint t, const TrueState& st) {
    for (auto& [id, r] : managers_) {
        LocationManager* m = r.owner;
        if (!m->pausesAutomatically_ || !effective(r)) {
            continue;
        }
        if (geo::approxDistance(r.pauseAnchor, st.coordinate) > settings_.autoPauseRadius) {
            r.pauseAnchor = st.coordinate;
            r.pauseAnchorTime = t;
            continue;
        }
        double limit = m->activityType_ == ActivityType::Fitness ? settings_.autoPauseAfterFitness
                                                                 : settings_.autoPauseAfterOther;
        if (secondsBetween(r.pauseAnchorTime, t) >= limit) {
            r.paused = true;
            counters(m->label_).pauses++;
            logEvent("[" + m->label_ + "] standard updates paused by the system");
            postToManager(r.id, CallKind::Pause, "didPauseLocationUpdates",
                          [](LocationManager& lm, LocationManagerDelegate& d) {
                              d.didPauseLocationUpdates(lm);
                          });
        }
    }
}

// Shared start bookkeeping. A manager without a record, because it was created or left over while
// the process was not running, gets nothing. The call is counted and logged even when refused.
// Denied or Restricted, or services off, posts a Denied failure but still returns the record, so
// the start takes effect and effective() keeps fixes from flowing.
DeviceSimulator::ManagerRecord* DeviceSimulator::startService(
    LocationManager& m, std::uint64_t LocationCounters::*counter, const char* operation) {
    auto it = managers_.find(m.id_);
    if (it == managers_.end()) {
        return nullptr;
    }
    counters(m.label_).*counter += 1;
    logEvent("[" + m.label_ + "] " + operation);
    if (!settings_.locationServicesEnabled ||
        settings_.authorization == AuthorizationStatus::Denied ||
        settings_.authorization == AuthorizationStatus::Restricted) {
        postFailure(m.id_, makeLocationError(LocationErrorCode::Denied));
    }
    return &it->second;
}

// The first start activates. A repeated start while running and unpaused does nothing beyond
// counting. A start while paused sends didResumeLocationUpdates and activates again, so the next
// fix is delivered regardless of the filter.
void DeviceSimulator::startUpdatingLocation(LocationManager& m) {
    ManagerRecord* found =
        startService(m, &LocationCounters::standardStartCalls, "startUpdatingLocation");
    if (found == nullptr) {
        return;
    }
    ManagerRecord& r = *found;
    if (!r.updating) {
        r.updating = true;
        activate(r);
    } else if (r.paused) {
        r.paused = false;
        postToManager(r.id, CallKind::Resume, "didResumeLocationUpdates",
                      [](LocationManager& lm, LocationManagerDelegate& d) {
                          d.didResumeLocationUpdates(lm);
                      });
        activate(r);
    }
}

// Stopping a manager that is not updating is not counted; clearing paused means a later start
// takes the first-start path.
void DeviceSimulator::stopUpdatingLocation(LocationManager& m) {
    auto it = managers_.find(m.id_);
    if (it == managers_.end() || !it->second.updating) {
        return;
    }
    counters(m.label_).standardStops++;
    logEvent("[" + m.label_ + "] stopUpdatingLocation");
    it->second.updating = false;
    it->second.paused = false;
}

// ---------------------------------------------------------------------------------------------
// Significant changes.

void DeviceSimulator::startSignificantChanges(LocationManager& m) {
    // On a first start, or on every start when slcRedeliverOnRestart is set, the current system
    // fix is sent after slcInitialDelay. The fix is captured now, and eventsAllowed is checked
    // only now. The task checks again that the manager still exists and is still monitoring.
    ManagerRecord* found =
        startService(m, &LocationCounters::slcStarts, "startMonitoringSignificantLocationChanges");
    if (found == nullptr) {
        return;
    }
    ManagerRecord& r = *found;
    bool wasRunning = r.significantChanges;
    r.significantChanges = true;
    slcAppWide_ = true;
    if ((!wasRunning || settings_.slcRedeliverOnRestart) && systemLocation_ && eventsAllowed()) {
        std::uint64_t id = r.id;
        Location fix = *systemLocation_;
        MainLoop::main().postAfter(
            seconds(settings_.slcInitialDelay),
            [this, id, fix] {
                auto found = managers_.find(id);
                if (found != managers_.end() && found->second.significantChanges) {
                    postFixes(id, {fix}, true);
                }
            },
            TaskDomain::System);
    }
}

// slcAppWide_ is recomputed from the remaining managers; when none is left, the reference is
// dropped so that a later start takes a fresh one.
void DeviceSimulator::stopSignificantChanges(LocationManager& m) {
    auto it = managers_.find(m.id_);
    if (it == managers_.end()) {
        return;
    }
    counters(m.label_).slcStops++;
    logEvent("[" + m.label_ + "] stopMonitoringSignificantLocationChanges");
    it->second.significantChanges = false;
    slcAppWide_ = std::any_of(managers_.begin(), managers_.end(),
                              [](const auto& e) { return e.second.significantChanges; });
    if (!slcAppWide_) {
        slcRefSet_ = false;
    }
}

// The first tick after monitoring begins only sets the reference and fires nothing. A change needs
// slcMinInterval since the last reference, and then either a move of slcMinDistance or a spurious
// draw. Ticks are one second apart, so perHour/3600 is a per-tick chance: 2 per hour gives about
// 0.00056.
void DeviceSimulator::checkSignificantChange(TimePoint t, const TrueState& st) {
    if (!slcAppWide_ || !settings_.locationServicesEnabled) {
        slcRefSet_ = false;
        return;
    }
    if (!slcRefSet_) {
        slcRefSet_ = true;
        slcRef_ = st.coordinate;
        slcRefTime_ = t;
        return;
    }
    if (secondsBetween(slcRefTime_, t) < settings_.slcMinInterval) {
        return;
    }
    bool moved = geo::distanceNear(slcRef_, st.coordinate, settings_.slcMinDistance) >=
                 settings_.slcMinDistance;
    if (moved) {
        fireSignificantChange(t, st, "moved");
    } else if (settings_.slcSpuriousPerHour > 0 &&
               eventRng_.uniform() < settings_.slcSpuriousPerHour / 3600.0) {
        fireSignificantChange(t, st, "spurious");
    }
}

// The reference moves to the current position even when nothing is delivered, so the next change
// is measured from here.
void DeviceSimulator::fireSignificantChange(TimePoint t, const TrueState& st, const char* why) {
    slcRef_ = st.coordinate;
    slcRefTime_ = t;
    auto cls = coarseClass(environmentAt(t));
    if (!cls) {
        logEvent(std::string("significant change (") + why +
                 ") without a coarse fix: none delivered");
        return;
    }
    if (!eventsAllowed()) {
        logEvent(std::string("significant change (") + why + ") not delivered: not authorised");
        return;
    }
    Location fix = makeFix(*cls, t, st);
    systemLocation_ = fix;
    logEvent(std::string("significant change (") + why + ", " +
             fixClassName(static_cast<int>(*cls)) + ") " + fix.description());
    // Counted once the fix is made, even if wakeForEvent below then refuses to deliver it.
    stats_.app.significantChanges++;
    // Managers of a relaunched process hear this fix through their start's initial delivery.
    std::vector<std::uint64_t> recipients;
    for (const auto& [id, r] : managers_) {
        if (r.significantChanges) {
            recipients.push_back(id);
        }
    }
    // While killed, managers_ is empty, so recipients is empty too; without Always, the event is
    // dropped here without a relaunch.
    if (!wakeForEvent("significantChange")) {
        return;
    }
    for (auto id : recipients) {
        postFixes(id, {fix}, true);
    }
}

// ---------------------------------------------------------------------------------------------
// Regions.

void DeviceSimulator::startMonitoring(LocationManager& m, const CircularRegion& region) {
    // Checks, in order: authorisation, a valid centre and radius, the maximum radius, and the
    // limit. Reusing an identifier replaces the existing record and does not count against
    // regionLimit; a negative limit acts as 0. Every failure arrives as a posted
    // monitoringDidFail. A new version makes any pending delivery of the replaced record fail its
    // match in deliverRegionEvent.
    auto it = managers_.find(m.id_);
    if (it == managers_.end()) {
        return;
    }
    std::uint64_t id = m.id_;
    // Captures by reference; it is called only before this function returns.
    auto failWith = [&](LocationErrorCode code, const std::string& why) {
        logEvent("[" + m.label_ + "] startMonitoring " + region.identifier() + " refused: " + why);
        LocationError error = makeLocationError(code);
        postToManager(id, CallKind::MonitoringFailure,
                      "monitoringDidFail " + region.identifier() + " (" + why + ")",
                      [region, error](LocationManager& lm, LocationManagerDelegate& d) {
                          d.monitoringDidFail(lm, region, error);
                      });
    };
    if (settings_.authorization == AuthorizationStatus::Denied ||
        settings_.authorization == AuthorizationStatus::Restricted) {
        failWith(LocationErrorCode::RegionMonitoringDenied, "not authorised");
        return;
    }
    double radius = region.radius();
    if (!std::isfinite(radius) || radius < 0 || !region.center().isValid()) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "invalid center or radius");
        return;
    }
    if (radius > settings_.maximumRegionMonitoringDistance) {
        failWith(LocationErrorCode::RegionMonitoringFailure, "radius above the maximum");
        return;
    }
    auto existing = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        return r.region.identifier() == region.identifier();
    });
    if (existing == regions_.end() &&
        regions_.size() >= static_cast<std::size_t>(std::max(0, settings_.regionLimit))) {
        failWith(LocationErrorCode::RegionMonitoringFailure,
                 "limit of " + std::to_string(settings_.regionLimit) + " regions reached");
        return;
    }
    RegionRecord record;
    record.region = region;
    record.registeredBy = id;
    record.version = regionVersion_++;
    // The starting side uses the effective radius with no hysteresis, and registering never sends
    // an initial entry event. Without a track the region starts outside.
    if (!track_.empty()) {
        double effective = std::max(radius, settings_.regionMinimumRadius);
        record.inside = geo::distanceNear(region.center(), trueStateAt(Clock::now()).coordinate,
                                          effective) <= effective;
    }
    counters(m.label_).regionRegistrations++;
    logEvent("[" + m.label_ + "] startMonitoring " + region.description() +
             (record.inside ? " inside" : " outside") +
             (existing != regions_.end() ? " (replaces)" : ""));
    if (existing != regions_.end()) {
        *existing = record;
    } else {
        regions_.push_back(record);
    }
}

// Regions are app-wide, so any manager with a record can remove one by identifier; pending
// deliveries for it are then dropped, since no record matches.
void DeviceSimulator::stopMonitoring(LocationManager& m, const CircularRegion& region) {
    if (managers_.count(m.id_) == 0) {
        return;
    }
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        return r.region.identifier() == region.identifier();
    });
    if (it == regions_.end()) {
        return;
    }
    counters(m.label_).regionRemovals++;
    logEvent("[" + m.label_ + "] stopMonitoring " + region.identifier());
    regions_.erase(it);
}

std::vector<CircularRegion> DeviceSimulator::monitoredRegions() const {
    std::vector<CircularRegion> out;
    out.reserve(regions_.size());
    for (const auto& r : regions_) {
        out.push_back(r.region);
    }
    return out;
}

// Only logs; this file keeps no visit monitoring state to change.
void DeviceSimulator::stopMonitoringVisits(LocationManager& m) {
    if (managers_.count(m.id_) != 0) {
        logEvent("[" + m.label_ + "] stopMonitoringVisits");
    }
}

// Hysteresis separates the entry and exit distances: with an effective radius of 100 and
// hysteresis of 50, exit is beyond 150 and entry within 50; with hysteresis 80, entry is within
// max(20, 50) = 50. The condition must hold for regionDwell seconds in a row, and any tick that
// breaks it restarts the wait.
void DeviceSimulator::checkRegions(TimePoint t, const TrueState& st) {
    for (auto& r : regions_) {
        double effective = std::max(r.region.radius(), settings_.regionMinimumRadius);
        bool condition = false;
        if (r.inside) {
            double exitAt = effective + settings_.regionHysteresis;
            condition = geo::distanceNear(r.region.center(), st.coordinate, exitAt) > exitAt;
        } else {
            double enterAt = std::max(effective - settings_.regionHysteresis, effective / 2.0);
            condition = geo::distanceNear(r.region.center(), st.coordinate, enterAt) <= enterAt;
        }
        if (!condition) {
            r.candidateSince.reset();
            continue;
        }
        if (!r.candidateSince) {
            r.candidateSince = t;
        }
        if (secondsBetween(*r.candidateSince, t) < settings_.regionDwell) {
            continue;
        }
        // inside flips at detection, not at delivery, so the next crossing is judged from the new
        // side while this event is still in flight.
        r.inside = !r.inside;
        r.candidateSince.reset();
        bool enter = r.inside;
        double latency =
            eventRng_.uniform(settings_.regionLatencyMin,
                              std::max(settings_.regionLatencyMin, settings_.regionLatencyMax));
        // Delivery is delayed by a latency between regionLatencyMin and max(min, max), and by at
        // least 1 ms after this region's previous delivery, so events for one region keep their
        // order.
        TimePoint at =
            std::max(t + seconds(latency), r.lastDeliveryAt + std::chrono::milliseconds(1));
        r.lastDeliveryAt = at;
        logEvent(std::string("region ") + (enter ? "entry " : "exit ") + r.region.identifier() +
                 " detected, delivery at " + formatIsoMillis(at));
        scheduleRegionDelivery(RegionDelivery{r.region.identifier(), r.version, enter, at});
    }
}

// Each delivery is stored under a sequence number, so reset, which clears regionDeliveries_, turns
// the queued task into a no-op. A delivery time already past runs with zero delay.
void DeviceSimulator::scheduleRegionDelivery(RegionDelivery delivery) {
    std::uint64_t sequence = nextRegionDelivery_++;
    TimePoint at = delivery.at;
    regionDeliveries_.emplace(sequence, std::move(delivery));
    MainLoop::main().postAfter(
        std::max(Duration::zero(), at - Clock::now()),
        [this, sequence] {
            auto it = regionDeliveries_.find(sequence);
            if (it == regionDeliveries_.end()) {
                return;
            }
            RegionDelivery d = std::move(it->second);
            regionDeliveries_.erase(it);
            deliverRegionEvent(d.identifier, d.version, d.enter);
        },
        TaskDomain::System);
}

// Drops the event unless a record with the same identifier and version still exists and events are
// allowed. The system fix is made for a moment regionFixLeadMin to regionFixLeadMax seconds before
// now. When no coarse source exists then, the previous system location stays.
void DeviceSimulator::deliverRegionEvent(const std::string& identifier, std::uint64_t version,
                                         bool enter) {
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const RegionRecord& r) {
        return r.region.identifier() == identifier && r.version == version;
    });
    const char* kind = enter ? "entry " : "exit ";
    if (it == regions_.end()) {
        logEvent(std::string("region ") + kind + identifier + " dropped: no longer monitored");
        return;
    }
    if (!eventsAllowed()) {
        logEvent(std::string("region ") + kind + identifier + " not delivered: not authorised");
        return;
    }
    TimePoint now = Clock::now();
    TimePoint fixTime = now - seconds(eventRng_.uniform(settings_.regionFixLeadMin,
                                                        std::max(settings_.regionFixLeadMin,
                                                                 settings_.regionFixLeadMax)));
    if (auto cls = coarseClass(environmentAt(fixTime))) {
        systemLocation_ = makeFix(*cls, fixTime, trueStateAt(fixTime));
    }
    logEvent(std::string("region ") + kind + identifier + " delivered; system fix " +
             (systemLocation_ ? systemLocation_->description() : std::string("none")));
    // Counted before waking, so an event that cannot relaunch the app still appears in
    // regionEvents.
    stats_.app.regionEvents++;
    if (!wakeForEvent("region")) {
        return;
    }
    // Events are queued and flushed in an App-domain task, after any relaunch handler has had the
    // chance to create managers and set delegates.
    pendingRegionEvents_.push_back(PendingRegionEvent{it->region, enter, it->registeredBy});
    if (!pendingFlushScheduled_) {
        pendingFlushScheduled_ = true;
        MainLoop::main().post([this] { flushPendingRegionEvents(); }, TaskDomain::App);
    }
}

// Holds the events while no manager has a delegate; delegateAssigned schedules a new flush. With
// regionEventsToAllManagers off, an event goes only to the manager that registered it if that
// manager still has a record, otherwise to every manager with a delegate. Calls run at once
// through deliverNow, with a count of 0.
void DeviceSimulator::flushPendingRegionEvents() {
    pendingFlushScheduled_ = false;
    std::vector<std::uint64_t> withDelegate;
    for (const auto& [id, r] : managers_) {
        if (r.owner->delegate_ != nullptr) {
            withDelegate.push_back(id);
        }
    }
    if (pendingRegionEvents_.empty() || withDelegate.empty()) {
        return;  // kept until a manager gets a delegate
    }
    auto events = std::move(pendingRegionEvents_);
    pendingRegionEvents_.clear();
    for (const auto& ev : events) {
        std::vector<std::uint64_t> recipients = withDelegate;
        if (!settings_.regionEventsToAllManagers && managers_.count(ev.registeredBy) != 0) {
            recipients = {ev.registeredBy};
        }
        for (auto id : recipients) {
            CircularRegion region = ev.region;
            if (ev.enter) {
                deliverNow(
                    id, CallKind::Enter, "didEnterRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didEnterRegion(lm, region);
                    },
                    0);
            } else {
                deliverNow(
                    id, CallKind::Exit, "didExitRegion " + region.identifier(),
                    [region](LocationManager& lm, LocationManagerDelegate& d) {
                        d.didExitRegion(lm, region);
                    },
                    0);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Waking and relaunching.

bool DeviceSimulator::wakeForEvent(const char* cause) {
    // Returns whether the event may be delivered. Killed: only Always relaunches. Background: a
    // suspended app counts a wake, and wakeFor opens the event window in any case. Active or
    // Inactive needs nothing.
    if (!processRunning_) {
        if (settings_.authorization != AuthorizationStatus::AuthorizedAlways) {
            return false;
        }
        relaunch(cause);
        return true;
    }
    if (app().state() == ApplicationState::Background) {
        if (app().isSuspended()) {
            stats_.app.wakes[cause]++;
            logEvent(std::string("app woken (") + cause + ")");
        }
        app().wakeFor(seconds(settings_.eventWakeWindow));
    }
    return true;
}

// Accounts first, so the time spent killed is charged to NotRunning. The launch handler runs
// synchronously with the process already marked running, so managers it creates get records before
// the event that caused the relaunch is handled. The snapshot makes the next interval count as
// Background.
void DeviceSimulator::relaunch(const char* cause) {
    account(Clock::now());
    processRunning_ = true;
    stats_.app.relaunches++;
    stats_.app.wakes[cause]++;
    app().setStateSilently(ApplicationState::Background);
    app().wakeFor(seconds(settings_.eventWakeWindow));
    registerAwakeReason();
    logEvent(std::string("app relaunched in the background (") + cause + ")");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::Location, true, cause});
    }
    snapshot();
}

// A user launch goes to Inactive, runs the handler, then becomes Active; a running process is left
// alone.
void DeviceSimulator::launch() {
    if (processRunning_) {
        return;
    }
    account(Clock::now());
    processRunning_ = true;
    stats_.app.launches++;
    app().setStateSilently(ApplicationState::Inactive);
    registerAwakeReason();
    logEvent("app launched by the user");
    if (launchHandler_) {
        launchHandler_(LaunchOptions{LaunchOptions::Reason::User, false, "user"});
    }
    app().transitionTo(ApplicationState::Active);
    snapshot();
}

// Accounts first, so time up to now counts to the old state. Bumping generation_ voids pending
// prompt tasks, and App-domain tasks such as callbacks and region flushes are discarded.
// System-domain tasks, such as region deliveries and delayed significant-change fixes, survive and
// find no manager record.
void DeviceSimulator::kill() {
    if (!processRunning_) {
        return;
    }
    account(Clock::now());
    logEvent("app killed");
    forgetProcess();
    ++generation_;
    processRunning_ = false;
    stats_.app.kills++;
    MainLoop::main().discard(TaskDomain::App);
    app().resetProcessState();
    app().setStateSilently(ApplicationState::Background);
    snapshot();
}

// ---------------------------------------------------------------------------------------------
// Authorisation and device state.

void DeviceSimulator::setAuthorizationStatus(AuthorizationStatus status) {
    // Setting the same status does nothing. A change is posted to each manager that has a delegate
    // now; deliverNow checks the delegate again when the call runs.
    if (status == settings_.authorization) {
        return;
    }
    settings_.authorization = status;
    logEvent("authorization " + toString(status));
    for (const auto& [id, r] : managers_) {
        if (r.owner->delegate_ != nullptr) {
            postAuthorization(*r.owner, status);
        }
    }
}

void DeviceSimulator::setLocationServicesEnabled(bool enabled) {
    if (settings_.locationServicesEnabled != enabled) {
        settings_.locationServicesEnabled = enabled;
        logEvent(std::string("location services ") + (enabled ? "on" : "off"));
    }
}

void DeviceSimulator::setBattery(float level, BatteryState state) {
    app().device().batteryLevel = level;
    app().device().batteryState = state;
    logEvent("battery " + std::to_string(level) + " state " +
             std::to_string(static_cast<int>(state)));
}

// Takes effect only when promptMakesAppInactive is set and the process runs. Showing affects only
// an Active app. Hiding restores Active only if a prompt made the app inactive, no prompt is still
// up, and the app is still Inactive.
void DeviceSimulator::systemAlert(bool showing) {
    if (!settings_.promptMakesAppInactive || !processRunning_) {
        return;
    }
    if (showing && app().state() == ApplicationState::Active) {
        appMadeInactiveByPrompt_ = true;
        app().transitionTo(ApplicationState::Inactive);
    } else if (!showing && appMadeInactiveByPrompt_ && !locationPromptShowing_ &&
               !motionPromptShowing_) {
        appMadeInactiveByPrompt_ = false;
        if (app().state() == ApplicationState::Inactive) {
            app().transitionTo(ApplicationState::Active);
        }
    }
}

// Always logs the request; a prompt appears only while the status is NotDetermined and no location
// prompt is already up. The always flag changes only the log text.
void DeviceSimulator::requestAuthorization(LocationManager& m, bool always) {
    if (managers_.count(m.id_) == 0) {
        return;
    }
    logEvent("[" + m.label_ + "] " +
             (always ? "requestAlwaysAuthorization" : "requestWhenInUseAuthorization"));
    if (settings_.authorization != AuthorizationStatus::NotDetermined || locationPromptShowing_) {
        return;
    }
    // With a scripted answer in settings, the prompt answers itself after promptDelay; otherwise
    // it stays up until answerLocationPrompt is called.
    std::function<void()> scripted;
    if (auto answer = settings_.locationPromptAnswer) {
        scripted = [this, a = *answer] { answerLocationPrompt(a); };
    }
    showPrompt(locationPromptShowing_, stats_.app.locationPrompts, "location", scripted);
}

// Shared by both prompts. The tasks hold a pointer to the member flag, which lives as long as the
// singleton. Each task runs only if the generation is unchanged, so no reset or kill has happened,
// and the prompt is still up. The alert is posted rather than raised at once.
void DeviceSimulator::showPrompt(bool& showing, std::uint64_t& counter, const char* what,
                                 std::function<void()> scriptedAnswer) {
    showing = true;
    counter++;
    logEvent(std::string(what) + " permission prompt shown");
    int generation = generation_;
    bool* up = &showing;
    MainLoop::main().post(
        [this, generation, up] {
            if (generation == generation_ && *up) {
                systemAlert(true);
            }
        },
        TaskDomain::System);
    if (scriptedAnswer) {
        MainLoop::main().postAfter(
            seconds(settings_.promptDelay),
            [this, generation, up, scriptedAnswer] {
                if (generation == generation_ && *up) {
                    scriptedAnswer();
                }
            },
            TaskDomain::System);
    }
}

// The answer is stored as the scripted answer for later prompts even when none is showing. The
// flag is cleared before systemAlert(false), which restores Active only once no prompt remains.
void DeviceSimulator::answerLocationPrompt(AuthorizationStatus answer) {
    settings_.locationPromptAnswer = answer;
    if (!locationPromptShowing_) {
        return;
    }
    locationPromptShowing_ = false;
    logEvent("location permission prompt answered " + toString(answer));
    systemAlert(false);
    setAuthorizationStatus(answer);
}

// ---------------------------------------------------------------------------------------------
// Injections.

void DeviceSimulator::injectFix(const Location& fix) {
    // Bypasses the engine and the distance filter: each effective manager gets the fix and takes
    // it as its last delivery.
    systemLocation_ = fix;
    logEvent("injected fix " + fix.description());
    for (auto& [id, r] : managers_) {
        if (effective(r)) {
            r.awaitingFirst = false;
            r.gotFix = true;
            r.lastDelivered = fix;
            postFixes(id, {fix}, false);
        }
    }
}

void DeviceSimulator::injectFailure(const LocationError& error) {
    logEvent("injected failure " + error.description());
    // Goes to every manager that is updating or monitoring significant changes, whether or not it
    // is currently effective.
    for (const auto& [id, r] : managers_) {
        if (r.updating || r.significantChanges) {
            postFailure(id, error);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Managers and callbacks.

std::uint64_t DeviceSimulator::registerManager(LocationManager* m) {
    // Every manager is kept in allManagers_ for forgetDelegate, but a record exists only if the
    // process is running; calls on a manager created while killed find no record and do nothing.
    // Ids come from nextId_, shared with motion managers.
    allManagers_.push_back(m);
    std::uint64_t id = nextId_++;
    m->label_ = "manager-" + std::to_string(++labelCounter_);
    if (processRunning_) {
        ManagerRecord r;
        r.id = id;
        r.owner = m;
        managers_.emplace(id, r);
    }
    return id;
}

// Removes the pointer and the record; tasks already queued for this id then find no record and do
// nothing.
void DeviceSimulator::unregisterManager(LocationManager* m) {
    allManagers_.erase(std::remove(allManagers_.begin(), allManagers_.end(), m),
                       allManagers_.end());
    managers_.erase(m->id_);
}

// Clears the delegate on every manager that used it, including managers without a record.
void DeviceSimulator::forgetDelegate(LocationManagerDelegate* d) {
    for (auto* m : allManagers_) {
        if (m->delegate_ == d) {
            m->delegate_ = nullptr;
        }
    }
}

// Posts an authorization callback to the new delegate and, if region events are being held, a
// flush that can now reach it.
void DeviceSimulator::delegateAssigned(LocationManager& m) {
    if (managers_.count(m.id_) == 0) {
        return;
    }
    // The status the delegate hears is the one current when the callback runs.
    std::uint64_t id = m.id_;
    MainLoop::main().post(
        [this, id] {
            AuthorizationStatus status = settings_.authorization;
            deliverNow(
                id, CallKind::Authorization, "didChangeAuthorization " + toString(status),
                [status](LocationManager& lm, LocationManagerDelegate& d) {
                    d.didChangeAuthorization(lm, status);
                },
                0);
        },
        TaskDomain::App);
    // The flag keeps the queue to at most one pending flush task.
    if (!pendingRegionEvents_.empty() && !pendingFlushScheduled_) {
        pendingFlushScheduled_ = true;
        MainLoop::main().post([this] { flushPendingRegionEvents(); }, TaskDomain::App);
    }
}

// Posted rather than called now, so the delegate hears it from the App domain like every other
// callback.
void DeviceSimulator::postAuthorization(LocationManager& m, AuthorizationStatus status) {
    postToManager(m.id_, CallKind::Authorization, "didChangeAuthorization " + toString(status),
                  [status](LocationManager& lm, LocationManagerDelegate& d) {
                      d.didChangeAuthorization(lm, status);
                  });
}

// Used for Denied, LocationUnknown and injected errors alike; deliverNow counts each as one error.
void DeviceSimulator::postFailure(std::uint64_t id, const LocationError& error) {
    postToManager(id, CallKind::Failure, "didFailWithError " + error.description(),
                  [error](LocationManager& lm, LocationManagerDelegate& d) {
                      d.didFailWithError(lm, error);
                  });
}

// fixes must not be empty, since the log text reads back(). The text is built before fixes is
// moved into the call. The count passed is 1, and every caller here sends one fix.
void DeviceSimulator::postFixes(std::uint64_t id, std::vector<Location> fixes,
                                bool significantChange) {
    std::string text = std::string(significantChange ? "didUpdateLocations (significant change) "
                                                     : "didUpdateLocations ") +
                       std::to_string(fixes.size()) + " " + fixes.back().description();
    postToManager(
        id, significantChange ? CallKind::SignificantChange : CallKind::Fixes, text,
        [fixes = std::move(fixes)](LocationManager& lm, LocationManagerDelegate& d) {
            d.didUpdateLocations(lm, fixes);
        },
        1);
}

// Defers the call to an App-domain task; the manager and delegate are looked up only when it runs,
// so kill's discard or a later unregistration drops it.
void DeviceSimulator::postToManager(
    std::uint64_t id, CallKind kind, std::string text,
    std::function<void(LocationManager&, LocationManagerDelegate&)> call, std::size_t count) {
    MainLoop::main().post([this, id, kind, text = std::move(text), call = std::move(call),
                           count] { deliverNow(id, kind, text, call, count); },
                          TaskDomain::App);
}

// Returns false, with no counting, when the record is gone or there is no delegate. Counters go to
// the app state at delivery time. The call runs synchronously, so a delegate that starts or stops
// services changes managers_ before this returns.
bool DeviceSimulator::deliverNow(
    std::uint64_t id, CallKind kind, const std::string& text,
    const std::function<void(LocationManager&, LocationManagerDelegate&)>& call,
    std::size_t count) {
    auto it = managers_.find(id);
    if (it == managers_.end()) {
        return false;
    }
    LocationManager* m = it->second.owner;
    LocationManagerDelegate* d = m->delegate_;
    if (d == nullptr) {
        return false;
    }
    LocationCounters& c = counters(m->label_);
    switch (kind) {
        case CallKind::Authorization:
            c.authorizationCallbacks++;
            break;
        case CallKind::Fixes:
            c.deliveries++;
            c.fixesDelivered += count;
            break;
        case CallKind::SignificantChange:
            c.slcDeliveries++;
            c.fixesDelivered += count;
            break;
        case CallKind::Enter:
            c.regionEnterEvents++;
            break;
        case CallKind::Exit:
            c.regionExitEvents++;
            break;
        case CallKind::Failure:
            c.errors++;
            break;
        case CallKind::MonitoringFailure:
            c.regionFailures++;
            break;
        case CallKind::Pause:
        case CallKind::Resume:
            break;
    }
    // Checking here saves building the line when the log is off; logEvent checks again.
    if (settings_.keepEventLog) {
        logEvent("[" + m->label_ + "] " + text);
    }
    call(*m, *d);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Motion.

std::uint64_t DeviceSimulator::registerMotionManager(MotionActivityManager* m) {
    // Like registerManager, except that there is no list of all managers: a motion manager created
    // while killed has no record at all.
    std::uint64_t id = nextId_++;
    m->label_ = "motion-" + std::to_string(++motionLabelCounter_);
    if (processRunning_) {
        MotionRecord r;
        r.id = id;
        r.owner = m;
        motionManagers_.emplace(id, std::move(r));
    }
    return id;
}

void DeviceSimulator::unregisterMotionManager(MotionActivityManager* m) {
    motionManagers_.erase(m->id_);
}

// Any change, to Authorized or away from it, goes through motionAuthorizationChanged, which also
// releases queued query answers.
void DeviceSimulator::setMotionAuthorizationStatus(MotionAuthorizationStatus status) {
    if (status == settings_.motionAuthorization) {
        return;
    }
    settings_.motionAuthorization = status;
    logEvent("motion authorization " + toString(status));
    motionAuthorizationChanged();
}

// Same order as answerLocationPrompt: the flag is cleared before systemAlert(false), then the
// status is applied.
void DeviceSimulator::answerMotionPrompt(MotionAuthorizationStatus answer) {
    settings_.motionPromptAnswer = answer;
    if (!motionPromptShowing_) {
        return;
    }
    motionPromptShowing_ = false;
    logEvent("motion permission prompt answered " + toString(answer));
    systemAlert(false);
    setMotionAuthorizationStatus(answer);
}

// Only while NotDetermined and not already showing; startActivityUpdates and queryActivity both
// rely on this to avoid a second prompt.
void DeviceSimulator::showMotionPrompt() {
    if (motionPromptShowing_ ||
        settings_.motionAuthorization != MotionAuthorizationStatus::NotDetermined) {
        return;
    }
    std::function<void()> scripted;
    if (auto answer = settings_.motionPromptAnswer) {
        scripted = [this, a = *answer] { answerMotionPrompt(a); };
    }
    showPrompt(motionPromptShowing_, stats_.app.motionPrompts, "motion", scripted);
}

// When motion is authorised, each updating manager that has not had its first update gets one
// scheduled. Queued query answers run for every status, since each checks authorisation when it
// answers. The list is moved out and cleared before running, leaving the record with no queued
// answers.
void DeviceSimulator::motionAuthorizationChanged() {
    for (auto& [id, r] : motionManagers_) {
        if (settings_.motionAuthorization == MotionAuthorizationStatus::Authorized && r.updating &&
            !r.firstDelivered) {
            scheduleMotionFirst(r);
        }
        auto waiting = std::move(r.waitingForPrompt);
        r.waitingForPrompt.clear();
        for (auto& answer : waiting) {
            answer();
        }
    }
}

// The token is taken now; a later start or stop increments it, so deliverMotionFirst drops a first
// update scheduled before that.
void DeviceSimulator::scheduleMotionFirst(MotionRecord& r) {
    std::uint64_t id = r.id;
    std::uint64_t token = r.token;
    MainLoop::main().postAfter(
        seconds(settings_.motionFirstUpdateDelay),
        [this, id, token] { deliverMotionFirst(id, token); }, TaskDomain::System);
}

// Each start resets the delivery state and bumps the token, voiding earlier scheduled updates.
// Unavailable motion gives nothing; NotDetermined prompts, and the first update then comes from
// motionAuthorizationChanged; any other status leaves updates silent, with no error.
void DeviceSimulator::startActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(m.id_);
    if (it == motionManagers_.end()) {
        return;
    }
    MotionRecord& r = it->second;
    r.updating = true;
    r.firstDelivered = false;
    r.lastDelivered.reset();
    ++r.token;
    motionCounters(m.label_).starts++;
    logEvent("[" + m.label_ + "] startActivityUpdates");
    if (!settings_.motionAvailable) {
        return;
    }
    if (settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        showMotionPrompt();
        return;
    }
    if (settings_.motionAuthorization == MotionAuthorizationStatus::Authorized) {
        scheduleMotionFirst(r);
    }
}

// Stopping a manager that is not updating is not counted; bumping the token voids any queued
// update.
void DeviceSimulator::stopActivityUpdates(MotionActivityManager& m) {
    auto it = motionManagers_.find(m.id_);
    if (it == motionManagers_.end() || !it->second.updating) {
        return;
    }
    it->second.updating = false;
    ++it->second.token;
    motionCounters(m.label_).stops++;
    logEvent("[" + m.label_ + "] stopActivityUpdates");
}

// Everything is checked again when the task runs. With motionFirstUpdateNil, or when the timeline
// has no activity now, the first update carries none; firstDelivered is still set, so checkMotion
// takes over.
void DeviceSimulator::deliverMotionFirst(std::uint64_t id, std::uint64_t token) {
    auto it = motionManagers_.find(id);
    if (it == motionManagers_.end() || !it->second.updating || it->second.token != token ||
        !settings_.motionAvailable ||
        settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    MotionRecord& r = it->second;
    r.firstDelivered = true;
    std::optional<MotionActivity> current;
    if (!settings_.motionFirstUpdateNil) {
        current = timeline_.activityAt(Clock::now());
    }
    r.lastDelivered = current;
    postMotionUpdate(r, current);
}

// Updates begin only after the first delivery. An activity counts as new when its start date
// differs or its flags differ from the last one delivered, so an unchanged activity on later ticks
// is not sent again.
void DeviceSimulator::checkMotion() {
    if (!settings_.motionAvailable ||
        settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
        return;
    }
    auto current = timeline_.activityAt(Clock::now());
    if (!current) {
        return;
    }
    for (auto& [id, r] : motionManagers_) {
        if (!r.updating || !r.firstDelivered) {
            continue;
        }
        if (r.lastDelivered && r.lastDelivered->startDate == current->startDate &&
            r.lastDelivered->sameFlags(*current)) {
            continue;
        }
        r.lastDelivered = current;
        postMotionUpdate(r, current);
    }
}

void DeviceSimulator::postMotionUpdate(MotionRecord& r,
                                       const std::optional<MotionActivity>& activity) {
    // Runs on the manager's own queue if set, otherwise on the main operation queue.
    OperationQueue* queue = r.owner->queue_ != nullptr ? r.owner->queue_ : &OperationQueue::main();
    std::uint64_t id = r.id;
    std::uint64_t token = r.token;
    // The token and updating checks run when the operation does, so a stop or restart in between
    // suppresses the update, and it is then not counted either.
    queue->addOperation([this, id, token, activity] {
        auto it = motionManagers_.find(id);
        if (it == motionManagers_.end() || !it->second.updating || it->second.token != token) {
            return;
        }
        MotionActivityManager* m = it->second.owner;
        motionCounters(m->label_).updates++;
        logEvent("[" + m->label_ + "] activity " +
                 (activity ? activity->description() : std::string("none")));
        // Copies the handler before calling it, so the handler may replace or clear it on the
        // manager while running.
        auto handler = m->handler_;
        if (handler) {
            handler(activity);
        }
    });
}

// A manager without a record gets no answer at all. Otherwise the answer comes after
// motionQueryLatency, with availability, authorisation and the date order judged at answer time;
// samples end at now at the latest. A generation change from reset or kill in between drops the
// answer.
void DeviceSimulator::queryActivity(
    MotionActivityManager& m, TimePoint from, TimePoint to, OperationQueue* queue,
    std::function<void(const std::optional<std::vector<MotionActivity>>&,
                       const std::optional<MotionError>&)>
        handler) {
    auto it = motionManagers_.find(m.id_);
    if (it == motionManagers_.end()) {
        return;
    }
    motionCounters(m.label_).queries++;
    logEvent("[" + m.label_ + "] queryActivity " + formatIsoMillis(from) + " to " +
             formatIsoMillis(to));
    std::string label = m.label_;
    if (queue == nullptr) {
        queue = &OperationQueue::main();
    }
    int generation = generation_;
    auto answer = [this, label, from, to, queue, handler, generation] {
        MainLoop::main().postAfter(
            seconds(settings_.motionQueryLatency),
            [this, label, from, to, queue, handler, generation] {
                if (generation != generation_) {
                    return;
                }
                std::optional<std::vector<MotionActivity>> samples;
                std::optional<MotionError> error;
                if (!settings_.motionAvailable) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAvailable);
                } else if (settings_.motionAuthorization != MotionAuthorizationStatus::Authorized) {
                    error = makeMotionError(MotionErrorCode::MotionActivityNotAuthorized);
                } else if (from > to) {
                    error = makeMotionError(MotionErrorCode::InvalidParameter);
                } else {
                    samples = timeline_.samplesBetween(from, std::min(to, Clock::now()),
                                                       settings_.motionQueryIncludesInProgress);
                }
                queue->addOperation([this, label, handler, samples, error] {
                    motionCounters(label).queryAnswers++;
                    logEvent("[" + label + "] query answer " +
                             (samples ? std::to_string(samples->size()) + " samples"
                                      : error->description()));
                    if (handler) {
                        handler(samples, error);
                    }
                });
            },
            TaskDomain::System);
    };
    // While motion is NotDetermined, the answer waits on the record until authorisation changes,
    // and a prompt is shown if none is up.
    if (settings_.motionAvailable &&
        settings_.motionAuthorization == MotionAuthorizationStatus::NotDetermined) {
        it->second.waitingForPrompt.push_back(answer);
        showMotionPrompt();
        return;
    }
    answer();
}

}  // namespace quorvel::platform
