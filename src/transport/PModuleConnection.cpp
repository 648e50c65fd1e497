#include "transport/PModuleConnection.h"

#include <algorithm>
#include <utility>

#include "base/BackendUrls.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/FrameworkControl.h"
#include "base/VersionAndBuildUtility.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/mainloop/MainLoop.h"
#include "registration_model/HostAppModel.h"
#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

// Registrations started because the token endpoint refused the credentials, at most this many
// between two successful enrolments.
constexpr std::int64_t kMaxRegistrationRetries = 3;

/// A new enrolment after the device's registration was removed for refused credentials.
void registerAgainAfterRefusal() {
    auto& store = PersistentManager::shared();
    const std::int64_t tried = store.readInt(Costants::TIME_TRIED_REG_AGAIN_MODULE);
    if (tried < kMaxRegistrationRetries) {
        store.storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, tried + 1);
        frameworkControl().startRegistration();
    }
}

// The OAuth2 error codes that refuse the client itself: its credentials (here the mobile key or
// the device's client id and secret), or their right to this grant.
const std::string kInvalidClient = "invalid_client";
const std::string kUnauthorizedClient = "unauthorized_client";

/// The token endpoint refused the credentials themselves: a 401, or another refusal (4xx) whose
/// answer names the client as refused, by its error code or by the backend's own descriptions.
/// Anything else (a server error, no reply, a malformed request) says nothing about them.
bool namesCredentialFault(const std::optional<nlohmann::json>& reply, std::int64_t statusCode) {
    if (statusCode == CostantsApi::STATUS_CODE_401) {
        return true;
    }
    if (statusCode < CostantsApi::STATUS_CODE_400 || statusCode >= 500 || !reply ||
        !reply->is_object()) {
        return false;
    }
    auto error = reply->find(CostantsApi::ERROR);
    auto description = reply->find(CostantsApi::ERROR_DESCRIPTION);
    return (error != reply->end() && (*error == kInvalidClient || *error == kUnauthorizedClient)) ||
           (description != reply->end() && isInvalidClientDescription(*description));
}

/// The answer of a call that was not sent: no reply, as for a call that found no network.
void answerNotSent(ReplyCallback callback) {
    platform::MainLoop::main().post([callback = std::move(callback)] {
        if (callback) {
            callback(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
        }
    });
}

}  // namespace

void PModuleConnection::request(HttpMethod method, const std::string& url,
                                const std::optional<nlohmann::json>& params, ReplyCallback callback,
                                std::optional<std::int64_t> idCall,
                                std::optional<HeaderMap> headers) {
    const bool tokenRequest = url == CostantsApi::REQUEST_TOKEN_URL();
    if (!networkUtility_.isNetworkAvailable()) {
        Log::logBehaviour("pModuleConnection - network unavailable");
        Log::logErrors("pModuleConnection - network unavailable");
        if (tokenRequest) {
            tokenRequestNotSent(std::move(callback));
        } else {
            appendToQueue(method, url, params, std::move(callback), idCall, std::move(headers));
        }
        return;
    }

    std::optional<std::string> authorization;
    ParameterEncoding encoding = ParameterEncoding::Json;
    if (!tokenRequest) {
        if (token_->isTokenValid()) {
            authorization = token_->getAuthTokenForApiRequest();
        }
        if (!authorization) {
            Log::logBehaviour("invalid/elapsed token");
            appendToQueue(method, url, params, std::move(callback), idCall, std::move(headers));
            requestToken();
            return;
        }
    } else {
        encoding = ParameterEncoding::UrlForm;
        authorization = token_->getAuthForTokenRequest();
        if (!authorization) {
            Log::logErrors("Unable to create token value...");
            frameworkControl().stopTracking();
            Log::logDebugMode(
                "Error during the authentication, please check the mobile key provided. "
                "Stopping Quorvel...");
            tokenRequestNotSent(std::move(callback));
            return;
        }
    }

    // The network is there and the token is good: calls that waited (for the network, say) go
    // out first, so the oldest leaves first.
    if (!tokenRequest && !queueCalls_.empty() && !requestingToken_ && !draining_) {
        continueCalls();
    }

    Log::logConnection(std::string("MAKING CALL -> method: ") + platform::httpMethodName(method) +
                       " address: " + urlForLog(url) +
                       " parameters: " + (params ? textWithoutCredentials(*params) : "nil") +
                       " device id: " + toString(ModuleKeys().getModuleId()) +
                       " --- later: " + queueForLog());
    backend_->requestApi(method, url, params, idCall, std::move(callback), encoding,
                         headers ? *headers : standardHeaders(*authorization));
}

void PModuleConnection::appendToQueue(HttpMethod method, const std::string& url,
                                      const std::optional<nlohmann::json>& params,
                                      ReplyCallback callback, std::optional<std::int64_t> idCall,
                                      std::optional<HeaderMap> headers) {
    queueCalls_.push_back(
        DeferredCall{method, url, params, idCall, std::move(callback), std::move(headers)});
}

bool PModuleConnection::withdrawWaitingCall(std::int64_t idCall) {
    auto it = std::find_if(queueCalls_.begin(), queueCalls_.end(),
                           [idCall](const DeferredCall& call) { return call.idCall == idCall; });
    if (it == queueCalls_.end()) {
        return false;
    }
    Log::logBehaviour("pmodule - waiting call withdrawn: " + urlForLog(it->url));
    queueCalls_.erase(it);
    return true;
}

std::size_t PModuleConnection::withdrawWaitingCalls(const std::string& url) {
    std::vector<DeferredCall> kept;
    std::vector<ReplyCallback> withdrawn;
    for (auto& call : queueCalls_) {
        if (call.url == url) {
            withdrawn.push_back(std::move(call.callback));
        } else {
            kept.push_back(std::move(call));
        }
    }
    queueCalls_.swap(kept);
    for (auto& callback : withdrawn) {
        Log::logBehaviour("pmodule - waiting call withdrawn: " + urlForLog(url));
        answerNotSent(std::move(callback));
    }
    return withdrawn.size();
}

HeaderMap PModuleConnection::standardHeaders(const std::string& authorization) const {
    HeaderMap headers;
    headers[CostantsApi::AUTHORIZATION] = authorization;
    headers[CostantsApi::X_QUORVEL_SDK_VERSION] = VersionAndBuildUtility::getFrameworkVersion();
    headers[CostantsApi::X_QUORVEL_PLATFORM] =
        CostantsApi::OS_VALUE + "-" + platform::Application::shared().device().systemVersion;
    headers[CostantsApi::X_QUORVEL_PACKAGE_NAME] =
        toString(platform::Bundle::main().bundleIdentifier());
    headers[CostantsApi::X_QUORVEL_APP_VERSION] = toString(HostAppModel().getVersionName());
    headers[CostantsApi::X_QUORVEL_CLIENT_APP_ID] = toString(ModuleKeys().getClientId());
    return headers;
}

std::string PModuleConnection::queueForLog() const {
    // Method and address only: a waiting call's headers may hold a host endpoint's credentials.
    std::string text = "[";
    for (const auto& call : queueCalls_) {
        text += (text.size() > 1 ? ", " : "") + std::string(platform::httpMethodName(call.method)) +
                " " + urlForLog(call.url);
    }
    return text + "]";
}

void PModuleConnection::requestToken() {
    if (requestingToken_) {
        Log::logBehaviour("Already Requesting token");
        return;
    }
    requestingToken_ = true;
    request(HttpMethod::Post, CostantsApi::REQUEST_TOKEN_URL(),
            nlohmann::json{{CostantsApi::GRANT_PARAM, CostantsApi::GRANT_DEFAULT_VALUE}},
            [this](std::optional<nlohmann::json> reply, std::int64_t status) {
                callbackRequestTokenInternal(reply, status);
            });
}

void PModuleConnection::tokenRequestNotSent(ReplyCallback callback) {
    answerNotSent(std::move(callback));
}

void PModuleConnection::callbackRequestTokenInternal(const std::optional<nlohmann::json>& reply,
                                                     std::int64_t statusCode) {
    requestingToken_ = false;
    Log::logGeneric("callback token: " + (reply ? textWithoutCredentials(*reply) : "nil"));

    if (statusCode == CostantsApi::STATUS_CODE_401) {
        Log::logErrors("pmodule - 401 unauthorized, reinstalling");
        ModuleKeys().unRegisterModule();
        communcateError(reply, statusCode);
        registerAgainAfterRefusal();
        return;
    }

    const bool isObject = reply && reply->is_object();
    if (statusCode == CostantsApi::STATUS_CODE_400 && isObject) {
        auto error = reply->find(CostantsApi::ERROR);
        auto description = reply->find(CostantsApi::ERROR_DESCRIPTION);
        if (error == reply->end() || description == reply->end()) {
            Log::logBehaviour("pmodule  - not invalid credentials model ");
        } else if (isInvalidClientDescription(*description)) {
            Log::logErrors("pmodule - FOUND UNAUTHORIZED with invalid client id/secret:");
            ModuleKeys().unRegisterModule();
            communcateError(reply, statusCode);
            // Enrol again now that the refused registration is gone (a run started before the
            // removal would have found the device still registered).
            registerAgainAfterRefusal();
            return;
        } else {
            Log::logBehaviour("pmodule - not invalid credentials description");
        }
    }

    if (statusCode == CostantsApi::STATUS_CODE_200) {
        // The daily work runs first, also when the reply is no token; a call it makes on this
        // connection finds no token yet and waits for a token request of its own.
        frameworkControl().periodicOperations();
        if (!isObject) {
            Log::logBehaviour("server - ERROR decoding token request");
            communcateError(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
            return;
        }
        token_->storeToken(*reply);
        if (!token_->isTokenValid() || !token_->getAuthTokenForApiRequest()) {
            // Re-issuing now would only ask for another token at once, over and over while the
            // backend keeps answering this way: the calls are answered as failed instead.
            Log::logBehaviour("server - token unusable as received");
            communcateError(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
            return;
        }
        continueCalls();
        return;
    }
    Log::logBehaviour("server - ERROR callback token, expected 200, receive " +
                      std::to_string(statusCode));
    // Every call that waited on this token request hears the failure, so that none is left
    // waiting (and holding its caller's in-progress flag) for a token that may never come. Only a
    // refusal of the credentials reaches them as it came; any other failure (the endpoint down, a
    // refusal that names no credential) is no answer to their own request: they hear that they
    // were not sent, and retry as after a lost network.
    if (namesCredentialFault(reply, statusCode)) {
        communcateError(reply, statusCode);
    } else {
        communcateError(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
    }
}

void PModuleConnection::continueCalls() {
    // The waiting calls leave the queue before they are re-issued: one that cannot go out yet
    // (network gone, token already elapsed) joins the queue again and waits for the next drain.
    std::vector<DeferredCall> waiting;
    waiting.swap(queueCalls_);
    const bool outer = !draining_;
    draining_ = true;
    for (auto& call : waiting) {
        request(call.method, call.url, call.params, std::move(call.callback), call.idCall,
                std::move(call.headers));
    }
    if (outer) {
        draining_ = false;
    }
}

void PModuleConnection::communcateError(const std::optional<nlohmann::json>& reply,
                                        std::int64_t statusCode) {
    Log::logBehaviour("pmodule - propagating token error, " + std::to_string(statusCode));
    // Only the calls waiting now are answered; a call a callback makes meanwhile waits for the
    // next token.
    std::vector<DeferredCall> waiting;
    waiting.swap(queueCalls_);
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        if (it->callback) {
            it->callback(reply, statusCode);
        }
    }
}

}  // namespace quorvel
