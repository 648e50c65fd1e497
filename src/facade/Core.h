#pragma once
// The one orchestrator of the system, built on first use and kept until the process ends.
// Building it starts the system: it checks the host's mobile key, creates the tracking controller
// with the starting granularity, installs the uncaught-exception handler and queues one start-up
// step on the main loop (which resets a flag, seeds a setting, observes the five lifecycle
// notifications, asks the uploader to send and runs the daily operations).
//
// After start-up it routes every host call that the facade does not handle itself to the
// subsystem that owns the feature, and holds the operations other subsystems call back into.
// Everything that must survive a relaunch lives in the persistent store.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/FrameworkControl.h"
#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"
#include "platform/clock/Clock.h"
#include "platform/motion/MotionActivity.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Object.h"
#include "transport/QVSort.h"

namespace quorvel {

class CustomEndpoint;
class Label;
class ManagerLocationDelegate;
class Positioning;
class PositionModel;
class QVLocation;
class QVLocationHistoryReceiver;
class QVPositionReceiver;
class Quorvel;
class TokenRemoteNotification;

class Core : public platform::Object, public FrameworkControl {
public:
    using ConsentsCompletion = std::function<void(std::shared_ptr<ConsentsMap>)>;

    /// The one instance, built on the first call (safe against concurrent first calls).
    static Core& sharedInstance();

    /// The daily operations: once per day of the month, log retention, crash upload and module
    /// patch.
    void periodicOperations() override;
    /// Sends the module document's difference from the stored server copy.
    void patchDifferenceModule() override;

    // Lifecycle handlers, observing the application's notifications.
    void foreground();
    void background();
    void terminate();
    void didBecomeActive();
    void resignActive();
    /// Stores whether the tracking controller insists on the permission after it was denied
    /// (replacing the value seeded from the Info.plist), then lets the controller re-evaluate as
    /// on a return to the foreground.
    void setGreedinessDeniedPermission(bool greediness);

    /// One-shot position: the same requester serves every call; the receiver is answered later.
    void getPosition(double accuracy, std::shared_ptr<QVPositionReceiver> receiver);
    /// Registers a real-time receiver class (a QVRealTimeReceiver) for raw locations at
    /// `granularity` metres; no facade operation reaches it.
    void startRealTimeTracking(const platform::ClassRef& receiver, double granularity);
    /// Unregisters a real-time receiver class.
    void stopRealTimeTracking(const platform::ClassRef& receiver);
    /// The mobile key in the host's Info.plist now (not the registered one).
    std::optional<std::string> getMobileKey();
    /// Asks the uploader to send, then lets the tracking controller start its trackers (only
    /// while the tracking switch is on).
    void startTracking(bool backgroundFetch = false) override;
    /// Stops every tracker; the tracking switch is not changed.
    void stopTracking() override;
    double getCurrentAccuracy();
    void setCurrentAccuracy(double accuracy);
    double getStartingAccuracy();
    /// Used from the next launch on.
    void setStartingAccuracy(double accuracy);
    void resetStartingTrackingGranularity();
    /// The tracking switch "QVTrackingEnabledUpdate".
    bool isTrackingActive() override;
    void registerDeviceToken(const std::vector<std::uint8_t>& deviceToken);
    void setLabelSession(const std::optional<std::string>& label);
    std::optional<std::string> getLabelSession();
    void resetLabel();
    void requestMotionActivityPermission();
    platform::MotionAuthorizationStatus getMotionActivityPermission();
    /// Show the consent screen (privacy page, or the switches alone); false when nothing could be
    /// presented, and the completion is then never called.
    bool showCompleteConsentsDialogAndSet(ConsentsCompletion completion);
    bool showOnlyConsentsAndSet(ConsentsCompletion completion);
    /// A consent screen the host asked for through the facade, shown through `show` one at a
    /// time: a call made while one is on display waits and is shown once it has closed. Its
    /// closing patches the module before `completion` hears the choice. When it cannot be shown
    /// (nothing visible, or `onlyWithoutConsent` and a purpose was granted while it waited),
    /// `completion` hears the consents as they stand, on a later turn. `completion` is called
    /// once, and hands them to the host's block itself.
    void showPopupConsent(bool (Core::*show)(ConsentsCompletion), bool onlyWithoutConsent,
                          ConsentsCompletion completion);
    void setPrivacyConsent(ConsentItem item, bool value);
    bool getPrivacyConsent(ConsentItem item);
    /// The live map of the consent state.
    std::shared_ptr<ConsentsMap> getPrivacyConsentsMap();
    /// The upload gate: at least one consent purpose granted.
    bool isPossibleToSendToServer();
    /// The single stored consent of the two alerts (a first read stores false).
    bool getConsentsStatus();
    void setConsentsStatus(bool isGranted);
    /// Asks the user through the two alerts unless the single consent is already granted (then
    /// nothing is shown and `completion` is never called); the answer is stored, then handed over.
    void showConsentsDialogAndSet(std::function<void(bool)> completion);
    /// Starts a registration run.
    void enable();
    void retryRegistration() override;
    void startRegistration() override;
    void modulePatchNotSent() override;
    bool facadeTrackingActive() override;
    void getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                            std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver);
    void registerToGroupsWithName(const std::string& name);
    void registerToGroupWithId(const std::string& id);
    /// The last tracked position as the host sees it; nothing when none was tracked or the
    /// stored record cannot be read.
    std::shared_ptr<QVLocation> getLastKnownLocation() override;
    /// The same stored position as a record (read the way a stored record is read); nothing when
    /// no position was tracked.
    std::shared_ptr<PositionModel> getLastKnownPositionModel() override;
    void setCustomEndpoint(std::shared_ptr<CustomEndpoint> endpoint);
    std::shared_ptr<CustomEndpoint> getCustomEndpoint();
    void removeCustomEndpoint();
    void enableCustomEndpoint();
    void disableCustomEndpoint();
    bool isCustomEndpointEnabled();
    bool isLocationTrackingAvailable();
    /// Stores the custom id; a registered device sends it with a module patch.
    void setCustomId(const std::string& customId);
    std::optional<std::string> getCustomId();
    /// The tracking controller, made with Core.
    ManagerLocationDelegate& getManagerLocation();
    /// The one requester that serves every position request; null before the first request.
    const Positioning* positionRequester() const { return positioning.get(); }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

private:
    friend class Quorvel;

    Core();
    void startUp();
    Label& label();
    void lifecycle(const std::string& text, const std::string& word, int code);

    std::unique_ptr<Positioning> positioning;
    std::unique_ptr<ManagerLocationDelegate> managerLocations;
    std::unique_ptr<Label> labelUtility;
    std::unique_ptr<TokenRemoteNotification> tokenRemoteUtility;
    /// Opens one host call's consent screen, or answers it when it cannot be shown.
    void openPopupConsent(bool (Core::*show)(ConsentsCompletion), bool onlyWithoutConsent,
                          ConsentsCompletion completion);
    /// Opens the calls that waited, oldest first, until one is on display.
    void openWaitingPopupConsents();

    bool showingPopupConsent = false;
    /// The host's consent-screen calls made while one was on display, oldest first.
    std::deque<std::function<void()>> waitingPopupConsents;
};

}  // namespace quorvel
