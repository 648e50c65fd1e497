#pragma once
// Backend bases as the framework's backend settings and the replay's --backend take or refuse
// them: one rule, one table for both entries.
#include <string>
#include <vector>

namespace quorvel::test {

struct BackendBaseCase {
    std::string base;
    /// Why it is refused; empty when it is taken.
    std::string refusal;
};

inline const std::vector<BackendBaseCase>& backendBaseCases() {
    static const std::string httpsOnly =
        "the backend is reached by HTTPS only (a base starts with \"https://\")";
    static const std::string noHost = "it names no host";
    static const std::string space = "it holds a space or a control character";
    static const std::string port = "the port must be a whole number from 1 to 65535";
    static const std::string query =
        "a base holds no query (?) or fragment (#): the framework appends its paths";
    static const std::vector<BackendBaseCase> cases = {
        {"https://api.example.org", ""},
        // Schemes are read without regard to letter case.
        {"HTTPS://Api.Example.org", ""},
        {"HttpS://127.0.0.1:8443/", ""},
        {"https://127.0.0.1:1", ""},
        {"https://127.0.0.1:65535", ""},
        {"https://[::1]:8443", ""},
        {"https://api.example.org/prefix", ""},
        {"https://localhost.", ""},
        // An international name: the HTTP client converts it.
        {"https://b\u00fccher.example", ""},
        {"http://api.example.org", httpsOnly},
        {"ftp://api.example.org", httpsOnly},
        {"api.example.org", httpsOnly},
        {"https:/api.example.org", httpsOnly},
        {"", httpsOnly},
        {"https://", noHost},
        {"https:///", noHost},
        {"https://?x", noHost},
        {"https://#f", noHost},
        {"https://:8443", noHost},
        {"https:// host", space},
        {"https://api.example.org/a b", space},
        {"https://api.example.org\t", space},
        {"https://127.0.0.1:70000", port},
        {"https://127.0.0.1:0", port},
        {"https://api.example.org:", port},
        {"https://api.example.org:84x3", port},
        {"https://api.example.org:-443", port},
        {"https://api.example.org?x=1", query},
        {"https://api.example.org/v2#top", query},
        {"https://[::1", "the host \"[::1\" is no IPv6 address in brackets"},
        {"https://[::1]x", "the host \"[::1]x\" is no IPv6 address in brackets"},
        {"https://api<1>.example.org",
         "the host \"api<1>.example.org\" holds \"<\", which no host name holds"},
    };
    return cases;
}

}  // namespace quorvel::test
