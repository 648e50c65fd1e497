/*
 * Maps each sort case to its wire text and a raw integer back to a case; any other value gives
 * empty text or nothing.
 */
#include "transport/QVSort.h"

namespace quorvel {

std::string getRepresentation(QVSort sort) {
    switch (static_cast<int>(sort)) {
        case 0:
            return "time";
        case 1:
            return "-time";
        default:
            return "";
    }
}

std::optional<QVSort> QVSortFromRawValue(int rawValue) {
    if (rawValue == 0 || rawValue == 1) {
        return static_cast<QVSort>(rawValue);
    }
    return std::nullopt;
}

}  // namespace quorvel
