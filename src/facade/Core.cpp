/*
 * Runs the framework's single Core object, which the host's facade calls for tracking, consents,
 * labels, endpoints and queries. The constructor reports setup problems, creates the location
 * manager and places an uncaught-exception handler in front of the host's. startUp, posted to the
 * main loop, seeds stored flags, subscribes to the app's lifecycle notifications and starts the
 * once-a-day work in periodicOperations. Lifecycle events end in ManagerLocationDelegate state
 * changes, and several setters end in patchDifferenceModule. Consent screens are shown one at a
 * time: calls made while one is up wait in waitingPopupConsents.
 */
#include "facade/Core.h"

#include <memory>
#include <utility>

#include "base/BackendUrls.h"
#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "consent_screens/Consents.h"
#include "consent_screens/ConsentsManager.h"
#include "consents/ConsentsStatus.h"
#include "crash_reports/ExceptionCommunicator.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "facade/ApiInterface.h"
#include "facade/Quorvel.h"
#include "host_services/ForwarderLocation.h"
#include "motion/MotionActivityManager.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/Exceptions.h"
#include "platform/runtime/ProcessState.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "registration/Label.h"
#include "registration/QVModelUtility.h"
#include "registration/RegisteringProcedure.h"
#include "registration/TokenRemoteNotification.h"
#include "registration_model/ModuleKeys.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "tracking/ManagerLocationDelegate.h"
#include "tracking/Positioning.h"
#include "tracking/Streaming.h"
#include "transport/CustomEndpoint.h"
#include "transport/PToken.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel {
namespace {

/// The handler the host had installed before Core; it still runs after ours.
platform::UncaughtExceptionHandler& previousExceptionHandler() {
    // The slot is made on the heap once and never freed. Each process reset sets it back to
    // nullptr, so the previous run's handler is not called.
    static auto* handler = [] {
        auto* made = new platform::UncaughtExceptionHandler;
        platform::atEveryProcessReset([made](platform::ResetDepth) { *made = nullptr; });
        return made;
    }();
    return *handler;
}

/// Header and query values of the host's endpoint may be credentials: only names are shown.
std::string namesOnly(const std::optional<std::map<std::string, std::string>>& map) {
    // "nil" stands for a missing map, as the other endpoint log lines write it.
    return map ? headerNamesForLog(*map) : std::string("nil");
}

}  // namespace

Core& Core::sharedInstance() {
    static platform::ProcessSlot<Core> slot;
    // The lambda runs on the first call only; later calls get the same Core from the slot.
    return *slot.get([] { return new Core; });
}

Core::Core() {
    // Without its resources the framework keeps no store and never tracks: the host hears why at
    // start-up, whatever the debug switch says.
    if (auto problem = FrameworkBundle::resourcesProblem()) {
        // The console line is written whatever the debug switch says, and logErrors also keeps the
        // problem in the error channel.
        platform::Console::log("[Quorvel]: " + *problem);
        Log::logErrors(*problem);
    }
    if (ModuleKeys().getAppMobileKeyFromPlist()) {
        // Read first: the first use of the store opens it.
        const bool enabled =
            BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
        // keptOff is asked only after the read above, and that read is what opened the store.
        if (CoreDataController::shared().keptOff()) {
            // The switch is in the store this launch goes on without (said above, with the
            // cause): whatever the host calls, nothing is tracked before the next launch.
            Log::logDebugMode("Quorvel tracks nothing in this launch: its stored data in " +
                              CoreDataController::storePath() + " cannot be opened");
        } else if (!enabled) {
            Log::logDebugMode("Quorvel is disabled, call enable method");
        }
    } else if (auto problem = platform::Bundle::main().infoProblem()) {
        // The key may well be in the file: the host hears why it is not known.
        Log::logDebugMode("The mobile key is not known: the Info.plist at " +
                          platform::Bundle::main().locationOf("Info.plist") + " " + *problem);
    } else {
        Log::logDebugMode("Add mobile key in plist");
    }
    // The starting granularity is passed into the manager here. getManagerLocation relies on
    // managerLocations being set in this constructor.
    const double granularity = BridgeInfoPlistUserDefault::getDouble(
        Costants::ACCURACY_GRANULARITY_TRACKING, Costants::DEFAULT_ACCURACY);
    managerLocations = std::make_unique<ManagerLocationDelegate>(granularity);
    // startUp runs on a later main-loop turn, after this constructor has returned.
    platform::MainLoop::main().post([this] { startUp(); });
    // setUncaughtExceptionHandler returns the handler it replaces; it is kept so that ours can
    // pass each exception on.
    previousExceptionHandler() =
        platform::setUncaughtExceptionHandler([](const platform::ExceptionInfo& info) {
            // The exception is stored before the host's handler is run.
            ExceptionCommunicator::storeException(info);
            // The slot is read at crash time, so after a reset to nullptr the hand-over is
            // skipped.
            if (previousExceptionHandler()) {
                platform::handOver(platform::HandOff::ExceptionHandler,
                                   [&] { previousExceptionHandler()(info); });
            }
        });
}

void Core::startUp() {
    Log::logBehaviour("Documents Directory: " + platform::Files::documentsDirectory());
    auto& store = PersistentManager::shared();
    // The sending flag starts false in every process.
    store.storeBool(Costants::SENDING_LOCS, false);
    // The manifest's value is copied only when no stored value exists. After that, the stored
    // value, including one set by setGreedinessDeniedPermission, is kept across launches.
    if (!store.containsBooleanKey(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED)) {
        store.storeBool(
            Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED,
            ReaderWriterPlist::readBoolean(Costants::QV_GREEDINESS_DENIED_PERMISSION_MANIFEST));
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    // Each lifecycle notification maps to one method of this Core, which lives in the process
    // slot.
    center.addObserver(platform::kDidEnterBackgroundNotification,
                       [this](const platform::Notification&) { background(); });
    center.addObserver(platform::kWillEnterForegroundNotification,
                       [this](const platform::Notification&) { foreground(); });
    center.addObserver(platform::kWillTerminateNotification,
                       [this](const platform::Notification&) { terminate(); });
    center.addObserver(platform::kWillResignActiveNotification,
                       [this](const platform::Notification&) { resignActive(); });
    center.addObserver(platform::kDidBecomeActiveNotification,
                       [this](const platform::Notification&) { didBecomeActive(); });
    PToken::sealTokensKeptInTheClear();
    LocationUploaderEngine::shared().sendToServer(SendToServerFrom::CoreResponseVerificationAppId);
    ForwarderLocation::sharedInstance().resumeForwarding();
    // The daily work runs last, after the store and the observers are set up.
    periodicOperations();
}

void Core::periodicOperations() {
    Log::logBehaviour("periodic operations");
    // The key is the local day of the month. With 20 stored and today the 21st, the work runs and
    // 21 is stored; a second call on the 21st returns at once.
    const int today = platform::Clock::localFields(platform::Clock::now()).day;
    auto& store = PersistentManager::shared();
    if (store.readInt(Costants::QV_DAILY_CHECK) == today) {
        return;
    }
    Log::logBehaviour("daily check");
    ReaderWriterPlist::checkandDeleteLogFiles();
    std::make_shared<ExceptionCommunicator>()->communicateExceptions();
    patchDifferenceModule();
    // The day is stored only after the work, so a run that stops midway is repeated on the next
    // call.
    store.storeInt(Costants::QV_DAILY_CHECK, today);
}

void Core::patchDifferenceModule() {
    QVModelUtility().patchModuleDifferences();
}

void Core::lifecycle(const std::string& text, const std::string& word, int code) {
    // The app state is written as its integer value, and the "]" closes the bracket the text
    // opens, as in "[UIState: 2]".
    Log::logBehaviour(
        text + std::to_string(static_cast<int>(platform::Application::shared().state())) + "]");
    Log::logUpdatePosition(word);
    // code is one of ManagerLocationDelegate's state constants, chosen by each caller below.
    getManagerLocation().changeState(code);
}

void Core::foreground() {
    lifecycle("CORE - going into foreground state [UIState: ", "FOREGROUND",
              ManagerLocationDelegate::FOREGROUND);
}

void Core::background() {
    lifecycle("CORE - going into background state, stopping online streaming, [UIState: ",
              "BACKGROUND", ManagerLocationDelegate::BACKGROUND);
}

void Core::terminate() {
    // A termination moves the manager to INACTIVE, not BACKGROUND.
    lifecycle(
        "CORE - going into terminate state -> activate offline, stopping online streaming! "
        "[UIState: ",
        "KILLED", ManagerLocationDelegate::INACTIVE);
}

void Core::didBecomeActive() {
    lifecycle("CORE - going into didBecomeActive [UIState: ", "DID BECOME ACTIVE",
              ManagerLocationDelegate::FOREGROUND);
}

void Core::setGreedinessDeniedPermission(bool greediness) {
    PersistentManager::shared().storeBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED,
                                          greediness);
    // After the new choice is stored, the manager is moved to FOREGROUND state.
    getManagerLocation().changeState(ManagerLocationDelegate::FOREGROUND);
}

void Core::resignActive() {
    // Resigning active is handled like going to the background.
    lifecycle("CORE - (resign active) going into background state -> activate offline! [UIState: ",
              "RESIGN ACTIVE", ManagerLocationDelegate::BACKGROUND);
}

ManagerLocationDelegate& Core::getManagerLocation() {
    // Never null once the constructor has run.
    return *managerLocations;
}

Label& Core::label() {
    // Made on first use and kept for the Core's life, as positioning and tokenRemoteUtility are
    // below.
    if (!labelUtility) {
        labelUtility = std::make_unique<Label>();
    }
    return *labelUtility;
}

void Core::getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> receiver) {
    if (!positioning) {
        positioning = std::make_unique<Positioning>();
    }
    positioning->getPosition(accuracy, std::move(receiver));
}

void Core::startRealTimeTracking(const platform::ClassRef& receiver, double granularity) {
    Streaming::sharedInstance().start(receiver, granularity);
}

void Core::stopRealTimeTracking(const platform::ClassRef& receiver) {
    Streaming::sharedInstance().stop(receiver);
}

std::optional<std::string> Core::getMobileKey() {
    return ModuleKeys().getAppMobileKeyFromPlist();
}

void Core::startTracking(bool backgroundFetch) {
    const std::string flag = backgroundFetch ? "true" : "false";
    Log::logBehaviour("CORE - startTracking, background fetch " + flag);
    LocationUploaderEngine::shared().sendToServer(SendToServerFrom::CoreStartTracking);
    Log::logUpdatePosition("BACKGROUND FETCH " + flag);
    getManagerLocation().start(backgroundFetch);
}

void Core::stopTracking() {
    Log::logBehaviour("CORE - stopTracking");
    getManagerLocation().stopAll();
}

double Core::getCurrentAccuracy() {
    return getManagerLocation().getGranularity();
}

void Core::setCurrentAccuracy(double accuracy) {
    getManagerLocation().setGranularity(accuracy);
}

double Core::getStartingAccuracy() {
    return BridgeInfoPlistUserDefault::getDouble(Costants::ACCURACY_GRANULARITY_TRACKING,
                                                 Costants::DEFAULT_ACCURACY);
}

void Core::setStartingAccuracy(double accuracy) {
    // Only the stored starting value changes here; the running manager's granularity is set
    // through setCurrentAccuracy.
    BridgeInfoPlistUserDefault::setDouble(Costants::ACCURACY_GRANULARITY_TRACKING, accuracy);
    // The module document carries the starting granularity: the backend hears the change.
    patchDifferenceModule();
}

void Core::resetStartingTrackingGranularity() {
    // The value is removed straight from PersistentManager, then the module document is synced.
    PersistentManager::shared().removeDouble(Costants::ACCURACY_GRANULARITY_TRACKING);
    patchDifferenceModule();
}

bool Core::isTrackingActive() {
    // The same stored switch the constructor reads to tell the host it is disabled.
    return BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
}

void Core::registerDeviceToken(const std::vector<std::uint8_t>& deviceToken) {
    if (!tokenRemoteUtility) {
        tokenRemoteUtility = std::make_unique<TokenRemoteNotification>();
    }
    tokenRemoteUtility->setTokenRemote(deviceToken);
}

void Core::setLabelSession(const std::optional<std::string>& label) {
    this->label().setLabelSession(label);
}

std::optional<std::string> Core::getLabelSession() {
    return label().getLabelSession();
}

void Core::resetLabel() {
    label().resetLabel();
}

void Core::requestMotionActivityPermission() {
    MotionActivityManager::shared().requestPermissionMotionActivity();
}

platform::MotionAuthorizationStatus Core::getMotionActivityPermission() {
    auto status = platform::MotionActivityManager::authorizationStatus();
    Log::logMotionActivity("status permission: " + platform::toString(status));
    return status;
}

bool Core::showCompleteConsentsDialogAndSet(ConsentsCompletion completion) {
    Log::logBehaviour("Core - showCompleteConsentsDialogAndSet");
    return ConsentsManager::shared().showCompleteConsents(std::move(completion));
}

bool Core::showOnlyConsentsAndSet(ConsentsCompletion completion) {
    Log::logBehaviour("Core - showOnlyConsentsAndSet");
    return ConsentsManager::shared().showConsents(std::move(completion));
}

void Core::showPopupConsent(bool (Core::*show)(ConsentsCompletion), bool onlyWithoutConsent,
                            ConsentsCompletion completion) {
    // While a screen is up, the call is queued with its arguments and opened later by
    // openWaitingPopupConsents.
    if (showingPopupConsent) {
        Log::logBehaviour("Core - consent screen on display: the call waits until it closes");
        waitingPopupConsents.push_back(
            [this, show, onlyWithoutConsent, completion = std::move(completion)]() mutable {
                openPopupConsent(show, onlyWithoutConsent, std::move(completion));
            });
        return;
    }
    openPopupConsent(show, onlyWithoutConsent, std::move(completion));
}

void Core::openPopupConsent(bool (Core::*show)(ConsentsCompletion), bool onlyWithoutConsent,
                            ConsentsCompletion completion) {
    // Whichever way the call ends, its completion hears it once.
    auto pending = std::make_shared<ConsentsCompletion>(std::move(completion));
    // The answer is posted to the main loop, so the completion never runs inside the caller's
    // stack, and it reads the consents as they stand on that turn.
    auto answerAsTheyStand = [pending] {
        platform::MainLoop::main().post([pending] {
            // exchange leaves nullptr behind. Whichever of the screen's completion and this answer
            // comes first takes the completion, and the other finds nothing.
            auto once = std::exchange(*pending, nullptr);
            if (!once) {
                return;
            }
            auto& status = ConsentsStatus::shared();
            auto map = std::make_shared<ConsentsMap>(status.getValue(ConsentItem::customization),
                                                     status.getValue(ConsentItem::analisys));
            once(std::move(map));
        });
    };
    // Only a call that asks for the screen when no consent is granted can end here without showing
    // it.
    if (onlyWithoutConsent && isPossibleToSendToServer()) {
        // A purpose was granted while the call waited: the screen is no longer asked for.
        answerAsTheyStand();
        return;
    }
    // The flag is set before show is called, so a call made meanwhile is queued instead of opening
    // a second screen.
    showingPopupConsent = true;
    const bool shown = (this->*show)([this, pending](std::shared_ptr<ConsentsMap> map) {
        auto once = std::exchange(*pending, nullptr);
        if (!once) {
            return;
        }
        // Cleared before the waiting calls open; otherwise each of them would be queued again.
        showingPopupConsent = false;
        patchDifferenceModule();
        // The calls that waited go first, shown once this screen is off display.
        openWaitingPopupConsents();
        once(std::move(map));
    });
    if (!shown) {
        // Nothing is on screen, so nothing will ever close it: a later call may try again.
        showingPopupConsent = false;
        // If show has already called its completion, pending is empty and the posted answer does
        // nothing.
        answerAsTheyStand();
    }
}

void Core::openWaitingPopupConsents() {
    // The loop stops as soon as one queued call puts a screen up, and the rest wait for that
    // screen to close. A call answered without a screen leaves the flag false, so the loop goes
    // on.
    while (!showingPopupConsent && !waitingPopupConsents.empty()) {
        auto next = std::move(waitingPopupConsents.front());
        waitingPopupConsents.pop_front();
        next();
    }
}

void Core::setPrivacyConsent(ConsentItem item, bool value) {
    ConsentsStatus::shared().setValue(value, item);
    // The module document carries the consents: the backend hears the change. The sync runs on
    // the next turn, so that consents set together go in one PATCH.
    platform::MainLoop::main().post([this] { patchDifferenceModule(); });
}

bool Core::getConsentsStatus() {
    Log::logBehaviour("Core - getConsentsStatus");
    return Consents::getConsentsStatus();
}

void Core::setConsentsStatus(bool isGranted) {
    Log::logBehaviour("Core - setConsentsStatus");
    Consents::setConsentsStatus(isGranted);
}

void Core::showConsentsDialogAndSet(std::function<void(bool)> completion) {
    Log::logBehaviour("Core - showConsentsDialogAndSet");
    Consents::showConsentsDialogAndSet(std::move(completion));
}

bool Core::getPrivacyConsent(ConsentItem item) {
    return ConsentsStatus::shared().getValue(item);
}

std::shared_ptr<ConsentsMap> Core::getPrivacyConsentsMap() {
    return ConsentsStatus::shared().getConsentsMap();
}

bool Core::isPossibleToSendToServer() {
    // True when at least one consent purpose is granted; openPopupConsent uses it to skip the
    // screen.
    return ConsentsStatus::shared().atLeastOneOfTheConsensIsTrue();
}

void Core::enable() {
    Log::logBehaviour("Core - enable");
    // Each call starts a new RegisteringProcedure bound to this Core; retryRegistration and
    // startRegistration start it the same way.
    std::make_shared<RegisteringProcedure>(*this)->start();
}

void Core::retryRegistration() {
    Log::logBehaviour("Core - retryRegistration");
    std::make_shared<RegisteringProcedure>(*this)->start();
}

void Core::getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                              std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver) {
    // A fresh ApiInterface serves each call, as it does for the group calls below.
    ApiInterface().getLocationHistory(from, to, sort, std::move(locationsReceiver));
}

void Core::registerToGroupsWithName(const std::string& name) {
    ApiInterface().registerToGroupsWithName(name);
}

void Core::registerToGroupWithId(const std::string& id) {
    ApiInterface().registerToGroupWithId(id);
}

std::shared_ptr<QVLocation> Core::getLastKnownLocation() {
    auto text = PersistentManager::shared().readString(Costants::LAST_TRACKED_LOCATION);
    // A missing record gives nullptr with no log line; only an unreadable one is logged.
    if (!text) {
        return nullptr;
    }
    // A damaged record would give a made-up place (the record's defaults).
    auto record = PositionModel::fromStoredText(*text);
    if (!record) {
        Log::logErrors("Core - the last tracked location cannot be read");
        return nullptr;
    }
    return std::make_shared<QVLocation>(record->getQVLocation());
}

std::shared_ptr<PositionModel> Core::getLastKnownPositionModel() {
    auto text = PersistentManager::shared().readString(Costants::LAST_TRACKED_LOCATION);
    if (!text) {
        return nullptr;
    }
    // The same reading as getLastKnownLocation: a damaged record is no position.
    auto record = PositionModel::fromStoredText(*text);
    if (!record) {
        Log::logErrors("Core - the last tracked location cannot be read");
        return nullptr;
    }
    // The parsed record is moved into the shared object.
    return std::make_shared<PositionModel>(std::move(*record));
}

void Core::setCustomEndpoint(std::shared_ptr<CustomEndpoint> endpoint) {
    auto& forwarder = ForwarderLocation::sharedInstance();
    forwarder.setEndpointObject(std::move(endpoint));
    Log::logDebugMode("A new endpoint has been set. Remember to enable the location forwarding");
    Log::logDebugMode("New customEndpoint parameters:");
    // The log shows what the forwarder kept, read back after setting, not the argument.
    auto stored = forwarder.endpointObject();
    std::optional<std::string> url = stored ? stored->url() : std::nullopt;
    // Neither a password nor the values of the URL's own query (a host's key may sit there).
    Log::logDebugMode("url: " + (url ? urlForLog(*url) : std::string("nil")));
    // Headers and query parameters show names only. Custom data is written with the values of
    // credential members left out.
    Log::logDebugMode("headers: " + namesOnly(stored ? stored->headers() : std::nullopt));
    Log::logDebugMode("query string parameters: " +
                      namesOnly(stored ? stored->queryStringParameters() : std::nullopt));
    auto custom = stored ? stored->customData() : std::nullopt;
    Log::logDebugMode("custom data: " +
                      (custom ? textWithoutCredentials(*custom) : std::string("nil")));
}

std::shared_ptr<CustomEndpoint> Core::getCustomEndpoint() {
    return ForwarderLocation::sharedInstance().endpointObject();
}

void Core::removeCustomEndpoint() {
    Log::logDebugMode(
        "The 'CustomEndpoint' has been removed. The forwarding has also been disabed");
    auto& forwarder = ForwarderLocation::sharedInstance();
    // Removing the endpoint also disables forwarding, so a later endpoint must be enabled again.
    forwarder.setEndpointObject(nullptr);
    forwarder.setEnabled(false);
}

void Core::enableCustomEndpoint() {
    Log::logDebugMode(
        "The custom enpoint has been enabled, from now on you will receive all new locations "
        "detected");
    ForwarderLocation::sharedInstance().setEnabled(true);
}

void Core::disableCustomEndpoint() {
    Log::logDebugMode(
        "The custom enpoint has been DISABLED, from now on you won't receive any location");
    ForwarderLocation::sharedInstance().setEnabled(false);
}

bool Core::isCustomEndpointEnabled() {
    return ForwarderLocation::sharedInstance().enabled();
}

bool Core::isLocationTrackingAvailable() {
    return getManagerLocation().isLocationTrackingAvailable();
}

void Core::setCustomId(const std::string& customId) {
    PersistentManager::shared().storeString(Costants::CUSTOM_ID, customId);
    // The custom id is always stored, but the module document is synced only once the module is
    // registered.
    if (ModuleKeys().isModuleRegistered()) {
        patchDifferenceModule();
    }
}

std::optional<std::string> Core::getCustomId() {
    return PersistentManager::shared().readString(Costants::CUSTOM_ID);
}

}  // namespace quorvel

namespace quorvel {

void Core::startRegistration() {
    std::make_shared<RegisteringProcedure>(*this)->start();
}

void Core::modulePatchNotSent() {
    // Clears QVModelUtility's shared patchInProgress flag when a patch was not sent.
    QVModelUtility::patchInProgress = false;
}

bool Core::facadeTrackingActive() {
    // Asks through the Quorvel facade rather than reading the stored switch directly, as
    // isTrackingActive does.
    return Quorvel::sharedInstance()->isTrackingActive();
}

FrameworkControl& frameworkControl() {
    // The Core singleton, seen through its FrameworkControl interface.
    return Core::sharedInstance();
}

}  // namespace quorvel
