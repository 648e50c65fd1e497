/*
 * Maps a file's mode to the words a message puts after "is", testing folder, link, pipe, device
 * and socket kinds in turn, else the caller's text.
 */
#include "platform/files/FileKind.h"

#include <sys/stat.h>

namespace quorvel::platform {

std::string kindOfFile(mode_t mode, const char* otherwise) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return otherwise;
}

}  // namespace quorvel::platform
