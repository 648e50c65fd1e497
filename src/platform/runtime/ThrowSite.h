#pragma once
// The stack where the calling thread's latest exception was thrown.

namespace quorvel::platform {

inline constexpr int kThrowSiteFrames = 64;

/// Copies the return addresses of the stack where `object` (a thrown exception object) was
/// thrown into `frames` (room for kThrowSiteFrames) and answers how many; 0 when `object` is not
/// the calling thread's latest throw.
int throwSiteFrames(void* object, void** frames);

}  // namespace quorvel::platform
