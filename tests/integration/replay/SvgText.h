#pragma once
// Reading the replay's map.svg in tests.
#include <string>

namespace quorvel::test {

/// The value of attribute `name` of an element's start tag, or "".
inline std::string svgAttribute(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    auto at = tag.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    return tag.substr(at, tag.find('"', at) - at);
}

}  // namespace quorvel::test
