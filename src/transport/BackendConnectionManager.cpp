/*
 * Sends HTTP requests through the shared session and turns the replies into JSON plus a status
 * code for callers. requestApi records each call in a Sent (method, URL, parameters, optional call
 * id, callback, start time) that the reply closure keeps alive. replyReceived logs the outcome,
 * normalises the reply body and tags it with the call id. It treats a backend 401, or a 400 naming
 * an invalid client id or secret, as lost credentials: both tokens are deleted and registration
 * starts again. getPartnerts returns raw text instead of JSON, and uploadCrash sends a file under
 * the field name log, each with its own reply handling.
 */
#include "transport/BackendConnectionManager.h"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "base/BackendUrls.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/http/HttpSession.h"
#include "platform/runtime/Utf8.h"
#include "registration_model/ModuleKeys.h"
#include "transport/PToken.h"

namespace quorvel {

// Kept for the reply: its log lines repeat the method, URL and parameters, and the start time
// gives the elapsed interval.
struct BackendConnectionManager::Sent {
    HttpMethod method;
    std::string url;
    std::optional<nlohmann::json> params;
    std::optional<std::int64_t> idCall;
    ReplyCallback callback;
    platform::TimePoint start;
};

namespace {

// False when the suffix is longer than the text, so compare is never given a start position past
// the text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string jsonForLog(const std::optional<nlohmann::json>& value) {
    // Credentials are removed from logged JSON; absent parameters are logged as nil.
    return value ? textWithoutCredentials(*value) : std::string("nil");
}

// A reply longer than this is logged by its size: its whole text would swell the log lines (and
// take a copy of the reply to write them).
constexpr std::size_t kLongReplyBytes = 16 * 1024;

/// The reply's parsed value as the reply's log lines show it.
std::string replyForLog(const platform::HttpResponse& response) {
    // Called only for a parsed reply. A 20000-byte body with a non-null value logs as (20000 bytes
    // of JSON); a body of 16 KiB or less, or a null value, is logged in full without credentials.
    if (response.body.size() > kLongReplyBytes && !response.json->is_null()) {
        return "(" + std::to_string(response.body.size()) + " bytes of JSON)";
    }
    return textWithoutCredentials(*response.json);
}

std::string encodingName(ParameterEncoding encoding) {
    return encoding == ParameterEncoding::Json ? "JSON" : "URL form";
}

std::string secondsText(double seconds) {
    char buffer[64];
    // Fixed notation with three decimals, so 1.5 seconds becomes 1.500; the string ends where
    // to_chars stopped writing.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    return std::string(buffer, result.ptr);
}

void logParameters(const std::string& url, const std::optional<nlohmann::json>& params) {
    // Parameters of calls to the positions endpoint are never logged.
    if (!endsWith(url, CostantsApi::POSITIONS_VALUE)) {
        Log::logConnection("parameters: " + jsonForLog(params));
    }
}

}  // namespace

bool isInvalidClientDescription(const nlohmann::json& description) {
    // True only for a JSON string equal to either constant; any other type gives false before get
    // is reached.
    return description.is_string() &&
           (description.get<std::string>() == CostantsApi::INVALID_CLIENT_ID ||
            description.get<std::string>() == CostantsApi::INVALID_CLIENT_SECRET);
}

void BackendConnectionManager::requestApi(HttpMethod method, const std::string& url,
                                          const std::optional<nlohmann::json>& params,
                                          std::optional<std::int64_t> idCall,
                                          ReplyCallback callback, ParameterEncoding encoding,
                                          const HeaderMap& headers) {
    Log::logConnection(std::string("server - MAKING CALL: method: ") +
                       platform::httpMethodName(method) + " address: " + urlForLog(url) +
                       ", encoding: " + encodingName(encoding) + ", idCall: " + toString(idCall));
    logParameters(url, params);
    Log::logBehaviour("server - headers: " + headerNamesForLog(std::map<std::string, std::string>(
                                                 headers.begin(), headers.end())));
    // Shared, so the reply closure keeps the call's data alive until the reply arrives.
    auto sent = std::make_shared<Sent>(
        Sent{method, url, params, idCall, std::move(callback), platform::Clock::now()});
    Log::logBehaviour("server - requested");

    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    request.parameters = params;
    request.encoding = encoding;
    request.headers = headers;
    platform::HttpSession::shared().request(
        std::move(request),
        [this, sent](const platform::HttpResponse& response) { replyReceived(*sent, response); });
}

void BackendConnectionManager::getPartnerts(HttpMethod method, const std::string& url,
                                            TextCallback callback) {
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    platform::HttpSession::shared().request(
        std::move(request),
        [callback = std::move(callback)](const platform::HttpResponse& response) {
            // Without a callback the reply is ignored.
            if (!callback) {
                return;
            }
            // A reply with no status is reported as the unknown-response code with no text.
            if (!response.status) {
                callback(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
                return;
            }
            std::optional<std::string> text;
            // The body is passed on only when it is valid UTF-8 with no NUL bytes; otherwise the
            // callback gets no text but still gets the status.
            if (platform::isValidUtf8(response.body) &&
                response.body.find('\0') == std::string::npos) {
                text = response.body;
            }
            callback(std::move(text), *response.status);
        });
}

void BackendConnectionManager::replyReceived(const Sent& sent,
                                             const platform::HttpResponse& response) {
    // A reply counts as a success when its body parsed as JSON, whatever its status.
    const bool parsed = response.json.has_value();
    const std::string outcome = parsed ? "SUCCESS" : "FAILURE";
    const std::string status = toString(response.status);
    const std::string value = parsed ? replyForLog(response) : "nil";
    const std::string requested =
        ", requested " + QVDateFormatter::dateDescription(sent.start) + " with an interval of " +
        secondsText(std::abs(platform::toEpochSeconds(platform::Clock::now()) -
                             platform::toEpochSeconds(sent.start)));

    const std::string responseLine =
        "server - response is: " + (parsed ? "SUCCESS: " + value : "FAILURE: " + response.failure);
    Log::logBehaviour(responseLine);
    Log::logConnection(responseLine);
    Log::logConnection(std::string("server - RESPONSE: method: ") +
                       platform::httpMethodName(sent.method) + " address: " + urlForLog(sent.url) +
                       " SUCCESS: " + (parsed ? "true" : "false") + " | JSON-value: " + value +
                       ", RESPONSE CODE: " + status + ", description: " + outcome);
    logParameters(sent.url, sent.params);
    Log::logGeneric("device id: " + toString(ModuleKeys().getModuleId()) + "\n");
    Log::logGeneric("status code: " + status);
    Log::logGeneric(std::string(53, '-'));
    Log::logGeneric("JSON: " + outcome + requested);
    Log::logBehaviour("JSON: " + outcome + ", resp code: " + status);
    Log::logBehaviour(std::string("is a failure: ") + (parsed ? "false" : "true"));
    Log::logBehaviour(std::string("is a success: ") + (parsed ? "true" : "false"));

    nlohmann::json reply;
    // A parsed reply passes as it is. An unparsed one with no status, or with a status below 300,
    // becomes JSON null; one with 300 or above becomes an object whose error key is FAILURE. So an
    // unparsed 404 gives the error object and an unparsed 204 gives null.
    if (parsed || !response.status || *response.status < CostantsApi::STATUS_CODE_300) {
        reply = parsed ? *response.json : nlohmann::json(nullptr);
    } else {
        const std::string line = "ERROR in RESPONSE: " + outcome + requested;
        Log::logGeneric(line);
        Log::logBehaviour(line);
        reply = nlohmann::json{{CostantsApi::ERROR, "FAILURE"}};
    }
    // A missing status is reported to callers as the unknown-response code.
    const std::int64_t statusCode =
        response.status ? *response.status : CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE;
    // The call id is added only to objects; arrays, null and scalars pass unchanged.
    if (sent.idCall && reply.is_object()) {
        reply[Costants::ID_MAKE_LAST_GET] = *sent.idCall;
    }

    // Only the backend speaks for the device's credentials; another server's 401 (the host's own
    // endpoint) is just its answer.
    if (isBackendUrl(sent.url)) {
        if (statusCode == CostantsApi::STATUS_CODE_401) {
            Log::logBehaviour("FOUND UNAUTHORIZED! delething token");
            deviceUnauthorizedFound();
        } else if (statusCode == CostantsApi::STATUS_CODE_400 && reply.is_object()) {
            // A 400 counts as lost credentials only when both the error and description keys exist
            // and the description names an invalid client id or secret.
            auto error = reply.find(CostantsApi::ERROR);
            auto description = reply.find(CostantsApi::ERROR_DESCRIPTION);
            if (error == reply.end() || description == reply.end()) {
                Log::logBehaviour("server - not invalid credentials model ");
            } else if (isInvalidClientDescription(*description)) {
                Log::logErrors("FOUND UNAUTHORIZED with invalid client id/secret:");
                deviceUnauthorizedFound();
            } else {
                Log::logBehaviour("server - not invalid credentials description");
            }
        }
    }
    // The callback, when set, gets the reply and code after the credential handling above.
    if (sent.callback) {
        sent.callback(std::move(reply), statusCode);
    }
}

void BackendConnectionManager::uploadCrash(HttpMethod method, const std::string& url,
                                           const std::string& file, ReplyCallback callback) {
    platform::UploadRequest upload;
    upload.method = method;
    upload.url = url;
    upload.filePath = file;
    upload.fieldName = "log";
    // The body is built after this call returns; the line marks the start of the upload.
    upload.bodyBuilt = [] { Log::logBehaviour("crash uploaded successfully"); };
    platform::HttpSession::shared().upload(
        std::move(upload),
        [callback = std::move(callback)](const platform::HttpResponse& response) {
            // When the upload was not sent, the failure text is passed as a JSON string with the
            // unknown-response code.
            if (!response.sent) {
                Log::logBehaviour("crash uploaded NOT successfully");
                if (callback) {
                    callback(nlohmann::json(response.failure),
                             CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
                }
                return;
            }
            std::optional<nlohmann::json> metadata;
            // With a status, the metadata holds the status line and every response header as a
            // field; without one, the callback gets no JSON.
            if (response.status) {
                nlohmann::json fields = nlohmann::json::object();
                for (const auto& [name, value] : response.headers) {
                    fields[name] = value;
                }
                metadata = nlohmann::json{{"statusLine", response.statusLine}, {"headers", fields}};
            }
            if (callback) {
                callback(std::move(metadata), response.status
                                                  ? *response.status
                                                  : CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
            }
        });
}

void BackendConnectionManager::deviceUnauthorizedFound() {
    Log::logErrors("UNAUTHORIZED!!!!!!!!");
    // The client and mobile-key tokens are deleted first, then registration is started.
    TokenClient().deleteToken();
    TokenMobileKey().deleteToken();
    frameworkControl().startRegistration();
}

}  // namespace quorvel
