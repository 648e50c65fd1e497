#pragma once
// The sort order of a location-history query, sent to the backend as "time" or "-time".
#include <optional>
#include <string>

namespace quorvel {

/// Integer-backed for the host: byTimeAscending 0, byTimeDescending 1.
enum class QVSort : int {
    byTimeAscending = 0,
    byTimeDescending = 1,
};

/// "time", "-time", or the empty text for a raw value other than 0 and 1 (which a host can pass
/// through the integer form).
std::string getRepresentation(QVSort sort);
/// The case of a raw value, or nothing for a value other than 0 and 1.
std::optional<QVSort> QVSortFromRawValue(int rawValue);
inline int rawValue(QVSort sort) {
    return static_cast<int>(sort);
}

}  // namespace quorvel
