#pragma once
// Numbers in log texts: the shortest decimal form that reads back as the same double, a whole
// number with one digit after the point ("45.0", "7.25", "-1.0").
#include <string>

namespace quorvel {

std::string decimalText(double value);

}  // namespace quorvel
