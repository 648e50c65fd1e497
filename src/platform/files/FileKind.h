#pragma once
// The words for a kind of file, as the messages about a file that is not a regular one say it.
// Internal to the platform: no header a host includes reaches it.
#include <sys/types.h>

#include <string>

namespace quorvel::platform {

/// What a file of `mode` is, as a sentence names it after "is": "a folder", "a symbolic link",
/// "a named pipe", "a character device", "a block device" or "a socket"; `otherwise` for any
/// other kind (a regular file among them).
std::string kindOfFile(mode_t mode, const char* otherwise);

}  // namespace quorvel::platform
