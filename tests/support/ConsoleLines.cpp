#include "support/ConsoleLines.h"

#include <algorithm>

#include "platform/runtime/Console.h"

namespace quorvel::test {

std::size_t consoleLinesContaining(const std::string& text) {
    auto lines = platform::Console::captured();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

}  // namespace quorvel::test
