#pragma once
// Numbers written as printf's "%.Nf", "%+.Nf" and "%0Nd" write them (C locale), without printf:
// descriptions and timestamps are written for every fix, and printf's decimal conversion costs
// several times the rest of such a line.
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace quorvel::platform::decimal {

/// Appends `value` as "%.<precision>f" writes it; with `plus`, as "%+.<precision>f".
inline void appendFixed(std::string& out, double value, int precision, bool plus = false) {
    if (plus && !std::signbit(value)) {
        out += '+';
    }
    char buf[400];  // the largest double with a few dozen decimals fits
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (ec == std::errc()) {
        out.append(buf, end);
    }
}

/// Appends `value` as "%0<width>d" writes it.
inline void appendPadded(std::string& out, long long value, int width) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) {
        return;
    }
    const bool negative = value < 0;
    const char* digits = negative ? buf + 1 : buf;
    const long long shown = end - buf;
    if (negative) {
        out += '-';
    }
    for (long long i = shown; i < width; ++i) {
        out += '0';
    }
    out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace quorvel::platform::decimal
