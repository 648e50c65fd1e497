#pragma once
// Looking up log lines in the captured console.
#include <cstddef>
#include <string>

namespace quorvel::test {

/// How many captured console lines contain `text`.
std::size_t consoleLinesContaining(const std::string& text);
/// How many captured console lines start with `prefix`.
std::size_t consoleLinesStartingWith(const std::string& prefix);
/// How many captured console lines end with `suffix`.
std::size_t consoleLinesEndingWith(const std::string& suffix);
/// How many captured console lines are exactly `line`.
std::size_t consoleLinesEqualTo(const std::string& line);

}  // namespace quorvel::test
