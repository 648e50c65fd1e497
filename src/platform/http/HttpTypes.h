#pragma once
// Value types of the HTTP client: methods, header maps, requests, responses and the session's
// settings.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"

namespace quorvel::platform {

enum class HttpMethod { Options, Get, Head, Post, Put, Patch, Delete, Trace, Connect };

/// The upper-case method name ("GET", "POST", ...).
const char* httpMethodName(HttpMethod method);

/// Orders header names without regard to ASCII letter case, as HTTP compares them.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

/// Header fields by name; names compare without regard to letter case.
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

/// How the parameters of a request travel.
enum class ParameterEncoding {
    /// A compact JSON body ("Content-Type: application/json" unless the caller gave one).
    Json,
    /// A query string for GET, HEAD and DELETE; a form body otherwise
    /// ("Content-Type: application/x-www-form-urlencoded; charset=utf-8" unless the caller gave
    /// one).
    UrlForm,
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    /// A JSON object, or nothing for no parameters.
    std::optional<nlohmann::json> parameters;
    ParameterEncoding encoding = ParameterEncoding::Json;
    /// The caller's header fields; they win over the client's default fields of the same name.
    HttpHeaders headers;
};

/// A multipart/form-data upload of one file part. The body is built from the file after the call
/// that starts the upload has returned.
struct UploadRequest {
    HttpMethod method = HttpMethod::Post;
    std::string url;
    /// The local file sent as the part.
    std::string filePath;
    /// The part's form field name.
    std::string fieldName;
    HttpHeaders headers;
    /// Called on the main loop once the body is built, just before it is sent; not called when the
    /// body cannot be built.
    std::function<void()> bodyBuilt;
};

struct HttpResponse {
    /// The HTTP status; absent when no HTTP reply arrived (not sent, no connection, time-out,
    /// transport error).
    std::optional<int> status;
    /// The reply's status line ("HTTP/1.1 200 OK"); empty without a reply.
    std::string statusLine;
    /// The reply's header fields (repeated fields joined with ", ").
    HttpHeaders headers;
    /// The raw body.
    std::string body;
    /// The body read as JSON, top-level fragments allowed; JSON null for every 204 and 205 reply.
    std::optional<nlohmann::json> json;
    /// Why `json` is absent: the transport's failure when no reply arrived, otherwise why the body
    /// did not read as JSON. Empty when `json` is present.
    std::string failure;
    /// False when the request never left the client (bad URL, parameters or header fields that
    /// cannot be encoded, an upload body that cannot be built).
    bool sent = false;
};

using HttpCompletion = std::function<void(const HttpResponse&)>;

/// Settings of the default session. Time-outs are in real time: they measure the transfer, which
/// runs while virtual time stands still.
struct HttpConfiguration {
    /// Longest wait for a connection (the name's lookup, TCP, a proxy's tunnel and TLS).
    Duration connectTimeout = std::chrono::seconds(30);
    /// Longest time for the whole exchange, from its start to the last byte of the reply,
    /// redirects included, however slowly the peer sends.
    Duration timeout = std::chrono::seconds(60);
};

}  // namespace quorvel::platform
