#include "registration/RegisteringProcedure.h"

#include <string>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/FrameworkControl.h"
#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "registration/Callbacks.h"
#include "registration/ClientAppModel.h"
#include "registration/ModuleModel.h"
#include "registration/QVModelUtility.h"
#include "registration_model/HostAppModel.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleUnregisteredConn.h"
#include "transport/PToken.h"

namespace quorvel {

namespace {
// A new launch runs no enrolment and holds no host block waiting for the device id.
[[maybe_unused]] const bool enrolmentResetRegistered = [] {
    platform::atEveryProcessReset([](platform::ResetDepth) {
        RegisteringProcedure::resetProcessState();
        Callbacks::deviceId = nullptr;
    });
    return true;
}();
}  // namespace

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

const std::string kStepTaskName = "RegisteringProcedure";

/// Why a launch without its store does not enrol (what becomes of the next launches depends on
/// the cause: the console's line on the store says it).
std::string withoutStoreLine() {
    return "regProcedure - enrolment not possible: this launch goes on without its stored data (" +
           CoreDataController::shared().whyKeptOff() + ")";
}

/// The run that holds the flag, when it was taken, and the retry plan of failed enrolments.
struct RunState {
    std::uint64_t lastRun = 0;
    std::uint64_t flagRun = 0;
    platform::TimePoint flagSince{};
    std::shared_ptr<platform::Timer> retryTimer;
    platform::Duration retryInterval = RegisteringProcedure::kFirstRetry;
};

RunState& runState() {
    static RunState state;
    return state;
}

/// Takes back the call of the run that holds the flag while it waits in the connection (for the
/// network): it is never sent, and that run hears that it was not sent, as an answer of a replaced
/// run that it ignores. False when no such call waits: it is out at the backend, and the HTTP
/// client answers it within its time-out.
bool withdrawWaitingEnrolmentCall() {
    auto& connection = ModuleUnregisteredConn::sharedInstance();
    const std::size_t withdrawn = connection.withdrawWaitingCalls(CostantsApi::CLIENT_APP_URL()) +
                                  connection.withdrawWaitingCalls(CostantsApi::MODULES_URL());
    return withdrawn > 0;
}

/// A failure that says nothing about the device's own credentials: no reply, a server error, a
/// time-out or a throttled call. The enrolment is tried again later.
bool isTransient(std::int64_t statusCode) {
    return statusCode >= 500 || statusCode == 408 || statusCode == 429;
}

}  // namespace

RegisteringProcedure::RegisteringProcedure(FrameworkControl& core) : core(core) {}

std::optional<platform::TimePoint> RegisteringProcedure::nextRetry() {
    const auto& timer = runState().retryTimer;
    if (!timer || !timer->isValid()) {
        return std::nullopt;
    }
    return timer->fireDate();
}

void RegisteringProcedure::resetRetry() {
    auto& state = runState();
    if (state.retryTimer) {
        state.retryTimer->invalidate();
        state.retryTimer.reset();
    }
    state.retryInterval = kFirstRetry;
}

void RegisteringProcedure::resetProcessState() {
    resetRetry();
    runState().flagRun = 0;
    registeringModule = false;
}

void RegisteringProcedure::scheduleRetry() {
    auto& state = runState();
    if (state.retryTimer && state.retryTimer->isValid()) {
        return;
    }
    if (CoreDataController::shared().keptOff()) {
        return;  // no enrolment could be kept before the next launch
    }
    const platform::Duration wait = state.retryInterval;
    state.retryInterval = std::min<platform::Duration>(state.retryInterval * 2, kLongestRetry);
    Log::logBehaviour(
        "regProcedure - enrolment retried in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    FrameworkControl* owner = &core;
    state.retryTimer =
        platform::MainLoop::main().scheduleTimer(wait, false, [owner](platform::Timer&) {
            runState().retryTimer.reset();
            Log::logBehaviour("regProcedure - retrying the enrolment");
            std::make_shared<RegisteringProcedure>(*owner)->start();
        });
}

void RegisteringProcedure::takeFlag() {
    auto& state = runState();
    run_ = ++state.lastRun;
    state.flagRun = run_;
    state.flagSince = platform::Clock::now();
    registeringModule = true;
}

void RegisteringProcedure::releaseFlag() {
    if (runState().flagRun == run_) {
        runState().flagRun = 0;
        registeringModule = false;
    }
}

bool RegisteringProcedure::isCurrentRun(const char* step) const {
    if (runState().flagRun == run_) {
        return true;
    }
    Log::logBehaviour(std::string("regProcedure - late answer of a replaced run ignored: ") + step);
    return false;
}

void RegisteringProcedure::beginStepTask() {
    endStepTask();
    stepTask_ = ManagerBackgroundTime::start(kStepTaskName);
}

void RegisteringProcedure::endStepTask() {
    if (stepTask_ != platform::kInvalidBackgroundTask) {
        ManagerBackgroundTime::stop(stepTask_, kStepTaskName);
        stepTask_ = platform::kInvalidBackgroundTask;
    }
}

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
    Log::logBehaviour("regProcedure - start");
    if (registeringModule) {
        // A run whose call has waited in the connection too long is replaced, and its call taken
        // back first, so that it never goes out beside this run's: one enrolment, one device id.
        // A call already out is left to its answer.
        if (runState().flagRun == 0 ||
            platform::Clock::now() - runState().flagSince < kRunTimeout ||
            !withdrawWaitingEnrolmentCall()) {
            Log::logBehaviour("regProcedure - already registering");
            return;
        }
        Log::logErrors("regProcedure - registering run timed out, starting again");
        runState().flagRun = 0;
        registeringModule = false;
    }
    if (!mkeys.isModuleRegistered()) {
        if (CoreDataController::shared().keptOff()) {
            // This launch goes on without its store (the read above could not open it): neither
            // a token nor an enrolment could be kept, so nothing is asked of the backend. No retry
            // is planned either: this launch never opens the store again. The framework's next
            // starts (a change of the application's state, the host's) end here too; the next
            // launch opens the store, and enrols if it holds no enrolment.
            Log::logErrors(withoutStoreLine());
            return;
        }
        Log::logBehaviour("regProcedure - start registering procedure");
        takeFlag();
        TokenClient().deleteToken();
        sendClientAppRequest(false);
        return;
    }
    // The keys are read again: the Info.plist may have lost its key since the first read.
    const std::optional<std::string> registeredKey = mkeys.getAppMobileKeyRegistered();
    const std::optional<std::string> currentKey = mkeys.getAppMobileKeyFromPlist();
    if (!registeredKey || !currentKey) {
        Log::logErrors("regProcedure - not found mobilekey or registered");
        core.stopTracking();
    } else if (*registeredKey != *currentKey) {
        // Neither key reaches the log.
        Log::logBehaviour("regProcedure - found a different mobile key, registering again");
        TokenMobileKey().deleteToken();
        takeFlag();
        sendClientAppRequest(true);
        return;
    } else {
        Log::logBehaviour("regProc - same mobilekey stored");
    }
    resetRetry();
    Log::logBehaviour("regProcedure - already registered");
    if (core.isTrackingActive()) {
        core.startTracking(false);
    }
}

void RegisteringProcedure::sendClientAppRequest(bool mobileKeyChanged) {
    auto self = shared_from_this();
    beginStepTask();
    ModuleUnregisteredConn::sharedInstance().getClientApp(
        [self, mobileKeyChanged](std::optional<nlohmann::json> response, std::int64_t status) {
            self->endStepTask();
            if (!self->isCurrentRun("GET client-app")) {
                return;
            }
            if (mobileKeyChanged) {
                self->callbackClientAppChangeMobileKey(response, status);
            } else {
                self->callbackClientApp(response, status);
            }
        });
}

void RegisteringProcedure::clientAppFailed(std::int64_t statusCode) {
    releaseFlag();
    if (isTransient(statusCode)) {
        // No reply or a server error says nothing about the mobile key: try again later.
        if (CoreDataController::shared().keptOff()) {
            // Without a store no token can be kept, so the request never went out: the network
            // is not to blame.
            Log::logErrors(withoutStoreLine());
        } else {
            Log::logErrors("regProcedure - client app not reached, status " +
                           std::to_string(statusCode) + ", retrying later");
        }
        scheduleRetry();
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
        releaseFlag();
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
        releaseFlag();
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
        releaseFlag();
        return;
    }
    if (!bundleIdMatches(*response, false)) {
        return;
    }
    Log::logBehaviour("regProcedure - correct parameters, continuing with the registrations");
    clientAppId_ = ClientAppModel(*response).getId();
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
        releaseFlag();
        return;
    }
    if (!bundleIdMatches(*response, true)) {
        return;
    }
    Log::logBehaviour("regProc - bundleid correct");
    // The client application the device was enrolled under, as its enrolment kept it.
    const std::optional<std::string> theirs = ClientAppModel(*response).getId();
    const std::optional<std::string> ours =
        PersistentManager::shared().readString(Costants::CLIENT_APP_ID_REGISTERED);
    if (theirs && ours && *theirs == *ours) {
        releaseFlag();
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
    clientAppId_ = theirs;
    // The flag stays set until the enrolment answers: a start in between must not enrol twice.
    sendModule();
}

void RegisteringProcedure::sendModule() {
    auto self = shared_from_this();
    beginStepTask();
    ModuleUnregisteredConn::sharedInstance().registerModule(
        ModuleModel().getJson(),
        [self](std::optional<nlohmann::json> response, std::int64_t status) {
            self->endStepTask();
            if (!self->isCurrentRun("POST modules")) {
                return;
            }
            self->callbackRegistrationModule(response, status);
        });
}

void RegisteringProcedure::callbackRegistrationModule(const std::optional<nlohmann::json>& response,
                                                      std::int64_t statusCode) {
    Log::logBehaviour("regProcedure - callback post module");
    releaseFlag();
    if (statusCode > CostantsApi::STATUS_CODE_300) {
        Log::logBehaviour("Wrong status code for POST /modules");
        removeBothTokens();
        if (isTransient(statusCode)) {
            scheduleRetry();
        }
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
    const ModuleModel registered = ModuleModel::fromJson(*module);
    Log::logBehaviour("regProcedure - module registered: " + registered.getJson().dump());
    if (auto text = registered.serializeJson()) {
        QVModelUtility().storeModel(QVModelUtility::ModelType::module, *text);
    } else {
        Log::logErrors("regProcedure - not able to store the sent module");
    }
    mkeys.registerModule(*clientId, *clientSecret);
    Log::logBehaviour("regProcedure - id in module: " + *deviceId);
    mkeys.setModuleId(*deviceId);
    auto& store = PersistentManager::shared();
    store.storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 0);
    if (clientAppId_) {
        store.storeString(Costants::CLIENT_APP_ID_REGISTERED, *clientAppId_);
    } else {
        store.removeString(Costants::CLIENT_APP_ID_REGISTERED);
    }
    resetRetry();
    // The enrolment is whole in the store (the mobile key it was made with too) before the host
    // hears of it: a process that ends right after the block keeps a usable enrolment.
    if (const auto key = mkeys.getAppMobileKeyFromPlist()) {
        mkeys.setAppMobileKeyRegistered(*key);
    }

    if (Callbacks::deviceId) {
        auto callback = std::move(Callbacks::deviceId);
        Callbacks::deviceId = nullptr;
        platform::handOver(platform::HandOff::Block, [&] { callback(*deviceId); });
        Log::logDebugMode("Module registered. The deviceId is: " + *deviceId);
        if (core.isTrackingActive()) {
            core.startTracking(false);
        }
    }
    const std::optional<std::string> mobileKey = mkeys.getAppMobileKeyFromPlist();
    if (!mobileKey) {
        Log::logErrors("Mobile key not found... =O");
        Log::logDebugMode(kAuthenticationError);
        removeBothTokens();
        core.stopTracking();
    } else {
        mkeys.setAppMobileKeyRegistered(*mobileKey);
    }
    // Also when the device-id block's step has started tracking already.
    if (core.isTrackingActive()) {
        core.startTracking(false);
    }
    core.patchDifferenceModule();
}

}  // namespace quorvel
