#pragma once
// Text from outside the replay (file paths, the names of the files it reads, a URL from the command
// line, the framework's console lines) on its way into JSON, which holds UTF-8 text only: a path
// may hold any byte but '/' and NUL.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/Utf8.h"

namespace quorvel::replay {

/// `text` in a file the replay's processes hand each other (a launch file, the baseline's), which
/// must give back the same bytes: the text itself when it is UTF-8, otherwise
/// {"bytes": "<two hexadecimal digits per byte>"}.
nlohmann::json exactTextJson(const std::string& text);
/// The same for a text that may be absent (null).
nlohmann::json exactTextJson(const std::optional<std::string>& text);
/// The bytes `exactTextJson` was given. Throws nlohmann::json::exception for another value.
std::string exactTextFrom(const nlohmann::json& value);
/// The same for a text that may be absent (null).
std::optional<std::string> optionalExactTextFrom(const nlohmann::json& value);

/// Such text as the outputs show it (report.json, the summary, the map's title): the platform's,
/// which the track reader's refusals use too.
using platform::shownText;

}  // namespace quorvel::replay
