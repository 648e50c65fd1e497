// stand-in until the owning subsystem lands
#include "host_services/CustomEndpoint.h"

#include "diagnostics/Log.h"
#include "platform/runtime/JsonLimits.h"

namespace quorvel {
namespace {

// Nothing when the key is missing or is not an object, so such a field stays absent. Non-text
// values are dropped, so {"a":"x","b":1} gives {a:x}, and an object holding no texts gives an
// empty map rather than nothing.
std::optional<CustomEndpoint::StringMap> stringMap(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        return std::nullopt;
    }
    CustomEndpoint::StringMap map;
    for (const auto& [name, value] : found->items()) {
        if (value.is_string()) {
            map[name] = value.get<std::string>();
        }
    }
    return map;
}

}  // namespace

std::shared_ptr<CustomEndpoint> CustomEndpoint::fromJson(const std::string& json) {
    std::string error;
    auto parsed = platform::parseJsonText(json, false, &error);
    // A parse failure logs the parser's error text; JSON that parses but is not an object logs
    // "not an object".
    if (!parsed || !parsed->is_object()) {
        Log::logErrors("CustomEndpoint - the stored endpoint cannot be read: " +
                       (parsed ? std::string("not an object") : error));
        return nullptr;
    }
    const nlohmann::json& object = *parsed;
    auto endpoint = std::make_shared<CustomEndpoint>();
    // A URL of the wrong type is left absent instead of refusing the whole record.
    if (auto url = object.find("url"); url != object.end() && url->is_string()) {
        endpoint->url_ = url->get<std::string>();
    }
    endpoint->headers_ = stringMap(object, "headers");
    endpoint->queryStringParameters_ = stringMap(object, "queryStringParameters");
    // Only an object is kept; an array or scalar under "customData" leaves it absent.
    if (auto custom = object.find("customData"); custom != object.end() && custom->is_object()) {
        endpoint->customData_ = *custom;
    }
    return endpoint;
}

std::optional<std::string> CustomEndpoint::serializeToJson() const {
    nlohmann::json object = nlohmann::json::object();
    if (url_) {
        object["url"] = *url_;
    }
    if (headers_) {
        object["headers"] = *headers_;
    }
    if (queryStringParameters_) {
        object["queryStringParameters"] = *queryStringParameters_;
    }
    if (customData_) {
        object["customData"] = *customData_;
    }
    // dump throws on a text that is not valid UTF-8 in any field, header values included; that
    // becomes nothing instead of an exception.
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace quorvel
