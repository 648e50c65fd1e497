/*
 * Converts movement states to and from their stored text. fromRawValue inverts rawValue by trying
 * each state in kAll, so a text that is added to rawValue is only found if its state is also in
 * kAll.
 */
#include "positions/MovementState.h"

#include <array>

namespace quorvel {

namespace {
// Lists every enumerator; fromRawValue depends on it being complete.
constexpr std::array<MovementState::Value, 5> kAll{
    MovementState::unknown, MovementState::onVisit, MovementState::moving,
    MovementState::probablyLeaving, MovementState::probablyStopping};
}

std::optional<MovementState> MovementState::fromRawValue(const std::string& text) {
    for (Value value : kAll) {
        // Matching is exact and case-sensitive: "moving" gives nothing.
        if (MovementState(value).rawValue() == text) {
            return MovementState(value);
        }
    }
    return std::nullopt;
}

std::string MovementState::rawValue() const {
    switch (value_) {
        case unknown:
            return "Unknown";
        case onVisit:
            return "On Visit";
        case moving:
            return "Moving";
        case probablyLeaving:
            return "Probably Leaving";
        case probablyStopping:
            return "Probably Stopping";
    }
    // Reached only for a value outside the enumerators, which reads as "Unknown".
    return "Unknown";
}

}  // namespace quorvel
