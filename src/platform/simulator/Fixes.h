#pragma once
// The simulated device's fixes: the three seeded random streams (noise, fix details, events), the
// temporally correlated noise of each fix class (first-order autoregressive per axis), which class
// the environment and the engine's warm-up allow, the fix made of the true state, and the system's
// last fix. Private to the simulator, owned by its parts; standard updates, significant changes
// and regions make their fixes here.
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Random.h"

namespace quorvel::platform {

class Fixes {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit Fixes(DeviceSimulator::Parts& device);
    Fixes(const Fixes&) = delete;
    Fixes& operator=(const Fixes&) = delete;

    enum class FixClass { Gps, Wifi, Cell };

    /// The finest class ready `age` seconds after the engine started, for the finest desired
    /// accuracy among the running managers.
    std::optional<FixClass> engineClass(double age, const Environment& env, double finest) const;
    /// The class of a fix without the engine (significant changes, region events).
    std::optional<FixClass> coarseClass(const Environment& env) const;
    Location makeFix(FixClass c, TimePoint t, const TrueState& state);
    /// The horizontal accuracy and the coordinate of the fix of class `c` makeFix() makes now for
    /// the true coordinate `truth`: read off the noise, without a draw.
    double accuracyOf(FixClass c) const;
    Coordinate2D coordinateOf(FixClass c, const Coordinate2D& truth) const;
    /// Whether a fix of class `c` could ever be `accuracy` metres or finer (and valid), as the
    /// settings bound its accuracy.
    bool couldBeAsFine(FixClass c, double accuracy) const;

    // --- Delivery to a location manager ------------------------------------------------------
    /// The accuracy a manager desiring `desired` asks of the engine (unset: the best).
    static double engineAccuracyFor(double desired);
    /// Where a fix lies and its horizontal accuracy (below zero: invalid).
    struct Placed {
        Coordinate2D coordinate;
        double accuracy;
    };
    /// Whether the engine's `fix` is delivered to a manager: the first one since its updates
    /// started (`last`: nothing), then one lying farther than its distance filter (when above
    /// zero) from the one it was delivered last, or one markedly more accurate than that one.
    bool isDelivered(const std::optional<Placed>& last, const Placed& fix,
                     double distanceFilter) const;

    /// The system's most recent fix (any manager, significant change, region detection).
    const std::optional<Location>& lastLocation() const { return systemLocation_; }
    void setLastLocation(const Location& fix) { systemLocation_ = fix; }
    /// The draws of events (significant changes, region latencies).
    Rng& eventRng() { return eventRng_; }

    // --- The world ---------------------------------------------------------------------------
    /// The world starts at `now`: the streams from the seed, the noise drawn afresh.
    void start(TimePoint now);
    /// One tick: the noise steps on to `t`.
    void tick(TimePoint t);
    /// A new run: no last fix.
    void reset() { systemLocation_.reset(); }
    /// A reset of the process state: a new launch keeps the last fix and the streams; a full
    /// reset is reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "lastLocation", "random" (but its "backgroundFetch"), "noise" ---
    struct Saved {
        std::optional<Location> lastLocation;
        Rng noise, fix, event;
        std::array<double, 8> values{};
        TimePoint noiseTime{};
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    void restore(const Saved& saved);

private:
    struct Ar1 {
        double value = 0.0;
        void init(double sigma, Rng& rng) { value = sigma * rng.normal(); }
        void step(double dt, double sigma, double tau, Rng& rng);
        // The coefficients of the last step's interval, time constant and spread (the next step
        // of equal ones reuses them).
        double lastDt = -1.0;
        double lastSigma = 0.0;
        double lastTau = 0.0;
        double keep = 0.0;
        double spread = 0.0;
    };
    void stepNoise(double dt);

    DeviceSimulator::Parts& device_;
    std::optional<Location> systemLocation_;
    Rng noiseRng_;
    Rng fixRng_;
    Rng eventRng_;
    Ar1 gpsE_, gpsN_, gpsAcc_, wifiE_, wifiN_, cellE_, cellN_, cellAcc_;
    TimePoint noiseTime_{};
};

}  // namespace quorvel::platform
