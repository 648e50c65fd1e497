#include "positions/DecimalText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quorvel {

std::string decimalText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // On a conversion error the text starts empty.
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    if (text.find_first_of(".e") == std::string::npos) {
        // A whole number gains ".0" (45 becomes "45.0"); forms with an exponent such as "1e+20"
        // are left unchanged.
        text += ".0";
    }
    return text;
}

}  // namespace quorvel
