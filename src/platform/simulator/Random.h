#pragma once
// The simulator's seeded randomness. The generator (64-bit Mersenne twister) and the transforms
// below are fully specified, so one seed gives the same draws on every build and machine.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

namespace quorvel::platform {

class Rng {
public:
    explicit Rng(std::uint64_t seed = 1) : engine_(seed) {}
    void reseed(std::uint64_t seed) {
        engine_.seed(seed);
        spare_ = false;
    }
    /// Uniform in [0, 1).
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    /// Uniform in [a, b).
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    /// Standard normal (Marsaglia's polar method).
    double normal() {
        if (spare_) {
            spare_ = false;
            return spareValue_;
        }
        double u = 0;
        double v = 0;
        double s = 0;
        do {
            u = uniform() * 2.0 - 1.0;
            v = uniform() * 2.0 - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        double m = std::sqrt(-2.0 * std::log(s) / s);
        spareValue_ = v * m;
        spare_ = true;
        return u * m;
    }

    /// The whole state as text: the generator's words and the normal draw kept for the next call.
    std::string state() const {
        std::ostringstream out;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &spareValue_, sizeof bits);
        out << engine_ << ' ' << (spare_ ? 1 : 0) << ' ' << bits;
        return out.str();
    }
    /// Restores a state() text; false (and nothing changes) when the text is not one.
    bool setState(const std::string& text) {
        std::istringstream in(text);
        std::mt19937_64 engine;
        int spare = 0;
        std::uint64_t bits = 0;
        in >> engine >> spare >> bits;
        if (!in || (spare != 0 && spare != 1) || !(in >> std::ws).eof()) {
            return false;
        }
        engine_ = engine;
        spare_ = spare == 1;
        std::memcpy(&spareValue_, &bits, sizeof bits);
        return true;
    }

private:
    std::mt19937_64 engine_;
    bool spare_ = false;
    double spareValue_ = 0.0;
};

/// Seeds of the independent streams derived from one scenario seed.
inline std::uint64_t deriveSeed(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace quorvel::platform
