#pragma once
// Lengths of host texts as the user sees them: extended grapheme clusters (a flag, an emoji
// joined with zero-width joiners or a letter with combining marks is one character).
#include <cstddef>
#include <string>

namespace quorvel {

/// The number of extended grapheme clusters in UTF-8 text (ill-formed bytes count as one
/// replacement character each).
std::size_t graphemeClusterCount(const std::string& utf8);

}  // namespace quorvel
