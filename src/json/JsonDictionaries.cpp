/*
 * Thin wrappers over json_text::write and json_text::parse that turn their results into optional
 * values, logging write refusals and writer failures on the error channel and parse failures on
 * the behaviour channel.
 */
#include "json/JsonDictionaries.h"

#include "diagnostics/Log.h"
#include "json/JsonText.h"

namespace quorvel {

std::optional<std::string> JsonDictionaries::serializeDictToJson(const nlohmann::json& dict) const {
    json_text::WriteResult result = json_text::write(dict);
    // A refused value and a writer failure get different messages, but in both cases `text` is
    // empty, so the move below returns nothing.
    if (result.invalid) {
        Log::logErrors(
            "Failed to convert to string: the value holds a number that is not finite "
            "or nests too deep");
    } else if (!result.text) {
        Log::logErrors("Failed to convert to string: " + result.error);
    }
    return std::move(result.text);
}

std::optional<nlohmann::json> JsonDictionaries::deserializeJson(
    const std::optional<std::string>& text) const {
    if (!text) {
        return std::nullopt;
    }
    json_text::ParseResult parsed = json_text::parse(*text);
    if (!parsed.value) {
        Log::logBehaviour("Failed to load json: " + parsed.error + " - original: " + *text);
        return std::nullopt;
    }
    // parse already rejects fragments, so the only other shape that reaches here is a list, which
    // gives nothing without a log.
    if (!parsed.value->is_object()) {
        return std::nullopt;
    }
    return std::move(parsed.value);
}

}  // namespace quorvel
