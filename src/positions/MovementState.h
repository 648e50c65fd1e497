#pragma once
// The visit engine's state, kept in the store as its text.
#include <compare>
#include <optional>
#include <string>

namespace quorvel {

class MovementState {
public:
    enum Value { unknown, onVisit, moving, probablyLeaving, probablyStopping };

    constexpr MovementState(Value value) : value_(value) {}
    /// The state a text names: "Unknown", "On Visit", "Moving", "Probably Leaving",
    /// "Probably Stopping"; nothing for any other text.
    static std::optional<MovementState> fromRawValue(const std::string& text);

    constexpr Value value() const { return value_; }
    std::string rawValue() const;

    friend constexpr bool operator==(MovementState, MovementState) = default;

private:
    Value value_;
};

}  // namespace quorvel
