#pragma once
#include <string>

namespace quorvel::platform {

/// A new random (version 4) UUID as 36 upper-case characters, 8-4-4-4-12.
std::string newUuidString();

/// Seeds the UUID generator (deterministic replays and tests); unseeded it draws from the OS.
void seedUuidGenerator(unsigned long long seed);

}  // namespace quorvel::platform
