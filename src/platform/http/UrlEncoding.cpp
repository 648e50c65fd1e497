#include "platform/http/UrlEncoding.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string scalarText(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_null()) {
        return std::string();
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void collect(const std::string& key, const nlohmann::json& value,
             std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_object()) {
        for (const auto& [sub, inner] : value.items()) {
            collect(key + "[" + sub + "]", inner, out);
        }
    } else if (value.is_array()) {
        for (const auto& inner : value) {
            collect(key + "[]", inner, out);
        }
    } else {
        out.emplace_back(key, scalarText(value));
    }
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string formEncode(const nlohmann::json& object) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (object.is_object()) {
        for (const auto& [key, value] : object.items()) {
            collect(key, value, pairs);
        }
    }
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += percentEncode(key);
        out.push_back('=');
        out += percentEncode(value);
    }
    return out;
}

bool isValidHttpUrl(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return false;
    }
    bool valid = false;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s(scheme);
            valid = (s == "http" || s == "https") && host[0] != '\0';
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return valid;
}

std::string appendQuery(const std::string& url, const std::string& query) {
    std::size_t fragment = url.find('#');
    std::string head = url.substr(0, fragment);
    std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    head += head.find('?') == std::string::npos ? "?" : "&";
    return head + query + tail;
}

}  // namespace quorvel::platform
