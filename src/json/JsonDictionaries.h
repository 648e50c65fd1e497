#pragma once
// Conversions between JSON text and JSON objects used outside the models' own reading and
// writing: the module sync turns its difference document into text and back with them, the model
// validator and the position patch read stored texts through `deserializeJson`.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

class JsonDictionaries {
public:
    JsonDictionaries() = default;
    virtual ~JsonDictionaries() = default;

    /// `dict` as compact JSON text, or nothing with "Failed to convert to string: " + the reason on
    /// the error channel when it holds a value JSON cannot carry.
    std::optional<std::string> serializeDictToJson(const nlohmann::json& dict) const;
    /// The object that `text` holds. Nothing, silently, for no text and for a list; nothing, with
    /// "Failed to load json: " + the reason + " - original: " + the text on the behaviour channel,
    /// for text that does not parse.
    std::optional<nlohmann::json> deserializeJson(const std::optional<std::string>& text) const;
};

}  // namespace quorvel
