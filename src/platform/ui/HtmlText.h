#pragma once
// HTML shown in the headless screens: read as text only. Markup is dropped, line breaks kept,
// entities decoded; scripts, styles and comments are dropped whole, and nothing is fetched,
// followed or run: links are their text, images nothing.
#include <optional>
#include <string>

namespace quorvel::platform {

/// The text of an HTML document; nothing when the bytes are not UTF-8.
std::optional<std::string> htmlToText(const std::string& html);

}  // namespace quorvel::platform
