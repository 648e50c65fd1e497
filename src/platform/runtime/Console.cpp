/*
 * Keeps one process-wide console state behind a single mutex and routes each entry through it.
 * `log` adds the text to the captured lines when capture is on, and writes it with a newline to
 * file descriptor 2 unless the console is muted. The state is built on first use, and it clears
 * itself only on a full reset. `writeStandardOutput` writes to descriptor 1 and never touches that
 * state.
 */
#include "platform/runtime/Console.h"

#include <unistd.h>

#include <mutex>

#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {
struct ConsoleState {
    std::mutex mutex;
    bool capture = false;
    bool muted = false;
    std::vector<std::string> lines;
};
ConsoleState& consoleState() {
    // The lambda runs once, so the reset hook is registered exactly once, and the state is never
    // deleted, so it stays valid for the rest of the process.
    static ConsoleState* s = [] {
        auto* made = new ConsoleState;
        atPlatformReset(PlatformService::Console, [made](ResetDepth depth) {
            // Objects and ChildStart resets leave capture, muting and the captured lines as they
            // are; only a full reset returns them to defaults.
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->capture = false;
                made->muted = false;
                made->lines.clear();
            }
        });
        return made;
    }();
    return *s;
}
void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A failed or zero-byte write drops the rest of the text without reporting it. A short
        // write resumes where it stopped: writing 25 bytes of which 10 go out leaves 15 for the
        // next pass.
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
}  // namespace

void Console::log(const std::string& text) {
    auto& s = consoleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capture) {
        s.lines.push_back(text);
    }
    // Capture and muting are independent, so a muted, capturing console still records each line
    // without writing it.
    if (!s.muted) {
        writeAll(2, text + "\n");
    }
}

void Console::setCapture(bool capture) {
    auto& s = consoleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capture = capture;
}

std::vector<std::string> Console::captured() {
    auto& s = consoleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lines;
}

void Console::clearCaptured() {
    auto& s = consoleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.clear();
}

void Console::setMuted(bool muted) {
    auto& s = consoleState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.muted = muted;
}

void writeStandardOutput(const std::string& text) {
    writeAll(1, text + "\n");
}

}  // namespace quorvel::platform
