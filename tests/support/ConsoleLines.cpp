/*
 * Counts captured console lines by four kinds of text match, each a predicate handed to one shared
 * counter over a snapshot of the capture.
 */
#include "support/ConsoleLines.h"

#include <algorithm>
#include <functional>

#include "platform/runtime/Console.h"

namespace quorvel::test {

namespace {

std::size_t consoleLinesWhere(const std::function<bool(const std::string&)>& match) {
    // Each call reads the capture anew, so it counts only the lines logged up to that call.
    auto lines = platform::Console::captured();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

}  // namespace

std::size_t consoleLinesContaining(const std::string& text) {
    return consoleLinesWhere(
        [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::size_t consoleLinesStartingWith(const std::string& prefix) {
    // rfind from position 0 tests only the start of the line; an empty prefix matches every line.
    return consoleLinesWhere([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::size_t consoleLinesEndingWith(const std::string& suffix) {
    return consoleLinesWhere([&](const std::string& l) {
        // The size check comes first so the offset cannot wrap around for a line shorter than the
        // suffix.
        return l.size() >= suffix.size() &&
               l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::size_t consoleLinesEqualTo(const std::string& line) {
    return consoleLinesWhere([&](const std::string& l) { return l == line; });
}

}  // namespace quorvel::test
