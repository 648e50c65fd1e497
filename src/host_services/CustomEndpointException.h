#pragma once
// The failures of CustomEndpointBuilder, thrown by its checking operations. Each carries a code
// (its raw value) in the domain "Quorvel.CustomEndpointException" and bridges to the platform's
// error value with that domain and code.
#include <exception>
#include <optional>
#include <string>

#include "platform/runtime/Error.h"

namespace quorvel {

class CustomEndpointException : public std::exception {
public:
    enum Code : int {
        /// setUrl was given a text that is not an absolute http or https URL with a host.
        invalidUrl = 0,
        /// build() on an endpoint without URL.
        missingUrl = 1,
        /// setCustomData was given a map JSON cannot carry.
        invalidCustomData = 2,
    };

    static inline const std::string domain = "Quorvel.CustomEndpointException";

    explicit CustomEndpointException(Code code);
    /// The failure of a raw value: 0, 1 and 2; nothing for every other integer.
    static std::optional<CustomEndpointException> fromRawValue(int rawValue);

    Code code() const { return code_; }
    int rawValue() const { return static_cast<int>(code_); }
    /// The bridged error: this domain, the raw value as its code.
    platform::Error error() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Code code_;
    std::string message_;
};

}  // namespace quorvel
