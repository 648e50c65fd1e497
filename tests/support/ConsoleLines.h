#pragma once
// Looking up log lines in the captured console.
#include <cstddef>
#include <string>

namespace quorvel::test {

/// How many captured console lines contain `text`.
std::size_t consoleLinesContaining(const std::string& text);

}  // namespace quorvel::test
