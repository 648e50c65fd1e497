#pragma once
// The simulated device's permissions: the location and motion statuses (the settings' fields are
// the device's current state), location services on or off (while they are off the app is told
// "denied"), the prompts (shown while the status is not determined, making the app inactive,
// answered by the script or the user) and what the statuses allow. Private to the simulator, owned
// by its parts.
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class LocationManager;

class Permissions {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit Permissions(DeviceSimulator::Parts& device);
    Permissions(const Permissions&) = delete;
    Permissions& operator=(const Permissions&) = delete;

    // --- The user and the script -------------------------------------------------------------
    void setAuthorizationStatus(AuthorizationStatus status);
    void answerLocationPrompt(AuthorizationStatus answer);
    bool locationPromptShowing() const { return locationPromptShowing_; }
    bool motionPromptShowing() const { return motionPromptShowing_; }
    void setLocationServicesEnabled(bool enabled);
    void setMotionAuthorizationStatus(MotionAuthorizationStatus status);
    void answerMotionPrompt(MotionAuthorizationStatus answer);

    // --- The services' calls -----------------------------------------------------------------
    void requestAuthorization(LocationManager& manager, bool always);
    /// A motion start or query while the status is not determined.
    void showMotionPrompt();

    // --- What the statuses allow -------------------------------------------------------------
    /// The status the OS tells the app, by the class query and to its delegates: "denied" while
    /// location services are off, whatever the user allowed the app; its own status otherwise.
    AuthorizationStatus appStatus() const;
    /// Standard updates: an authorised status.
    bool authorizedForUpdates() const;
    /// Significant changes and region events: "always", or "when in use" in the foreground.
    bool eventsAllowed() const;

    /// The app's process ended: no prompt is up.
    void forgetProcess();
    /// A reset of the process state, whatever its depth: forgetProcess() (the statuses and
    /// answers are the settings', which the simulator resets itself).
    void resetState(ResetDepth depth);

    // --- Saved device state: the statuses and the prompts' answers ---------------------------
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state into `into`; throws on what does not read.
    static void read(const nlohmann::json& state, SimulatorSettings& into);

private:
    void systemAlert(bool showing);
    void showPrompt(bool& showing, std::uint64_t& counter, const char* what,
                    std::function<void()> scriptedAnswer);
    void motionAuthorizationChanged();
    /// Tells every live manager with a delegate of a change, when the status the app now has
    /// differs from `before`: each hears the status as it stands when its report runs, which is
    /// before the app can be suspended again when it runs now.
    void announceIfChanged(AuthorizationStatus before);

    DeviceSimulator::Parts& device_;
    bool locationPromptShowing_ = false;
    bool appMadeInactiveByPrompt_ = false;
    bool motionPromptShowing_ = false;
};

}  // namespace quorvel::platform
