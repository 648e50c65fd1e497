// The simulated device's fixes (see Fixes.h).
#include "platform/simulator/Fixes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/simulator/DeviceStateJson.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

Fixes::Fixes(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

// Only a full reset clears the fixes; any shallower depth leaves the generators, noise values and
// saved location untouched.
void Fixes::resetState(ResetDepth depth) {
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

// An AR(1) step with a = exp(−dt/tau) and a noise spread of sigma·sqrt(1 − a²), which keeps the
// value's long-run spread at sigma. For dt = tau = 1, a ≈ 0.368 and the spread ≈ 0.930·sigma. A
// tau of zero or less gives a = 0, a fresh draw each step.
void Fixes::Ar1::step(double dt, double sigma, double tau, Rng& rng) {
    // The coefficients are recomputed only when dt, sigma or tau change from the previous call,
    // which saves an exp and a sqrt on regular ticks.
    if (dt != lastDt || sigma != lastSigma || tau != lastTau) {
        const double a = tau > 0 ? std::exp(-dt / tau) : 0.0;
        keep = a;
        spread = sigma * std::sqrt(std::max(0.0, 1.0 - a * a));
        lastDt = dt;
        lastSigma = sigma;
        lastTau = tau;
    }
    // Draws one normal on every call, whatever the coefficients.
    value = keep * value + spread * rng.normal();
}

// ---------------------------------------------------------------------------------------------
// The world.

void Fixes::start(TimePoint now) {
    const SimulatorSettings& s = device_.settings_;
    // Three streams are derived from the one seed, so noise draws never shift the draws of fixes
    // or events.
    noiseRng_.reseed(deriveSeed(s.seed, 1));
    fixRng_.reseed(deriveSeed(s.seed, 2));
    eventRng_.reseed(deriveSeed(s.seed, 3));
    // The eight processes draw from noiseRng_ in this fixed order; reordering them changes every
    // seeded run.
    gpsE_.init(s.gpsNoiseSigma, noiseRng_);
    gpsN_.init(s.gpsNoiseSigma, noiseRng_);
    gpsAcc_.init(s.gpsAccuracySigma, noiseRng_);
    wifiE_.init(s.wifiNoiseSigma, noiseRng_);
    wifiN_.init(s.wifiNoiseSigma, noiseRng_);
    cellE_.init(s.cellNoiseSigma, noiseRng_);
    cellN_.init(s.cellNoiseSigma, noiseRng_);
    cellAcc_.init(s.cellAccuracySigma, noiseRng_);
    noiseTime_ = now;
}

void Fixes::tick(TimePoint t) {
    // Noise advances by the seconds elapsed since the previous tick, so uneven tick spacing still
    // gives the right correlation.
    stepNoise(secondsBetween(noiseTime_, t));
    noiseTime_ = t;
}

void Fixes::stepNoise(double dt) {
    // A repeated or earlier time draws nothing, so ticking twice at the same t leaves the noise
    // stream untouched.
    if (dt <= 0) {
        return;
    }
    const auto& s = device_.settings_;
    // Each tick takes exactly eight normals from noiseRng_, in this order, which a saved noiseRng_
    // state continues exactly.
    gpsE_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsN_.step(dt, s.gpsNoiseSigma, s.gpsNoiseTau, noiseRng_);
    gpsAcc_.step(dt, s.gpsAccuracySigma, s.gpsAccuracyTau, noiseRng_);
    wifiE_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    wifiN_.step(dt, s.wifiNoiseSigma, s.wifiNoiseTau, noiseRng_);
    cellE_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellN_.step(dt, s.cellNoiseSigma, s.cellNoiseTau, noiseRng_);
    cellAcc_.step(dt, s.cellAccuracySigma, s.cellAccuracyTau, noiseRng_);
}

// ---------------------------------------------------------------------------------------------
// Fix classes and fixes.

std::optional<Fixes::FixClass> Fixes::engineClass(double age, const Environment& env,
                                                  double finest) const {
    const SimulatorSettings& s = device_.settings_;
    // A source is ready only where the environment has it and the session's age has reached that
    // source's time to fix.
    bool gps = env.gps && age >= s.gpsTimeToFix;
    bool wifi = env.wifi && age >= s.wifiTimeToFix;
    bool cell = env.cell && age >= s.cellTimeToFix;
    std::array<std::pair<bool, FixClass>, 3> order;
    // The preference follows the finest accuracy asked for. Below the Wi-Fi accuracy, GPS leads;
    // below kLocationAccuracyKilometer, Wi-Fi leads; otherwise cell leads.
    if (finest < s.wifiAccuracy) {
        order = {{{gps, FixClass::Gps}, {wifi, FixClass::Wifi}, {cell, FixClass::Cell}}};
    } else if (finest < kLocationAccuracyKilometer) {
        order = {{{wifi, FixClass::Wifi}, {gps, FixClass::Gps}, {cell, FixClass::Cell}}};
    } else {
        order = {{{cell, FixClass::Cell}, {wifi, FixClass::Wifi}, {gps, FixClass::Gps}}};
    }
    // If the preferred class is not ready, the next ready one in the order is used; with none
    // ready, there is no fix this tick.
    for (const auto& [ready, c] : order) {
        if (ready) {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<Fixes::FixClass> Fixes::coarseClass(const Environment& env) const {
    // Wi-Fi before cell, and never GPS.
    if (env.wifi) {
        return FixClass::Wifi;
    }
    if (env.cell) {
        return FixClass::Cell;
    }
    return std::nullopt;
}

double Fixes::accuracyOf(FixClass c) const {
    const auto& s = device_.settings_;
    // Reads only the settings and current noise, with no draw, so FixReadinessWatch can call it
    // without changing the device's randomness.
    switch (c) {
        case FixClass::Gps:
            return round2(
                std::clamp(s.gpsAccuracyMean + gpsAcc_.value, s.gpsAccuracyMin, s.gpsAccuracyMax));
        case FixClass::Wifi:
            return s.wifiAccuracy;
        case FixClass::Cell:
            return std::round(std::clamp(s.cellAccuracyMean + cellAcc_.value, s.cellAccuracyMin,
                                         s.cellAccuracyMax));
    }
    // A negative accuracy is the value that isDelivered and couldBeAsFine treat as unusable.
    return -1.0;
}

Coordinate2D Fixes::coordinateOf(FixClass c, const Coordinate2D& truth) const {
    // Offsets the truth by the class's current east and north noise, with no draw.
    switch (c) {
        case FixClass::Gps:
            return geo::offset(truth, gpsE_.value, gpsN_.value);
        case FixClass::Wifi:
            return geo::offset(truth, wifiE_.value, wifiN_.value);
        case FixClass::Cell:
            return geo::offset(truth, cellE_.value, cellN_.value);
    }
    return truth;
}

bool Fixes::couldBeAsFine(FixClass c, double accuracy) const {
    const auto& s = device_.settings_;
    // A class whose accuracy varies (a spread above zero) reaches every value within its bounds.
    const auto within = [accuracy](double mean, double spread, double least, double most,
                                   double (*rounded)(double)) {
        // For example, GPS with a positive spread, a minimum of 3 and an accepted 5 can be fine
        // enough. With a spread of zero and a mean of 10 clamped to [3, 50], its only value is 10,
        // so it cannot.
        if (spread > 0) {
            return rounded(least) <= accuracy && most >= 0;
        }
        const double only = rounded(std::clamp(mean, least, most));
        return only >= 0 && only <= accuracy;
    };
    switch (c) {
        case FixClass::Gps:
            return within(s.gpsAccuracyMean, s.gpsAccuracySigma, s.gpsAccuracyMin, s.gpsAccuracyMax,
                          &round2);
        case FixClass::Wifi:
            return s.wifiAccuracy >= 0 && s.wifiAccuracy <= accuracy;
        case FixClass::Cell:
            return within(s.cellAccuracyMean, s.cellAccuracySigma, s.cellAccuracyMin,
                          s.cellAccuracyMax, [](double v) { return std::round(v); });
    }
    return false;
}

double Fixes::engineAccuracyFor(double desired) {
    // An unset (NaN) desired accuracy makes the engine aim for the best.
    return std::isnan(desired) ? kLocationAccuracyBest : desired;
}

bool Fixes::isDelivered(const std::optional<Placed>& last, const Placed& fix,
                        double distanceFilter) const {
    // Delivered outright for the first fix, for a filter that is zero, negative or NaN (!(x > 0)
    // catches NaN), or for a move beyond the filter.
    if (!last || !(distanceFilter > 0.0) ||
        geo::exceeds(last->coordinate, fix.coordinate, distanceFilter)) {
        return true;
    }
    // Otherwise only a markedly better fix passes. With a last accuracy of 20 m and a ratio of
    // 0.5, it must be under 10 m. An unknown (≤ 0) last accuracy never counts as beaten.
    return last->accuracy > 0 && fix.accuracy >= 0 &&
           fix.accuracy < last->accuracy * device_.settings_.markedImprovementRatio;
}

Location Fixes::makeFix(FixClass c, TimePoint t, const TrueState& st) {
    const double hacc = accuracyOf(c);
    const Coordinate2D coord = coordinateOf(c, st.coordinate);
    switch (c) {
        case FixClass::Gps: {
            double vacc = st.altitude ? round2(hacc * 1.5) : -1.0;
            // Both speed and course draws from fixRng_ happen for every GPS fix, even when course
            // stays unknown, so each GPS fix takes exactly two draws.
            double speed = round2(std::max(0.0, st.speed + 0.2 * fixRng_.normal()));
            double courseNoise = 2.0 * fixRng_.normal();
            double course = -1.0;
            if (st.speed >= 0.5 && st.course >= 0) {
                // Adding 360 before fmod keeps the result in [0, 360): 359 + 3 gives 2, and 1 − 3
                // gives 358.
                course = round2(std::fmod(st.course + courseNoise + 360.0, 360.0));
            }
            return Location(coord, st.altitude.value_or(0.0), hacc, vacc, course, speed, t);
        }
        case FixClass::Wifi:
        case FixClass::Cell:
            // Wi-Fi and cell fixes draw nothing and report altitude 0 with unknown vertical
            // accuracy, course and speed (−1).
            return Location(coord, 0.0, hacc, -1.0, -1.0, -1.0, t);
    }
    return Location();
}

// ---------------------------------------------------------------------------------------------
// Saved device state.

void Fixes::save(nlohmann::json& state) const {
    using namespace device_state;
    state["lastLocation"] = systemLocation_ ? locationJson(*systemLocation_) : json(nullptr);
    json& random = state["random"];
    // Each generator's state is stored as a string, which read passes to setState.
    random["noise"] = noiseRng_.state();
    random["fix"] = fixRng_.state();
    random["event"] = eventRng_.state();
    // The values keep the order of the noises array in restore; the two orders must match.
    state["noise"] = {{"time", timeJson(noiseTime_)},
                      {"values",
                       {gpsE_.value, gpsN_.value, gpsAcc_.value, wifiE_.value, wifiN_.value,
                        cellE_.value, cellN_.value, cellAcc_.value}}};
}

Fixes::Saved Fixes::read(const nlohmann::json& state) {
    using namespace device_state;
    Saved saved;
    // A null "lastLocation" leaves the saved location empty.
    if (!state.at("lastLocation").is_null()) {
        saved.lastLocation = locationFrom(state.at("lastLocation"));
    }
    const json& random = state.at("random");
    // Any generator state that does not parse refuses the whole restore.
    if (!saved.noise.setState(random.at("noise").get<std::string>()) ||
        !saved.fix.setState(random.at("fix").get<std::string>()) ||
        !saved.event.setState(random.at("event").get<std::string>())) {
        throw std::invalid_argument("a random generator's state does not read");
    }
    const json& noise = state.at("noise");
    saved.noiseTime = timeFrom(noise.at("time"));
    const json& values = noise.at("values");
    // The count must equal saved.values exactly, since restore writes noises[i] for each index.
    if (!values.is_array() || values.size() != saved.values.size()) {
        throw std::invalid_argument("\"noise\": expected " + std::to_string(saved.values.size()) +
                                    " values");
    }
    for (std::size_t i = 0; i < saved.values.size(); ++i) {
        // Each value must be finite and within ±1e9.
        saved.values[i] = finiteFrom(values[i], -1e9, 1e9);
    }
    return saved;
}

void Fixes::restore(const Saved& saved) {
    systemLocation_ = saved.lastLocation;
    // Whole generators are copied, so the next draws continue the saved sequences.
    noiseRng_ = saved.noise;
    fixRng_ = saved.fix;
    eventRng_ = saved.event;
    Ar1* noises[] = {&gpsE_, &gpsN_, &gpsAcc_, &wifiE_, &wifiN_, &cellE_, &cellN_, &cellAcc_};
    for (std::size_t i = 0; i < saved.values.size(); ++i) {
        // Values are set directly, without init, so the noise carries on from where the saved
        // process left it.
        noises[i]->value = saved.values[i];
    }
    // The next tick steps the noise by the time since the saved tick.
    noiseTime_ = saved.noiseTime;
}

}  // namespace quorvel::platform
