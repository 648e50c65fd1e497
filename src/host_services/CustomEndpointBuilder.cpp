/*
 * Assembles one CustomEndpoint that the builder holds from construction to build(). The endpoint's
 * accessors return copies, so each map setter reads the current map, edits the copy and writes it
 * back. Every check runs before any write, so a throwing call leaves the endpoint as it was.
 * build() then pushes the builder's own enabled flag into the ForwarderLocation singleton, which
 * stores it.
 */
#include "host_services/CustomEndpointBuilder.h"

#include "host_services/CustomEndpointException.h"
#include "host_services/ForwarderLocation.h"
#include "platform/http/UrlEncoding.h"

namespace quorvel {

// Header fields and custom data start present but empty, so serializeToJson writes "headers":{}
// and "customData":{}; query parameters and URL stay absent.
CustomEndpointBuilder::CustomEndpointBuilder()
    : customEndpoint_(std::make_shared<CustomEndpoint>()) {
    customEndpoint_->setHeaders(CustomEndpoint::StringMap{});
    customEndpoint_->setCustomData(nlohmann::json::object());
}

// A null argument gives a fresh endpoint with all four fields absent, so unlike the default
// constructor no empty header map or custom data is written.
CustomEndpointBuilder::CustomEndpointBuilder(std::shared_ptr<CustomEndpoint> customEndpoint)
    : customEndpoint_(customEndpoint ? std::move(customEndpoint)
                                     : std::make_shared<CustomEndpoint>()) {}

// setUrl calls this instead of the URL check directly, so a subclass can change the rule; build()
// does not check the URL again.
bool CustomEndpointBuilder::checkUrl(const std::string& urlString) const {
    return platform::isValidHttpUrl(urlString);
}

CustomEndpointBuilder& CustomEndpointBuilder::setUrl(const std::string& url) {
    if (!checkUrl(url)) {
        throw CustomEndpointException(CustomEndpointException::invalidUrl);
    }
    customEndpoint_->setUrl(url);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::setHeader(const std::string& key,
                                                        const std::string& value) {
    // Absent header fields become a one-entry map; an existing key is overwritten, so a header
    // name keeps only its last value.
    auto headers = customEndpoint_->headers().value_or(CustomEndpoint::StringMap{});
    headers[key] = value;
    customEndpoint_->setHeaders(std::move(headers));
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::removeHeader(const std::string& key) {
    // Only a present map is edited: removing from absent headers keeps them absent, and removing
    // the last key leaves an empty map, written as {}.
    if (auto headers = customEndpoint_->headers()) {
        headers->erase(key);
        customEndpoint_->setHeaders(std::move(headers));
    }
    return *this;
}

// Replaces the whole map; an empty argument leaves the header fields present and empty, unlike
// removeAllHeaders.
CustomEndpointBuilder& CustomEndpointBuilder::setHeaders(const CustomEndpoint::StringMap& headers) {
    customEndpoint_->setHeaders(headers);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::removeAllHeaders() {
    customEndpoint_->setHeaders(std::nullopt);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::setQueryStringParameter(const std::string& key,
                                                                      const std::string& value) {
    // Same copy-edit-write-back as setHeader: absent parameters become a one-entry map.
    auto parameters =
        customEndpoint_->queryStringParameters().value_or(CustomEndpoint::StringMap{});
    parameters[key] = value;
    customEndpoint_->setQueryStringParameters(std::move(parameters));
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::setQueryStringParameters(
    const CustomEndpoint::StringMap& parameters) {
    customEndpoint_->setQueryStringParameters(parameters);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::removeQueryStringParameter(const std::string& key) {
    // As with removeHeader, absent parameters stay absent, and a present map that loses its last
    // key stays present and empty.
    if (auto parameters = customEndpoint_->queryStringParameters()) {
        parameters->erase(key);
        customEndpoint_->setQueryStringParameters(std::move(parameters));
    }
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::removeAllQueryStringParameters() {
    customEndpoint_->setQueryStringParameters(std::nullopt);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::setCustomData(const nlohmann::json& data) {
    // The check comes first, so refused data leaves the earlier custom data in place.
    if (!CustomEndpoint::isValidJsonObject(data)) {
        throw CustomEndpointException(CustomEndpointException::invalidCustomData);
    }
    customEndpoint_->setCustomData(data);
    return *this;
}

CustomEndpointBuilder& CustomEndpointBuilder::removeCustomData() {
    customEndpoint_->setCustomData(std::nullopt);
    return *this;
}

// Kept only in the builder; the forwarder sees it only when build() succeeds.
CustomEndpointBuilder& CustomEndpointBuilder::setEnabled(bool enabled) {
    enabled_ = enabled;
    return *this;
}

std::shared_ptr<CustomEndpoint> CustomEndpointBuilder::build() {
    // Checked before the forwarder is touched, so a build that throws leaves the stored forwarding
    // switch unchanged.
    if (!customEndpoint_->url()) {
        throw CustomEndpointException(CustomEndpointException::missingUrl);
    }
    // Written even when false: a build() without setEnabled(true) switches forwarding off.
    ForwarderLocation::sharedInstance().setEnabled(enabled_);
    // The very object the builder keeps: setter calls on this builder after build() still change
    // the returned endpoint.
    return customEndpoint_;
}

}  // namespace quorvel
