/*
 * Gives each builder failure code a name for what(), such as
 * "Quorvel.CustomEndpointException.missingUrl". It also turns raw integers back into failures and
 * bridges a failure to the platform error value under the shared domain.
 */
#include "host_services/CustomEndpointException.h"

namespace quorvel {
namespace {

std::string describe(CustomEndpointException::Code code) {
    switch (code) {
        case CustomEndpointException::invalidUrl:
            return "invalidUrl";
        case CustomEndpointException::missingUrl:
            return "missingUrl";
        case CustomEndpointException::invalidCustomData:
            return "invalidCustomData";
    }
    // Reached only by a Code value cast from an integer outside the three cases.
    return "unknown";
}

}  // namespace

CustomEndpointException::CustomEndpointException(Code code)
    : code_(code), message_(domain + "." + describe(code)) {}

// For example, 1 gives missingUrl, while 3 or -1 give nothing.
std::optional<CustomEndpointException> CustomEndpointException::fromRawValue(int rawValue) {
    switch (rawValue) {
        case invalidUrl:
        case missingUrl:
        case invalidCustomData:
            return CustomEndpointException(static_cast<Code>(rawValue));
        default:
            return std::nullopt;
    }
}

// For missingUrl the message reads "The operation couldn't be completed.
// (Quorvel.CustomEndpointException error 1.)".
platform::Error CustomEndpointException::error() const {
    return platform::Error{domain, rawValue(),
                           "The operation couldn't be completed. (" + domain + " error " +
                               std::to_string(rawValue()) + ".)"};
}

}  // namespace quorvel
