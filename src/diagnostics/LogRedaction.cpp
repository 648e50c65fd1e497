/*
 * Turns a JSON value into compact text for logs, leaving out the values under credential keys, and
 * lists header names without their values. write walks objects and arrays recursively, emitting
 * each key, and the key's value only when the key is not a credential key. Keys and scalars go
 * through the library's dump, which replaces invalid UTF-8 instead of throwing.
 */
#include "diagnostics/LogRedaction.h"

#include <set>

namespace quorvel {
namespace {

// Exact, case-sensitive match: "Access_Token" is not in the set, so its value is written.
bool isCredentialKey(const std::string& key) {
    static const std::set<std::string> keys = {"access_token", "refresh_token", "secret",
                                               "client_secret"};
    return keys.count(key) != 0;
}

std::string quotedText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nesting is bounded so that a value deeper than any reader accepts cannot exhaust the stack here.
constexpr int kMaxDepth = 512;

void write(const nlohmann::json& value, std::string& out, int depth = 0) {
    // At depth 512 a container becomes the string "...", while scalars at that depth are still
    // written.
    if ((value.is_object() || value.is_array()) && depth >= kMaxDepth) {
        out += "\"...\"";
        return;
    }
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            out += first ? "" : ",";
            first = false;
            out += quotedText(key);
            // A credential key is kept without colon or value, so {"secret":"x","a":1} becomes
            // {"secret","a":1}.
            if (!isCredentialKey(key)) {
                out += ':';
                write(member, out, depth + 1);
            }
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += i > 0 ? "," : "";
            write(value[i], out, depth + 1);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace

std::string textWithoutCredentials(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

// Only names are written, each quoted, in the map's sorted order: headers b and a give ["a", "b"].
std::string headerNamesForLog(const std::map<std::string, std::string>& headers) {
    std::string out = "[";
    for (const auto& [name, value] : headers) {
        out += (out.size() > 1 ? ", " : "") + quotedText(name);
    }
    return out + "]";
}

}  // namespace quorvel
