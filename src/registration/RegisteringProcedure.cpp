#include "registration/RegisteringProcedure.h"

#include <string>

#include "diagnostics/Log.h"
#include "facade/Callbacks.h"
#include "facade/Core.h"
#include "facade/Costants.h"
#include "facade/CostantsApi.h"
#include "registration/ClientAppModel.h"
#include "registration/HostAppModel.h"
#include "registration/ModuleModel.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleUnregisteredConn.h"
#include "transport/PToken.h"

namespace quorvel {

namespace {

const std::string kAuthenticationError =
    "Error during the authentication, please check the mobile key provided. Stopping Quorvel...";

/// A text that is there and not empty.
std::optional<std::string> nonEmptyText(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

RegisteringProcedure::RegisteringProcedure(Core& core) : core(core) {}

void RegisteringProcedure::removeBothTokens() {
    TokenClient().deleteToken();
    TokenMobileKey().deleteToken();
}

void RegisteringProcedure::start() {
    const bool trackingOn =
        BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
    if (!trackingOn) {
        core.stopTracking();
        Log::logBehaviour("regProcedure - tracker disabled");
    }
    const std::optional<std::string> mobileKey = mkeys.getAppMobileKeyFromPlist();
    if (!mobileKey) {
        core.stopTracking();
        Log::logErrors("regProcedure - mobileKey not found");
        return;
    }
    if (registeringModule) {
        Log::logBehaviour("regProcedure - already registering");
        return;
    }
    if (!mkeys.isModuleRegistered()) {
        Log::logBehaviour("regProcedure - start registering procedure");
        registeringModule = true;
        TokenClient().deleteToken();
        sendClientAppRequest(false);
        return;
    }
    const std::optional<std::string> registeredKey = mkeys.getAppMobileKeyRegistered();
    if (registeredKey && *registeredKey != *mobileKey) {
        // Neither key reaches the log.
        Log::logBehaviour("regProcedure - found a different mobile key, registering again");
        TokenMobileKey().deleteToken();
        registeringModule = true;
        sendClientAppRequest(true);
        return;
    }
    Log::logBehaviour("regProcedure - already registered");
    if (trackingOn) {
        core.startTracking(false);
    }
}

void RegisteringProcedure::sendClientAppRequest(bool mobileKeyChanged) {
    auto self = shared_from_this();
    ModuleUnregisteredConn::sharedInstance().getClientApp(
        [self, mobileKeyChanged](std::optional<nlohmann::json> response, std::int64_t status) {
            if (mobileKeyChanged) {
                self->callbackClientAppChangeMobileKey(response, status);
            } else {
                self->callbackClientApp(response, status);
            }
        });
}

void RegisteringProcedure::clientAppFailed(std::int64_t statusCode) {
    registeringModule = false;
    if (statusCode == CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE || statusCode >= 500) {
        // No reply or a server error says nothing about the mobile key: the next start retries.
        Log::logErrors("regProcedure - client app not reached, status " +
                       std::to_string(statusCode) + ", the next start retries");
        return;
    }
    Log::logDebugMode(kAuthenticationError);
    removeBothTokens();
    core.stopTracking();
}

bool RegisteringProcedure::bundleIdMatches(const nlohmann::json& response, bool mobileKeyChanged) {
    const std::optional<std::string> theirs = ClientAppModel(response).getBundleId();
    const std::optional<std::string> ours = HostAppModel().getBundleId();
    if (!theirs || !ours) {
        Log::logErrors("regProcedure - bundleId not found");
        registeringModule = false;
        return false;
    }
    if (*theirs != *ours) {
        Log::logDebugMode(
            mobileKeyChanged
                ? "The module cannot be registered with the provided bundle id. Please check the "
                  "value with the one provided on Quorvel Console"
                : "The module cannot be registered with the provided bundle id. Please check the "
                  "value with the one provided to Quorvel. Stopping Quorvel...");
        Log::logBehaviour(
            "The module cannot be registered with the provided bundle id. Please check the value "
            "with the one provided to Quorvel");
        registeringModule = false;
        if (mobileKeyChanged) {
            Log::logDebugMode(kAuthenticationError);
        }
        core.stopTracking();
        return false;
    }
    return true;
}

void RegisteringProcedure::callbackClientApp(const std::optional<nlohmann::json>& response,
                                             std::int64_t statusCode) {
    Log::logBehaviour("regProcedure - callback get client");
    if (statusCode > CostantsApi::STATUS_CODE_300) {
        Log::logBehaviour("Wrong status code for GET /client_app, received " +
                          std::to_string(statusCode));
        clientAppFailed(statusCode);
        return;
    }
    if (!response || !response->is_object()) {
        Log::logErrors("regProcedure - unable to decode response");
        registeringModule = false;
        return;
    }
    if (!bundleIdMatches(*response, false)) {
        return;
    }
    Log::logBehaviour("regProcedure - correct parameters, continuing with the registrations");
    sendModule();
}

void RegisteringProcedure::callbackClientAppChangeMobileKey(
    const std::optional<nlohmann::json>& response, std::int64_t statusCode) {
    Log::logBehaviour("regProc - callback get client-app chenge mobile key");
    if (statusCode > CostantsApi::STATUS_CODE_300) {
        Log::logBehaviour("Wrong status code for GET /client_app, deleting all tokens");
        clientAppFailed(statusCode);
        return;
    }
    if (!response || !response->is_object()) {
        Log::logErrors("unexpected response");
        registeringModule = false;
        return;
    }
    if (!bundleIdMatches(*response, true)) {
        return;
    }
    Log::logBehaviour("regProc - bundleid correct");
    const std::optional<std::string> theirs = ClientAppModel(*response).getId();
    const std::optional<std::string> ours = HostAppModel().getClientAppId();
    if (theirs && ours && *theirs == *ours) {
        registeringModule = false;
        PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 0);
        Log::logErrors("regProc - same client id");
        if (auto mobileKey = mkeys.getAppMobileKeyFromPlist()) {
            mkeys.setAppMobileKeyRegistered(*mobileKey);
        } else {
            Log::logErrors("regProcedure - mobileKey same id host app not found");
        }
        return;
    }
    Log::logErrors(
        "regProc - credentials correct, different clients, unregistration, new "
        "registration");
    ModuleKeys().unRegisterModule();
    // The flag stays set until the enrolment answers: a start in between must not enrol twice.
    sendModule();
}

void RegisteringProcedure::sendModule() {
    auto self = shared_from_this();
    ModuleUnregisteredConn::sharedInstance().registerModule(
        ModuleModel().getJson(),
        [self](std::optional<nlohmann::json> response, std::int64_t status) {
            self->callbackRegistrationModule(response, status);
        });
}

void RegisteringProcedure::callbackRegistrationModule(const std::optional<nlohmann::json>& response,
                                                      std::int64_t statusCode) {
    Log::logBehaviour("regProcedure - callback post module");
    registeringModule = false;
    if (statusCode > CostantsApi::STATUS_CODE_300) {
        Log::logBehaviour("Wrong status code for POST /modules");
        removeBothTokens();
        return;
    }
    if (!response || !response->is_object()) {
        Log::logErrors("regProcedure - could not found json in response");
        removeBothTokens();
        return;
    }
    // Credentials and device id are kept only together: a device half enrolled would count as
    // not registered, enrol again under a new id and leave the host with a stale one.
    auto client = response->find("client");
    if (client == response->end() || !client->is_object()) {
        removeBothTokens();
        Log::logErrors("client not found in post /modules");
        return;
    }
    const std::optional<std::string> clientId = nonEmptyText(*client, "id");
    if (!clientId) {
        removeBothTokens();
        Log::logErrors("client.id not found in post /modules");
        return;
    }
    const std::optional<std::string> clientSecret = nonEmptyText(*client, "secret");
    if (!clientSecret) {
        removeBothTokens();
        Log::logErrors("client.secret not found in post /modules");
        return;
    }
    auto module = response->find("module");
    if (module == response->end() || !module->is_object()) {
        removeBothTokens();
        Log::logErrors("regProcedure - not found module in response");
        return;
    }
    const std::optional<std::string> deviceId = nonEmptyText(*module, "id");
    if (!deviceId) {
        removeBothTokens();
        Log::logErrors("Module id not found!!!");
        return;
    }
    Log::logBehaviour("regProcedure - module registered: " +
                      ModuleModel::fromJson(*module).getJson().dump());
    mkeys.registerModule(*clientId, *clientSecret);
    Log::logBehaviour("regProcedure - id in module: " + *deviceId);
    mkeys.setModuleId(*deviceId);
    PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 0);

    if (Callbacks::deviceId) {
        auto callback = std::move(Callbacks::deviceId);
        Callbacks::deviceId = nullptr;
        callback(*deviceId);
        Log::logDebugMode("Module registered. The deviceId is: " + *deviceId);
    }
    const std::optional<std::string> mobileKey = mkeys.getAppMobileKeyFromPlist();
    if (!mobileKey) {
        Log::logErrors("Mobile key not found... =O");
        Log::logDebugMode(kAuthenticationError);
        removeBothTokens();
        core.stopTracking();
        return;
    }
    mkeys.setAppMobileKeyRegistered(*mobileKey);
    if (core.isTrackingActive()) {
        core.startTracking(false);
    }
    core.patchDifferenceModule();
}

}  // namespace quorvel
