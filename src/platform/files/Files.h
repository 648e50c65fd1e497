#pragma once
// Files of the host application's Documents directory. Every file the framework creates is
// readable by the owner only (0600).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/Clock.h"

struct statx;

namespace quorvel::platform {

class Files {
public:
    /// The Documents directory (a setting; defaults to $HOME/Documents, created on first use of
    /// each setting).
    static std::string documentsDirectory();
    static void setDocumentsDirectory(const std::string& path);
    /// Joins the Documents directory and a file name.
    static std::string documentsPath(const std::string& name);

    static bool exists(const std::string& path);
    static bool isRegularFile(const std::string& path);
    static bool isDirectory(const std::string& path);
    /// Appends `line` and a newline in one write, creating the file (0600) when missing. Appends
    /// from the process never interleave.
    static bool appendLine(const std::string& path, const std::string& line);
    /// The same append to a file kept open between calls (a log file): it is opened (created 0600
    /// when missing; `created` tells) on its first append, and opened again when it was removed
    /// since. A few files stay open at a time; the one unused longest is closed first.
    static bool appendLineKeepingOpen(const std::string& path, const std::string& line,
                                      bool* created = nullptr);
    /// Writes the `size` bytes at `bytes` to the open file `fd`, again where a write was
    /// interrupted or wrote part of them. False when a write fails (errno tells why) or writes
    /// nothing.
    static bool writeFully(int fd, const void* bytes, std::size_t size);
    static bool writeFully(int fd, std::string_view bytes) {
        return writeFully(fd, bytes.data(), bytes.size());
    }
    /// Closes every file `appendLineKeepingOpen` keeps open (a new day's files replace them).
    static void closeKeptFiles();
    /// Replaces the whole file with `contents` (written to a temporary file, then renamed).
    static bool writeWhole(const std::string& path, const std::string& contents);
    static std::optional<std::string> readWhole(const std::string& path);
    /// Reads an input file that must be a regular file of at most `limit` bytes; never blocks on a
    /// pipe and never reads a device. Nothing, with `error` naming the path (as shownText shows
    /// it) and the reason, for a file that cannot be opened, is not a regular file (a device, a
    /// named pipe, a folder), or holds more than `limit` bytes (`what` names the file in that
    /// text: "a track file").
    static std::optional<std::string> readInputFile(const std::string& path, std::size_t limit,
                                                    const std::string& what, std::string* error);
    /// Names of the entries directly in `directory` (hidden ones included, no recursion).
    static std::vector<std::string> list(const std::string& directory);
    /// Creation time of an entry: the file system's birth time, or (where the file system keeps
    /// none) the last status change time. Nothing when the entry does not exist.
    static std::optional<TimePoint> creationTime(const std::string& path);
    /// Overrides the creation time reported for a path (tests of age-based pruning).
    static void setCreationTimeOverride(const std::string& path, std::optional<TimePoint> time);
    /// Removes a regular file; refuses directories. Answers whether the file is gone.
    static bool removeFile(const std::string& path);
    static bool createDirectories(const std::string& path);
    /// Permission bits of an entry (for tests), or nothing.
    static std::optional<unsigned> mode(const std::string& path);

    /// The system's temporary folder, where a program makes folders of its own: the first of
    /// TMPDIR, TMP, TEMP and TEMPDIR that is set, else /tmp. Nothing, with `error` set, when that
    /// names no folder (a missing path, an empty text, a file): the error names the variable, what
    /// it names and why, and says that `whose` ("the replay") makes its temporary folders there.
    static std::optional<std::string> systemTemporaryDirectory(const std::string& whose,
                                                               std::string* error);
    /// Makes a folder of the owner's only (0700) in systemTemporaryDirectory(), named `prefix`, a
    /// dash and six random characters: its path. Nothing, with `error` set, when that folder names
    /// no folder (as there) or no folder can be made in it (read-only, /proc): the error names the
    /// variable, what it names and the system's reason in the same way.
    static std::optional<std::string> makeTemporaryDirectory(const std::string& prefix,
                                                             const std::string& whose,
                                                             std::string* error);
};

namespace detail {
/// The creation time a statx record gives: the birth time when the file system keeps one (a zero
/// birth time, as some images carry, counts as none), otherwise the last status change time.
TimePoint creationTimeFromStatx(const struct ::statx& record);
}  // namespace detail

}  // namespace quorvel::platform
