#pragma once
// The host's own HTTP endpoint to which delivered positions are forwarded: URL, header fields,
// query-string parameters and the host's data copied into every forwarded position. Its JSON form
// {"url", "headers", "queryStringParameters", "customData"} is how the forwarder stores it; an
// absent field is left out, an empty map is written as an empty object.
//
// stand-in until the owning subsystem lands: the four properties and the JSON form, without the
// builder.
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

    /// The endpoint of a JSON text, or null when the text holds no JSON object.
    static std::shared_ptr<CustomEndpoint> fromJson(const std::string& json);
    /// The compact JSON text, or nothing when the custom data cannot be written.
    std::optional<std::string> serializeToJson() const;

private:
    std::optional<std::string> url_;
    std::optional<StringMap> headers_;
    std::optional<StringMap> queryStringParameters_;
    std::optional<nlohmann::json> customData_;
};

}  // namespace quorvel
