#pragma once
// The class through which the host application drives the system. A thin facade: every member
// forwards to Core or to the manager of a subsystem, adding at most a guard, a log line or a
// conversion. Each sharedInstance() call gives a new facade object; all of them act on the one
// Core, which the first call builds (starting the system).
//
// Host classes (tracking listeners, activity delegates, geofence listeners) are registered by
// name with QV_REGISTER_CLASS and passed as their ClassRef (*platform::classOf<MyClass>()).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"
#include "motion/QVMotionActivity.h"
#include "platform/clock/Clock.h"
#include "platform/motion/MotionActivity.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Object.h"
#include "positions/QVMotionType.h"
#include "transport/QVSort.h"

namespace quorvel {

class Core;
class CustomEndpoint;
class QVCircularArea;
class QVGeofence;
class QVLocation;
class QVLocationHistoryReceiver;
class QVPositionReceiver;
class TriggeringActivity;

class Quorvel : public platform::Object {
public:
    using DeviceIdCallback = std::function<void(const std::string& deviceId)>;

    /// The longest custom id setCustomId accepts, in user-perceived characters.
    static constexpr int MAX_CUSTOM_ID_LENGTH = 64;
    /// The longest session label setLabelSession accepts, in user-perceived characters.
    static constexpr int MAX_LABEL_LENGTH = 10000;

    /// A new facade bound to the one Core (built, and the system started, on the first call).
    static std::shared_ptr<Quorvel> sharedInstance();
    /// The same; `callback` receives the device id: at once when the device is registered,
    /// otherwise once the registration completes (a later callback replaces a waiting one).
    static std::shared_ptr<Quorvel> sharedInstance(DeviceIdCallback callback);
    /// The framework's own version.
    static std::string FrameworkVersionName();

    Quorvel();
    explicit Quorvel(DeviceIdCallback callbackDeviceId);
    ~Quorvel() override;

    std::optional<std::string> getMobileKey();
    /// The device id, or nothing before registration.
    std::optional<std::string> getDeviceId();
    /// Switches tracking on (persisted) and registers the device when needed.
    void enable();
    /// Switches tracking off (persisted) and stops every tracker.
    void disable();
    double getStartingTrackingGranularity();
    void setStartingTrackingGranularity(double meters);
    void resetStartingTrackingGranularity();
    double getCurrentTrackingGranularity();
    void setCurrentTrackingGranularity(double meters);
    /// One-shot position of the given accuracy; how and how often `receiver` is answered is
    /// described with QVPositionReceiver.
    void getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> receiver);
    /// Switches the debug channel; switching it on also checks the Info.plist parameters.
    void enableDebug(bool enabled);
    bool isTrackingActive();
    /// For the host's background-fetch wake-up.
    void backgroundFetch();
    void registerBackgroundFetch();
    void registerRemoteNotifications();
    void registerDeviceToken(const std::vector<std::uint8_t>& deviceToken);
    /// False (and nothing changes) for a label longer than MAX_LABEL_LENGTH characters.
    bool setLabelSession(const std::optional<std::string>& label);
    std::optional<std::string> getLabelSession();
    void resetLabel();
    void requestMotionActivityPermission();
    platform::MotionAuthorizationStatus getMotionActivityPermission();
    void registerAllActivityChange(const platform::ClassRef& delegate);
    void registerActivityChange(const platform::ClassRef& delegate,
                                const std::vector<QVMotionType>& motionTypes);
    void registerActivityChange(const platform::ClassRef& delegate, QVMotionType motionType);
    void deregisterAll(const platform::ClassRef& delegate);
    void deregisterActvityChange(const platform::ClassRef& delegate,
                                 const std::vector<QVMotionType>& motionTypes);
    void deregisterActvityChange(const platform::ClassRef& delegate, QVMotionType motionType);
    /// The last detected activity (without an end time), or nothing.
    std::shared_ptr<QVMotionActivity> getCurrentActivity();
    std::optional<std::map<std::string, std::vector<QVMotionType>>>
    getCurrentActivityRegistrations();

    /// At least one consent purpose granted.
    bool getConsentStatus();
    /// Sets both purposes.
    void setConsentStatusWithIsGranted(bool isGranted);
    /// Shows the consent screen unless a purpose is granted already; `completion` hears whether
    /// some purpose was granted. These three calls show one screen at a time: a call made while
    /// one is on display is shown once it has closed, and when a screen cannot be shown (nothing
    /// visible) its `completion` hears the consents as they stand, on a later turn.
    void showConsentDialogAndSetWithCompletion(std::function<void(bool)> completion);
    void showPrivacyPolicyAndSetWithCompletion(
        std::function<void(std::shared_ptr<ConsentsMap>)> completion);
    void showPrivacyPolicySwitchesAndSetWithCompletion(
        std::function<void(std::shared_ptr<ConsentsMap>)> completion);
    void setPrivacyConsent(ConsentItem item, bool value);
    bool getPrivacyConsent(ConsentItem item);
    std::shared_ptr<ConsentsMap> getPrivacyConsentsMap();
    std::shared_ptr<QVLocation> getLastKnownLocation();
    void getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                            std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver);
    void registerToGroupsWithName(const std::string& name);
    void registerToGroupWithId(const std::string& id);
    void setCustomEndpointWithEndpoint(std::shared_ptr<CustomEndpoint> endpoint);
    std::shared_ptr<CustomEndpoint> getCustomEndpoint();
    void removeCustomEndpoint();
    void enableCustomEndpoint();
    void disableCustomEndpoint();
    bool isCustomEndpointEnabled();
    bool isLocationTrackingAvailable();
    /// Registers a host class conforming to QVTrackingListener (each once, kept across launches).
    void setTrackingListenerWithListener(const platform::ClassRef& listener);
    /// Whether the class was registered (and is now removed).
    bool removeTrackingListenerWithListener(const platform::ClassRef& listener);
    /// The registered classes that exist and conform, or nothing.
    std::optional<std::vector<platform::ClassRef>> getTrackingListeners();
    void removeAllTrackingListeners();
    /// False (and nothing changes) for an id longer than MAX_CUSTOM_ID_LENGTH characters.
    bool setCustomId(const std::string& customId);
    std::optional<std::string> getCustomId();
    std::shared_ptr<QVGeofence> setQVGeofenceWithArea(
        const QVCircularArea& area, const platform::ClassRef& listener,
        std::optional<platform::TimePoint> expirationDate = std::nullopt);
    bool removeQVGeofenceWithId(const std::string& id);
    void removeAllQVGeofence();
    std::vector<std::shared_ptr<QVGeofence>> getQVGeofences();
    std::vector<std::shared_ptr<QVGeofence>> getRemoteQVGeofences();

private:
    Core& getQuorvelInstance();
    /// Opens a consent screen through `show`, after the one on display if any; its closing
    /// patches the module before `completion` hears the consents.
    void showConsentScreen(bool (Core::*show)(std::function<void(std::shared_ptr<ConsentsMap>)>),
                           std::function<void(std::shared_ptr<ConsentsMap>)> completion);
    TriggeringActivity& registrations();

    Core* quorvelInstance = nullptr;
    std::unique_ptr<TriggeringActivity> delegateRegistrationActivityMotion;
};

}  // namespace quorvel
