#pragma once
#include <string>

namespace quorvel::platform {

/// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF).
bool isValidUtf8(const std::string& bytes);

}  // namespace quorvel::platform
