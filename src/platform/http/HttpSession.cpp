/*
 * Builds HTTP requests and delivers their replies for the process-wide session. request() and
 * upload() each count a pending request, then go through prepare(), which checks the URL and
 * header fields and merges the default fields under the caller's. They finish either in fail() or
 * in dispatch(), which hands the request to the transport. Every completion is posted to the main
 * loop, which lowers the pending count there. A reset raises generation_, and any reply that
 * arrives for an older generation is dropped.
 */
#include "platform/http/HttpSession.h"

#include "platform/runtime/JsonLimits.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/Multipart.h"
#include "platform/http/UrlEncoding.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {

namespace {

constexpr const char* kAcceptEncoding = "gzip;q=1.0, deflate;q=0.9";
constexpr std::size_t kMaxLanguages = 6;

// Transports replaced while they still had requests in flight; kept until those are done.
std::vector<std::shared_ptr<HttpTransport>>& retiredTransports() {
    // Allocated once and never deleted, so the vector is never destroyed at process exit.
    static auto* retired = new std::vector<std::shared_ptr<HttpTransport>>;
    return *retired;
}

bool containsNonFinite(const nlohmann::json& value) {
    if (value.is_number_float()) {
        return !std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const auto& inner : value) {
            if (containsNonFinite(inner)) {
                return true;
            }
        }
    }
    return false;
}

bool isTokenChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    // Besides letters and digits, only this punctuation may appear in an HTTP token, so a name
    // holding a space, colon or slash is refused.
    return std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

// A field the caller gave: a name of token characters and a value without control characters
// other than tab (a line break would start a field or a body of its own).
bool isValidHeaderField(const std::string& name, const std::string& value) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Default field values come from the host's Info.plist and the device: control characters
// become blanks so they can never break the header block.
std::string headerSafe(std::string text) {
    for (char& c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return text;
}

std::string infoString(const std::optional<PlistValue::Dictionary>& info, const char* key) {
    if (info) {
        auto it = info->find(key);
        if (it != info->end()) {
            if (auto text = it->second.asString()) {
                return *text;
            }
        }
    }
    return "Unknown";
}

void mergeCallerHeaders(HttpHeaders& headers, const HttpHeaders& caller) {
    for (const auto& [name, value] : caller) {
        headers.erase(name);  // the caller's spelling of the name wins too
        // emplace leaves an existing key untouched, so the erase above is what lets the caller's
        // value replace a default field of any letter case.
        headers.emplace(name, value);
    }
}

bool callerHeadersValid(const HttpHeaders& caller) {
    for (const auto& [name, value] : caller) {
        if (!isValidHeaderField(name, value)) {
            return false;
        }
    }
    return true;
}

// The body read as JSON, top-level fragments allowed; JSON null for every 204 and 205 reply
// whatever it holds. Nothing, with `failure` set, when it does not read.
std::optional<nlohmann::json> readJsonBody(std::optional<int> status, const std::string& body,
                                           std::string* failure) {
    if (status && (*status == 204 || *status == 205)) {
        return nlohmann::json(nullptr);
    }
    auto fail = [&](const std::string& text) -> std::optional<nlohmann::json> {
        if (failure != nullptr) {
            *failure = text;
        }
        return std::nullopt;
    };
    if (body.empty()) {
        return fail("the response body is empty");
    }
    std::string error;
    auto value = parseJsonText(body, true, &error);
    if (!value) {
        return fail("the response body: " + error);
    }
    return value;
}

}  // namespace

HttpSession& HttpSession::shared() {
    // The session is heap-allocated and never deleted, and the reset hook is registered exactly
    // once, on the first call.
    static auto* session = [] {
        auto* made = new HttpSession;
        // The requests of a forgotten launch are dropped without their completions; a reset to
        // defaults also goes back to the real client and the default configuration.
        atPlatformReset(PlatformService::HttpSession, [made](ResetDepth depth) {
            // Replies already in flight still carry the old generation, so dispatch drops them
            // before their completions run.
            ++made->generation_;
            // Completions already posted by fail() are not guarded by the generation and still
            // run, each lowering this count.
            made->pending_ = 0;
            if (depth == ResetDepth::Everything) {
                made->setTransport(nullptr);
                made->configuration_ = HttpConfiguration{};
            }
        });
        return made;
    }();
    return *session;
}

HttpHeaders HttpSession::defaultHeaders() const {
    HttpHeaders headers;
    headers["Accept-Encoding"] = kAcceptEncoding;

    std::vector<std::string> languages = Bundle::preferredLanguages();
    if (languages.empty()) {
        languages.push_back("en");
    }
    std::string acceptLanguage;
    // Languages past the sixth are left out, so the lowest weight is 0.5.
    for (std::size_t i = 0; i < languages.size() && i < kMaxLanguages; ++i) {
        char quality[8];
        // Index i gets weight 1.0 - 0.1*i. For example, ["fr","en"] gives "fr;q=1.0, en;q=0.9".
        // The longest text, "1.0", fits the buffer.
        std::snprintf(quality, sizeof quality, "%.1f", 1.0 - static_cast<double>(i) * 0.1);
        if (!acceptLanguage.empty()) {
            acceptLanguage += ", ";
        }
        acceptLanguage += languages[i] + ";q=" + quality;
    }
    headers["Accept-Language"] = headerSafe(acceptLanguage);

    auto info = Bundle::main().infoDictionary();
    const auto& device = Application::shared().device();
    std::string os = device.systemName.empty() ? std::string("Unknown") : device.systemName;
    if (!device.systemVersion.empty()) {
        os += " " + device.systemVersion;
    }
    auto frameworkVersion = Bundle::framework().shortVersion();
    // Produces "Executable/ShortVersion (Identifier; build:Version; System SystemVersion)
    // Quorvel/FrameworkVersion". A missing Info.plist key becomes "Unknown", an empty system name
    // becomes "Unknown", and a missing framework version becomes "0".
    headers["User-Agent"] = headerSafe(infoString(info, "CFBundleExecutable") + "/" +
                                       infoString(info, "CFBundleShortVersionString") + " (" +
                                       infoString(info, "CFBundleIdentifier") +
                                       "; build:" + infoString(info, "CFBundleVersion") + "; " +
                                       os + ") Quorvel/" + frameworkVersion.value_or("0"));
    return headers;
}

void HttpSession::setTransport(std::shared_ptr<HttpTransport> transport) {
    auto& retired = retiredTransports();
    // Transports retired earlier are released once they have nothing in flight.
    std::erase_if(retired, [](const auto& t) { return t->inFlightCount() == 0; });
    // An idle transport is simply released. Passing nullptr makes the next transport() call create
    // a fresh HttpClientTransport.
    if (transport_ && transport_->inFlightCount() > 0) {
        retired.push_back(transport_);
    }
    transport_ = std::move(transport);
}

HttpTransport& HttpSession::transport() {
    if (!transport_) {
        transport_ = std::make_shared<HttpClientTransport>();
    }
    return *transport_;
}

void HttpSession::fail(std::string failure, HttpCompletion completion) {
    // Posting keeps the completion out of the caller's own call. The response has no status, and
    // sent stays false.
    MainLoop::main().post([this, failure = std::move(failure), completion = std::move(completion)] {
        --pending_;
        HttpResponse response;
        response.failure = failure;
        if (completion) {
            completion(response);
        }
    });
}

void HttpSession::request(HttpRequest request, HttpCompletion completion) {
    // Counted before any check. Every path below ends in fail() or dispatch(), and each of those
    // lowers the count on the main loop.
    ++pending_;
    TransportRequest prepared;
    if (auto failure = prepare(request.method, request.url, request.headers, prepared)) {
        fail(std::move(*failure), std::move(completion));
        return;
    }

    if (request.parameters) {
        const nlohmann::json& params = *request.parameters;
        // This is checked for both encodings, so an array or scalar is refused even for a form.
        if (!params.is_object()) {
            fail("the parameters could not be encoded: not a JSON object", std::move(completion));
            return;
        }
        if (request.encoding == ParameterEncoding::Json) {
            // nlohmann's dump writes NaN and infinities as null instead of failing, so they must
            // be caught before dumping.
            if (containsNonFinite(params)) {
                fail("the parameters could not be encoded: a number is not finite",
                     std::move(completion));
                return;
            }
            try {
                // Indent -1 gives compact output. The strict handler throws on strings that are
                // not valid UTF-8, which the catch turns into a failure.
                prepared.body =
                    params.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            } catch (const nlohmann::json::exception&) {
                fail("the parameters could not be encoded: a text is not valid UTF-8",
                     std::move(completion));
                return;
            }
            // emplace keeps a Content-Type the caller already gave.
            prepared.headers.emplace("Content-Type", "application/json");
        } else {
            bool inUrl = request.method == HttpMethod::Get || request.method == HttpMethod::Head ||
                         request.method == HttpMethod::Delete;
            if (inUrl) {
                // An empty object leaves the URL unchanged. A POST with an empty object still gets
                // an empty form body and the form Content-Type.
                if (!params.empty()) {
                    prepared.url = appendQuery(prepared.url, formEncode(params));
                }
            } else {
                prepared.body = formEncode(params);
                prepared.headers.emplace("Content-Type",
                                         "application/x-www-form-urlencoded; charset=utf-8");
            }
        }
    }
    dispatch(std::move(prepared), std::move(completion));
}

void HttpSession::upload(UploadRequest upload, HttpCompletion completion) {
    // Counted now, so pendingCount() includes the upload while its body is still waiting to be
    // built.
    ++pending_;
    // The body is built from the file's content as it is on a later turn, not now.
    MainLoop::main().post(
        [this, upload = std::move(upload), completion = std::move(completion)]() mutable {
            TransportRequest prepared;
            if (auto failure = prepare(upload.method, upload.url, upload.headers, prepared)) {
                fail(std::move(*failure), std::move(completion));
                return;
            }
            std::string failure;
            auto multipart = buildMultipartBody(upload.filePath, upload.fieldName, &failure);
            if (!multipart) {
                fail("the upload body could not be built: " + failure, std::move(completion));
                return;
            }
            // Unlike the parameter encodings, the multipart Content-Type always replaces the
            // caller's.
            prepared.headers.erase("Content-Type");
            prepared.headers.emplace("Content-Type", multipart->contentType);
            prepared.body = std::move(multipart->body);
            // This runs only after the body was built successfully, and before the request reaches
            // the transport.
            if (upload.bodyBuilt) {
                upload.bodyBuilt();
            }
            dispatch(std::move(prepared), std::move(completion));
        });
}

std::optional<std::string> HttpSession::prepare(HttpMethod method, const std::string& url,
                                                const HttpHeaders& callerHeaders,
                                                TransportRequest& prepared) const {
    // The URL is checked first, so a request with both a bad URL and a bad header reports the URL.
    if (!isValidHttpUrl(url)) {
        return std::string("unsupported URL");
    }
    if (!callerHeadersValid(callerHeaders)) {
        return std::string("a header field holds a line break or an invalid name");
    }
    prepared.method = method;
    prepared.url = url;
    // The defaults are recomputed for each request, so language or device changes apply to the
    // next send.
    prepared.headers = defaultHeaders();
    mergeCallerHeaders(prepared.headers, callerHeaders);
    return std::nullopt;
}

void HttpSession::dispatch(TransportRequest prepared, HttpCompletion completion) {
    // Each request takes a copy of the configuration at dispatch time, so setConfiguration()
    // affects only later requests.
    prepared.id = nextId_++;
    prepared.configuration = configuration_;
    // The completion and the answered flag sit in shared slots, so every copy of the reply closure
    // sees the same state.
    auto waiting = std::make_shared<HttpCompletion>(std::move(completion));
    auto answered = std::make_shared<bool>(false);
    const std::uint64_t generation = generation_;
    // Everything saved so far is in the file before the request can depend on it.
    handOver(HandOff::Request, [&] {
        transport().send(std::move(prepared), [this, waiting, answered,
                                               generation](TransportReply reply) {
            if (*answered || generation != generation_) {
                return;  // a transport that answers twice is heard once; a forgotten launch never
            }
            *answered = true;
            HttpResponse response;
            response.sent = true;
            response.status = reply.status;
            response.statusLine = std::move(reply.statusLine);
            response.headers = std::move(reply.headers);
            response.body = std::move(reply.body);
            // With a status, failure is set only when the body does not read as JSON. Without one,
            // json stays absent and the transport's error, or "no reply", explains why.
            if (response.status) {
                response.json = readJsonBody(response.status, response.body, &response.failure);
            } else {
                response.failure = reply.error.empty() ? std::string("no reply") : reply.error;
            }
            // Even though the transport answers on the main thread, posting again puts the
            // completion on a later turn of the loop.
            MainLoop::main().post([this, waiting, generation, response = std::move(response)] {
                // A reset between the reply and this turn has already cleared the pending count,
                // so the count is not lowered again.
                if (generation != generation_) {
                    return;
                }
                --pending_;
                // Moving the function out and clearing the slot releases the caller's completion
                // even while the transport still holds this closure.
                HttpCompletion completion = std::move(*waiting);
                *waiting = nullptr;
                if (completion) {
                    completion(response);
                }
            });
        });
    });
}

}  // namespace quorvel::platform
