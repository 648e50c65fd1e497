#pragma once
// The host's own HTTP endpoint to which delivered positions are forwarded: URL, header fields,
// query-string parameters and the host's data copied into every forwarded position. Its JSON form
// {"url", "headers", "queryStringParameters", "customData"} is how the forwarder stores it; an
// absent field is left out, an empty map is written as an empty object, so absent and empty
// survive a write and a read.
//
// An endpoint is shared by reference: the host, any builder made from it and the forwarder hold
// the same object, and a property write changes what the next forward uses at once. Property
// writes test nothing; only CustomEndpointBuilder checks what it is given.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/Object.h"

namespace quorvel {

class CustomEndpoint : public platform::Object {
public:
    using StringMap = std::map<std::string, std::string>;

    static inline const std::string keyUrl = "url";
    static inline const std::string keyHeaders = "headers";
    static inline const std::string keyQueryStringParam = "queryStringParameters";
    static inline const std::string keyCustom = "customData";

    CustomEndpoint() = default;

    std::optional<std::string> url() const { return url_; }
    void setUrl(std::optional<std::string> url) { url_ = std::move(url); }
    std::optional<StringMap> headers() const { return headers_; }
    void setHeaders(std::optional<StringMap> headers) { headers_ = std::move(headers); }
    std::optional<StringMap> queryStringParameters() const { return queryStringParameters_; }
    void setQueryStringParameters(std::optional<StringMap> parameters) {
        queryStringParameters_ = std::move(parameters);
    }
    std::optional<nlohmann::json> customData() const { return customData_; }
    void setCustomData(std::optional<nlohmann::json> data) { customData_ = std::move(data); }

    /// The endpoint of a JSON text; null, with the reader's reason in `error` when given, for a
    /// text that is not JSON or holds no object. A member of the wrong type leaves its field
    /// absent ("headers" and "queryStringParameters" need every value to be a text); other members
    /// are ignored and none is required.
    static std::shared_ptr<CustomEndpoint> fromJson(const std::string& json,
                                                    std::string* error = nullptr);
    /// The compact JSON text, or nothing (logged on the error channel) when the custom data holds
    /// a value JSON cannot carry or the text cannot be written.
    std::optional<std::string> serializeToJson() const;

    /// True when `data` is a map whose values, at any depth, are texts, finite numbers, Booleans,
    /// null, lists or maps of such values.
    static bool isValidJsonObject(const nlohmann::json& data);

private:
    std::optional<std::string> url_;
    std::optional<StringMap> headers_;
    std::optional<StringMap> queryStringParameters_;
    std::optional<nlohmann::json> customData_;
};

}  // namespace quorvel
