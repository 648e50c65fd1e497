/*
 * Reads and writes the stored JSON form of a host endpoint through the json_text reader and
 * writer. fromJson rejects any text that does not hold an object, then fills each field only when
 * its member has the expected shape, so a malformed member costs only that field. serializeToJson
 * puts in only the fields that are present and writes compact text. When writing fails, it logs a
 * view in which the URL passes through urlForLog, header and query values are replaced by
 * "<redacted>", and custom data passes through textWithoutCredentials.
 */
#include "transport/CustomEndpoint.h"

#include "base/BackendUrls.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "json/JsonText.h"

namespace quorvel {
namespace {

/// The member under `key` when it is an object of texts only; nothing otherwise.
std::optional<CustomEndpoint::StringMap> stringMap(const nlohmann::json& object,
                                                   const std::string& key) {
    // A missing member and a member that is not an object both give nothing, which leaves the
    // field absent rather than empty.
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        return std::nullopt;
    }
    CustomEndpoint::StringMap map;
    for (const auto& [name, value] : found->items()) {
        // One non-text value rejects the whole map instead of dropping that entry: {"a": "x", "b":
        // 1} gives nothing, so the field stays absent.
        if (!value.is_string()) {
            return std::nullopt;
        }
        map[name] = value.get<std::string>();
    }
    return map;
}

/// Header and query values may be the host's keys: only their names are shown.
nlohmann::json namesOnly(const CustomEndpoint::StringMap& map) {
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& entry : map) {
        shown[entry.first] = "<redacted>";
    }
    return shown;
}

}  // namespace

// Arrays and scalars fail the object test even when they could be written, and
// json_text::isWritable judges the nested values.
bool CustomEndpoint::isValidJsonObject(const nlohmann::json& data) {
    return data.is_object() && json_text::isWritable(data);
}

std::shared_ptr<CustomEndpoint> CustomEndpoint::fromJson(const std::string& json,
                                                         std::string* error) {
    json_text::ParseResult parsed = json_text::parse(json);
    // Two failures are told apart: a text that is not JSON reports the reader's own error, while
    // valid JSON that is not an object (for example "[1]") reports the fixed message.
    if (!parsed.value || !parsed.value->is_object()) {
        if (error) {
            *error = parsed.value ? "the JSON text holds no object" : parsed.error;
        }
        return nullptr;
    }
    const nlohmann::json& object = *parsed.value;
    auto endpoint = std::make_shared<CustomEndpoint>();
    // A "url" that is not a text leaves url_ absent instead of failing the whole read.
    if (auto url = object.find(keyUrl); url != object.end() && url->is_string()) {
        endpoint->url_ = url->get<std::string>();
    }
    endpoint->headers_ = stringMap(object, keyHeaders);
    endpoint->queryStringParameters_ = stringMap(object, keyQueryStringParam);
    // Only an object is kept as custom data; an array or scalar under "customData" is dropped.
    if (auto custom = object.find(keyCustom); custom != object.end() && custom->is_object()) {
        endpoint->customData_ = *custom;
    }
    return endpoint;
}

std::optional<std::string> CustomEndpoint::serializeToJson() const {
    nlohmann::json object = nlohmann::json::object();
    if (url_) {
        object[keyUrl] = *url_;
    }
    if (headers_) {
        object[keyHeaders] = *headers_;
    }
    if (queryStringParameters_) {
        object[keyQueryStringParam] = *queryStringParameters_;
    }
    if (customData_) {
        object[keyCustom] = *customData_;
    }
    // On failure, `invalid` marks a value the writer cannot represent; in any other failure,
    // `error` carries the writer's reason.
    json_text::WriteResult written = json_text::write(object);
    if (written.text) {
        return written.text;
    }
    if (written.invalid) {
        // The logged view keeps only header and query names, so no value reaches the error
        // channel.
        nlohmann::json shown = nlohmann::json::object();
        if (url_) {
            shown[keyUrl] = urlForLog(*url_);
        }
        if (headers_) {
            shown[keyHeaders] = namesOnly(*headers_);
        }
        if (queryStringParameters_) {
            shown[keyQueryStringParam] = namesOnly(*queryStringParameters_);
        }
        Log::logErrors(
            "CUSTOM ENDPOINT is not a valid json object: " + shown.dump() +
            (customData_ ? " customData: " + textWithoutCredentials(*customData_) : std::string()));
    } else {
        Log::logErrors("CUSTOM ENDPOINT Failed to convert to string: " + written.error);
    }
    return std::nullopt;
}

}  // namespace quorvel
