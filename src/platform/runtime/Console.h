#pragma once
// The console: one line per call to standard error, the text written as data. Tests can capture
// the lines.
#include <functional>
#include <string>
#include <vector>

namespace quorvel::platform {

class Console {
public:
    /// Writes one console entry (a trailing newline is added).
    static void log(const std::string& text);
    /// Lines written so far while capture is on (for tests).
    static void setCapture(bool capture);
    static std::vector<std::string> captured();
    static void clearCaptured();
    /// Silences standard error output (captured lines are still kept).
    static void setMuted(bool muted);
};

/// Standard output, for the few messages that go there rather than to the console.
void writeStandardOutput(const std::string& text);

}  // namespace quorvel::platform
