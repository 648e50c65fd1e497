#pragma once
// The motion type of the system: the sensor and speed engines score it, the fusion picks one per
// position, records carry its description, and the host sees its integer value.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

namespace platform {
struct MotionActivity;
}

class QVMotionType {
public:
    enum Value : std::ptrdiff_t {
        still = 0,
        walking = 1,
        running = 2,
        cycling = 3,
        automotive = 4,
        unknown = 5,
    };

    constexpr QVMotionType(Value value) : value_(value) {}
    /// The type of an integer value 0 to 5; nothing for any other integer.
    static constexpr std::optional<QVMotionType> fromRawValue(std::int64_t raw) {
        if (raw < still || raw > unknown) {
            return std::nullopt;
        }
        return QVMotionType(static_cast<Value>(raw));
    }

    /// Every type in the order still, walking, running, automotive, unknown, cycling.
    static std::vector<QVMotionType> allValues();
    /// The type a text names, compared exactly: "automotive", "running", "walking", "stationary"
    /// and "still" (both still), "cycling"; any other text gives unknown.
    static QVMotionType build(const std::string& text);
    /// The type of one motion sample: the first flag set, in the order automotive, running,
    /// walking, stationary, cycling, unknown, decides; a sample without any gives nothing.
    static std::optional<QVMotionType> build(const platform::MotionActivity& sample);

    constexpr Value value() const { return value_; }
    constexpr std::ptrdiff_t rawValue() const { return value_; }
    /// "still", "walking", "running", "cycling", "automotive" or "unknown".
    std::string getDescription() const;
    std::string description() const { return getDescription(); }

    friend constexpr bool operator==(QVMotionType, QVMotionType) = default;
    friend constexpr auto operator<=>(QVMotionType, QVMotionType) = default;

private:
    Value value_;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::QVMotionType> {
    std::size_t operator()(quorvel::QVMotionType type) const noexcept {
        return std::hash<std::ptrdiff_t>()(type.rawValue());
    }
};
