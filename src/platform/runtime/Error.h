#pragma once
// An error as the platform's services report it: a domain, a code within the domain and a readable
// description.
#include <string>

namespace quorvel::platform {

struct Error {
    std::string domain;
    int code = 0;
    std::string localizedDescription;

    /// "Error Domain=<domain> Code=<code> \"<description>\""
    std::string description() const {
        return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
               localizedDescription + "\"";
    }
    bool operator==(const Error& o) const {
        return domain == o.domain && code == o.code &&
               localizedDescription == o.localizedDescription;
    }
};

}  // namespace quorvel::platform
