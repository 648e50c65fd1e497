#pragma once
// Assembles the host's CustomEndpoint. Every setter writes into the endpoint object at once and
// returns the builder, so that calls chain; build() hands out that same object (not a copy) and
// writes the builder's switch into the forwarder: a builder whose setEnabled was never called
// switches forwarding off when it builds. build() does not install the endpoint: the host passes
// the result to the facade's setCustomEndpointWithEndpoint.
//
//   auto endpoint = CustomEndpointBuilder()
//                       .setUrl("https://hooks.example.org/positions")
//                       .setHeader("X-Api-Key", key)
//                       .setEnabled(true)
//                       .build();
//
// setUrl, setCustomData and build throw CustomEndpointException and then change nothing.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/Object.h"
#include "transport/CustomEndpoint.h"

namespace quorvel {

class CustomEndpointBuilder : public platform::Object {
public:
    /// A new endpoint with empty header fields and empty custom data, no URL and no parameters.
    CustomEndpointBuilder();
    /// Works on `customEndpoint` itself, unchanged and uncopied.
    explicit CustomEndpointBuilder(std::shared_ptr<CustomEndpoint> customEndpoint);

    bool enabled() const { return enabled_; }

    /// True for an absolute http or https URL with a host: a forward can go nowhere else.
    virtual bool checkUrl(const std::string& urlString) const;
    /// Throws invalidUrl when checkUrl refuses the text.
    CustomEndpointBuilder& setUrl(const std::string& url);
    CustomEndpointBuilder& setHeader(const std::string& key, const std::string& value);
    /// Absent header fields stay absent.
    CustomEndpointBuilder& removeHeader(const std::string& key);
    CustomEndpointBuilder& setHeaders(const CustomEndpoint::StringMap& headers);
    /// The header fields become absent, not empty.
    CustomEndpointBuilder& removeAllHeaders();
    CustomEndpointBuilder& setQueryStringParameter(const std::string& key,
                                                   const std::string& value);
    CustomEndpointBuilder& setQueryStringParameters(const CustomEndpoint::StringMap& parameters);
    CustomEndpointBuilder& removeQueryStringParameter(const std::string& key);
    CustomEndpointBuilder& removeAllQueryStringParameters();
    /// Throws invalidCustomData when `data` is not a map JSON can carry.
    CustomEndpointBuilder& setCustomData(const nlohmann::json& data);
    CustomEndpointBuilder& removeCustomData();
    CustomEndpointBuilder& setEnabled(bool enabled);
    /// Throws missingUrl when the endpoint has no URL; otherwise writes the builder's switch into
    /// the forwarder and returns the endpoint object.
    std::shared_ptr<CustomEndpoint> build();

private:
    const std::shared_ptr<CustomEndpoint> customEndpoint_;
    bool enabled_ = false;
};

}  // namespace quorvel
