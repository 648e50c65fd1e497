/*
 * Implements the host-facing facade mostly as thin forwarding onto the Core singleton and a few
 * shared managers. Every facade object points at the same Core, so several facades share all
 * state; apart from that pointer, only the motion-registration helper, made on first use, belongs
 * to one facade. The facade itself owns the checks the host sees: the length limits on label and
 * custom id, the debug switch's Info.plist and registration report, the device-id callback, and
 * turning consent-screen results into what each host block expects. Tracking listeners and
 * geofences go straight to their managers without passing through Core.
 */
#include "facade/Quorvel.h"

#include "base/Costants.h"
#include "base/TextLength.h"
#include "base/VersionAndBuildUtility.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "facade/Core.h"
#include "facade/LocalForwardManager.h"
#include "geofences/GeofenceManager.h"
#include "motion/MotionActivityManager.h"
#include "motion/TriggeringActivity.h"
#include "platform/app/Application.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/ActivityInfo.h"
#include "registration/Callbacks.h"
#include "registration/RegisteringProcedure.h"
#include "registration_model/ModuleKeys.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/CoreDataController.h"

namespace quorvel {
namespace {

std::string plainNumber(double value) {
    // Wraps the value so the optional overload of toString formats it; here the optional is never
    // empty.
    return toString(std::optional<double>(value));
}

/// The Info.plist keys whose absence the debug switch reports, with their warnings.
const std::vector<std::pair<std::string, std::string>>& parameterWarnings() {
    // Built once on first use; the vector's order is the order in which the warnings are logged.
    static const std::vector<std::pair<std::string, std::string>> warnings = {
        {Costants::NS_ALWAYS_DESCRIPTION,
         "[WARNING] The parameter NSLocationAlwaysUsageDescription has not been found. The "
         "tracking isn't able to start"},
        {Costants::NS_IN_USE_DESCRIPTION,
         "[WARNING] The parameter NSLocationWhenInUseUsageDescription has not been found. You "
         "could have difficulties accessing the current position of the device"},
        {Costants::NS_MINOR_DESCRIPTION,
         "[WARNING] The parameter NSLocationUsageDescription has not been found. The framework "
         "will not work on iOS version before 8.0"},
        {Costants::QV_GREEDINESS_DENIED_PERMISSION_MANIFEST,
         "[WARNING] The parameter QVGreedinessDeniedPermission has not been found, false for "
         "default."},
    };
    return warnings;
}

}  // namespace

std::shared_ptr<Quorvel> Quorvel::sharedInstance() {
    // Each call sets the fetch interval again and returns a new facade; every facade reaches the
    // same Core.
    platform::Application::shared().setMinimumBackgroundFetchInterval(
        platform::kBackgroundFetchIntervalMinimum);
    auto facade = std::make_shared<Quorvel>();
    Log::logBehaviour("quorvel - shared no callback");
    return facade;
}

std::shared_ptr<Quorvel> Quorvel::sharedInstance(DeviceIdCallback callback) {
    platform::Application::shared().setMinimumBackgroundFetchInterval(
        platform::kBackgroundFetchIntervalMinimum);
    auto facade = std::make_shared<Quorvel>(std::move(callback));
    Log::logBehaviour("quorvel - shared with callback");
    return facade;
}

std::string Quorvel::FrameworkVersionName() {
    return VersionAndBuildUtility::getFrameworkVersion();
}

// The callback-free constructor leaves Callbacks::deviceId as it was.
Quorvel::Quorvel() : quorvelInstance(&Core::sharedInstance()) {}

Quorvel::Quorvel(DeviceIdCallback callbackDeviceId) {
    // The block is stored first; when no module id is known yet it stays there and is not called
    // here.
    Callbacks::deviceId = std::move(callbackDeviceId);
    // When an id is already stored, the block hears it at once through the Block hand-off and is
    // then cleared.
    if (auto deviceId = ModuleKeys().getModuleId()) {
        Log::logDebugMode("DeviceId: " + *deviceId);
        // Emptied before the call, so that the block may itself ask for a new facade.
        auto callback = std::move(Callbacks::deviceId);
        Callbacks::deviceId = nullptr;
        if (callback) {
            platform::handOver(platform::HandOff::Block, [&] { callback(*deviceId); });
        }
    }
    // On the very first facade, Core is built only after the callback step.
    quorvelInstance = &Core::sharedInstance();
}

Quorvel::~Quorvel() = default;

Core& Quorvel::getQuorvelInstance() {
    return *quorvelInstance;
}

TriggeringActivity& Quorvel::registrations() {
    // Made on the first motion-registration call and kept for this facade's lifetime;
    // getCurrentActivityRegistrations reads static state instead and needs no instance.
    if (!delegateRegistrationActivityMotion) {
        delegateRegistrationActivityMotion = std::make_unique<TriggeringActivity>();
    }
    return *delegateRegistrationActivityMotion;
}

std::optional<std::string> Quorvel::getMobileKey() {
    return getQuorvelInstance().getMobileKey();
}

std::optional<std::string> Quorvel::getDeviceId() {
    auto deviceId = ModuleKeys().getModuleId();
    // The log tells three cases apart: an id is known; no id because this launch goes on without
    // its stored data; or no id because registration has not happened. Only the first returns a
    // value.
    if (deviceId) {
        Log::logDebugMode("DeviceId: " + *deviceId);
    } else if (CoreDataController::shared().keptOff()) {
        // The id may well be in the store this launch goes on without.
        Log::logDebugMode("DeviceId not known: this launch goes on without its stored data");
    } else {
        Log::logDebugMode("DeviceId not found: the device is not yet registered");
    }
    return deviceId;
}

void Quorvel::enable() {
    // The switch is written before any check, so it is set even when this launch goes on without
    // stored data and nothing will track until the next launch.
    BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, true);
    if (CoreDataController::shared().keptOff()) {
        // Whatever the host calls, nothing is tracked before the next launch (said at start-up).
        Log::logDebugMode(
            "The tracking is not enabled: this launch goes on without its stored data");
    } else {
        Log::logDebugMode("Enable the tracking");
    }
    Log::logBehaviour("quorvel - enable");
    getQuorvelInstance().enable();
}

void Quorvel::disable() {
    // Only the switch is cleared and the trackers stopped; registration and tracking listeners are
    // left as they are.
    BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, false);
    Log::logDebugMode("Disable the tracking");
    getQuorvelInstance().stopTracking();
}

double Quorvel::getStartingTrackingGranularity() {
    double value = getQuorvelInstance().getStartingAccuracy();
    Log::logDebugMode("Starting Granularity is: " + plainNumber(value));
    return value;
}

void Quorvel::setStartingTrackingGranularity(double meters) {
    Log::logDebugMode("Starting Granularity set to: " + plainNumber(meters));
    getQuorvelInstance().setStartingAccuracy(meters);
}

void Quorvel::resetStartingTrackingGranularity() {
    getQuorvelInstance().resetStartingTrackingGranularity();
}

double Quorvel::getCurrentTrackingGranularity() {
    double value = getQuorvelInstance().getCurrentAccuracy();
    Log::logDebugMode("Current Granularity is: " + plainNumber(value));
    return value;
}

void Quorvel::setCurrentTrackingGranularity(double meters) {
    Log::logDebugMode("Current Granularity set to: " + plainNumber(meters));
    getQuorvelInstance().setCurrentAccuracy(meters);
}

void Quorvel::getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> receiver) {
    Log::logDebugMode("Requesting the current location with accuracy of " + plainNumber(accuracy) +
                      " meters");
    getQuorvelInstance().getPosition(accuracy, std::move(receiver));
}

void Quorvel::enableDebug(bool enabled) {
    Log::setDebug(enabled);
    // Turning debug off skips every report below; turning it on repeats the four Info.plist checks
    // and the registration report on each call.
    if (!enabled) {
        return;
    }
    for (const auto& [key, warning] : parameterWarnings()) {
        if (!ReaderWriterPlist::isKeyPresent(key)) {
            Log::logDebugMode(warning);
        }
    }
    // A registered module wins over a registration in progress; the last message covers neither.
    if (ModuleKeys().isModuleRegistered()) {
        Log::logDebugMode("The application is authorized to access device locations");
    } else if (RegisteringProcedure::registeringModule) {
        Log::logDebugMode("The registration of the device is still in progress...");
    } else {
        Log::logDebugMode(
            "Device is not registered. Be sure to have called the initialization method "
            "'setMobileKey'.");
    }
}

bool Quorvel::isTrackingActive() {
    return getQuorvelInstance().isTrackingActive();
}

void Quorvel::backgroundFetch() {
    Log::logBehaviour("BACKGROUND FETCH");
    // The true flag marks this start as coming from a background fetch; the tracking switch still
    // decides whether the trackers start.
    getQuorvelInstance().startTracking(true);
}

void Quorvel::registerBackgroundFetch() {
    platform::Application::shared().setMinimumBackgroundFetchInterval(
        platform::kBackgroundFetchIntervalMinimum);
}

void Quorvel::registerRemoteNotifications() {
    Log::logDebugMode("Registering for remote notifications");
    platform::Application::shared().registerForRemoteNotifications();
}

void Quorvel::registerDeviceToken(const std::vector<std::uint8_t>& deviceToken) {
    getQuorvelInstance().registerDeviceToken(deviceToken);
}

bool Quorvel::setLabelSession(const std::optional<std::string>& label) {
    // An empty optional skips the length check and is passed on. A label longer than
    // MAX_LABEL_LENGTH grapheme clusters is refused, leaving the stored label untouched. For
    // example, an emoji with a skin-tone modifier counts as one cluster.
    if (label && graphemeClusterCount(*label) > static_cast<std::size_t>(MAX_LABEL_LENGTH)) {
        return false;
    }
    getQuorvelInstance().setLabelSession(label);
    return true;
}

std::optional<std::string> Quorvel::getLabelSession() {
    return getQuorvelInstance().getLabelSession();
}

void Quorvel::resetLabel() {
    getQuorvelInstance().resetLabel();
}

void Quorvel::requestMotionActivityPermission() {
    getQuorvelInstance().requestMotionActivityPermission();
}

platform::MotionAuthorizationStatus Quorvel::getMotionActivityPermission() {
    return getQuorvelInstance().getMotionActivityPermission();
}

void Quorvel::registerAllActivityChange(const platform::ClassRef& delegate) {
    // allValues registers the class for every motion type; deregisterAll removes it from every
    // type in the same way.
    registrations().registerMotionType(delegate, QVMotionType::allValues());
}

void Quorvel::registerActivityChange(const platform::ClassRef& delegate,
                                     const std::vector<QVMotionType>& motionTypes) {
    registrations().registerMotionType(delegate, motionTypes);
}

void Quorvel::registerActivityChange(const platform::ClassRef& delegate, QVMotionType motionType) {
    registrations().registerMotionType(delegate, {motionType});
}

void Quorvel::deregisterAll(const platform::ClassRef& delegate) {
    registrations().deRegister(delegate, QVMotionType::allValues());
}

void Quorvel::deregisterActvityChange(const platform::ClassRef& delegate,
                                      const std::vector<QVMotionType>& motionTypes) {
    registrations().deRegister(delegate, motionTypes);
}

void Quorvel::deregisterActvityChange(const platform::ClassRef& delegate, QVMotionType motionType) {
    registrations().deRegister(delegate, {motionType});
}

std::shared_ptr<QVMotionActivity> Quorvel::getCurrentActivity() {
    auto detection = MotionActivityManager::shared().lastDetection();
    // With no detection yet the result is nullptr; otherwise the activity and its starting date
    // are copied into a new object, with the last argument left empty.
    if (!detection) {
        return nullptr;
    }
    return std::make_shared<QVMotionActivity>(detection->activity(), detection->startingDate(),
                                              std::nullopt);
}

std::optional<std::map<std::string, std::vector<QVMotionType>>>
Quorvel::getCurrentActivityRegistrations() {
    return TriggeringActivity::getCurrentActivityRegistrations();
}

bool Quorvel::getConsentStatus() {
    // True means at least one consent purpose is granted, not every one.
    return getQuorvelInstance().isPossibleToSendToServer();
}

void Quorvel::setConsentStatusWithIsGranted(bool isGranted) {
    // Both purposes get the same value, so true opens the upload gate that getConsentStatus
    // reports.
    getQuorvelInstance().setPrivacyConsent(ConsentItem::customization, isGranted);
    getQuorvelInstance().setPrivacyConsent(ConsentItem::analisys, isGranted);
}

void Quorvel::showConsentDialogAndSetWithCompletion(std::function<void(bool)> completion) {
    Core& core = getQuorvelInstance();
    // When any purpose is already granted, the call returns at once and completion is never
    // called.
    if (core.isPossibleToSendToServer()) {
        return;
    }
    // onlyWithoutConsent is true, so a dialog that waited behind another is skipped if a purpose
    // was granted meanwhile; completion then hears the map as it stands.
    core.showPopupConsent(&Core::showCompleteConsentsDialogAndSet, true,
                          [completion = std::move(completion)](std::shared_ptr<ConsentsMap> map) {
                              // A null map counts as not granted; otherwise any purpose set to
                              // true answers true. For example, customization true with analisys
                              // false gives true.
                              const bool granted = map && map->containsValue(true);
                              if (completion) {
                                  platform::handOver(platform::HandOff::Block,
                                                     [&] { completion(granted); });
                              }
                          });
}

void Quorvel::showPrivacyPolicyAndSetWithCompletion(
    std::function<void(std::shared_ptr<ConsentsMap>)> completion) {
    showConsentScreen(&Core::showCompleteConsentsDialogAndSet, std::move(completion));
}

void Quorvel::showPrivacyPolicySwitchesAndSetWithCompletion(
    std::function<void(std::shared_ptr<ConsentsMap>)> completion) {
    showConsentScreen(&Core::showOnlyConsentsAndSet, std::move(completion));
}

void Quorvel::showConsentScreen(bool (Core::*show)(Core::ConsentsCompletion),
                                std::function<void(std::shared_ptr<ConsentsMap>)> completion) {
    getQuorvelInstance().showPopupConsent(
        show, false, [completion = std::move(completion)](std::shared_ptr<ConsentsMap> map) {
            if (completion) {
                // The host's block runs through the Block hand-off, not directly inside the
                // consent callback.
                platform::handOver(platform::HandOff::Block, [&] { completion(std::move(map)); });
            }
        });
}

void Quorvel::setPrivacyConsent(ConsentItem item, bool value) {
    getQuorvelInstance().setPrivacyConsent(item, value);
}

bool Quorvel::getPrivacyConsent(ConsentItem item) {
    return getQuorvelInstance().getPrivacyConsent(item);
}

std::shared_ptr<ConsentsMap> Quorvel::getPrivacyConsentsMap() {
    return getQuorvelInstance().getPrivacyConsentsMap();
}

std::shared_ptr<QVLocation> Quorvel::getLastKnownLocation() {
    return getQuorvelInstance().getLastKnownLocation();
}

void Quorvel::getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                                 std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver) {
    getQuorvelInstance().getLocationHistory(from, to, sort, std::move(locationsReceiver));
}

void Quorvel::registerToGroupsWithName(const std::string& name) {
    getQuorvelInstance().registerToGroupsWithName(name);
}

void Quorvel::registerToGroupWithId(const std::string& id) {
    getQuorvelInstance().registerToGroupWithId(id);
}

void Quorvel::setCustomEndpointWithEndpoint(std::shared_ptr<CustomEndpoint> endpoint) {
    getQuorvelInstance().setCustomEndpoint(std::move(endpoint));
}

std::shared_ptr<CustomEndpoint> Quorvel::getCustomEndpoint() {
    return getQuorvelInstance().getCustomEndpoint();
}

void Quorvel::removeCustomEndpoint() {
    getQuorvelInstance().removeCustomEndpoint();
}

void Quorvel::enableCustomEndpoint() {
    getQuorvelInstance().enableCustomEndpoint();
}

void Quorvel::disableCustomEndpoint() {
    getQuorvelInstance().disableCustomEndpoint();
}

bool Quorvel::isCustomEndpointEnabled() {
    return getQuorvelInstance().isCustomEndpointEnabled();
}

bool Quorvel::isLocationTrackingAvailable() {
    return getQuorvelInstance().isLocationTrackingAvailable();
}

void Quorvel::setTrackingListenerWithListener(const platform::ClassRef& listener) {
    // Listener calls go straight to the stored registry, so a registration survives relaunches and
    // a duplicate is ignored.
    LocalForwardManager::shared().registerClass(listener);
}

bool Quorvel::removeTrackingListenerWithListener(const platform::ClassRef& listener) {
    return LocalForwardManager::shared().deregisterClass(listener);
}

std::optional<std::vector<platform::ClassRef>> Quorvel::getTrackingListeners() {
    return LocalForwardManager::shared().getAllClasses();
}

void Quorvel::removeAllTrackingListeners() {
    LocalForwardManager::shared().removeAllRegisteredClasses();
}

bool Quorvel::setCustomId(const std::string& customId) {
    // Counted in grapheme clusters, as for the label; an id that is too long leaves the stored id
    // untouched and returns false after a debug log.
    if (graphemeClusterCount(customId) > static_cast<std::size_t>(MAX_CUSTOM_ID_LENGTH)) {
        Log::logDebugMode("The customId is too long, maximum allowed is: " +
                          std::to_string(MAX_CUSTOM_ID_LENGTH) + ". Not setting the customId.");
        return false;
    }
    getQuorvelInstance().setCustomId(customId);
    return true;
}

std::optional<std::string> Quorvel::getCustomId() {
    return getQuorvelInstance().getCustomId();
}

std::shared_ptr<QVGeofence> Quorvel::setQVGeofenceWithArea(
    const QVCircularArea& area, const platform::ClassRef& listener,
    std::optional<platform::TimePoint> expirationDate) {
    return GeofenceManager::shared().setQVGeofence(area, listener, expirationDate);
}

bool Quorvel::removeQVGeofenceWithId(const std::string& id) {
    return GeofenceManager::shared().removeQVGeofenceWithId(id);
}

void Quorvel::removeAllQVGeofence() {
    GeofenceManager::shared().removeAllQVGeofences();
}

std::vector<std::shared_ptr<QVGeofence>> Quorvel::getQVGeofences() {
    return GeofenceManager::shared().getQVGeofences();
}

std::vector<std::shared_ptr<QVGeofence>> Quorvel::getRemoteQVGeofences() {
    // Filtered to GeoFenceRemote, unlike getQVGeofences, which passes no type.
    return GeofenceManager::shared().getQVGeofences(QVGeofenceType::GeoFenceRemote);
}

}  // namespace quorvel
