#pragma once
// One registration run of the device, bound to the framework's core (`FrameworkControl`); a fresh
// one is made for every start. It enrols the device with the host's mobile key and keeps the
// enrolment in line with the mobile key the host's Info.plist holds now.
//
// Enrolment: GET "client-app" (the client application of the mobile key must carry the host's own
// bundle identifier), then POST "modules" with the module document; the answer's client id and
// secret are stored scrambled, the module's "id" becomes the device id, the registered document
// is kept under "QVModelModule", the mobile key used is recorded as the registered one, the client
// application's id is kept (a later mobile key of the same client application then enrols no
// second device) and the token path's retry counter "QVTimeTriedRegAgainModule" starts again
// from 0. The host's device-id block hears the id once, tracking starts when the switch is on,
// and the first module sync runs.
//
// A failed step (no reply, an HTTP error, an answer without usable client credentials or device
// id) stores nothing, clears `registeringModule` and logs. Refusals of the mobile key itself (4xx)
// also drop both tokens and stop tracking. A step that failed for want of the backend (no reply,
// a server error, a token request that failed without refusing the mobile key) is tried again by
// the framework itself, on a timer whose interval grows with each failure up to a cap. Each step
// runs under a background task, so its answer is handled in the background too. A run whose call
// waits in the connection (for the network) does not hold the flag for good: after a while the
// next run takes that call back unsent and takes over, and the replaced run's answer is ignored;
// a call already out at the backend is left to its answer. A launch
// that goes on without its store (it could not be opened: locked by another process, no access, a
// read-only folder, a full disk) could keep neither a token nor an enrolment: a run asks the
// backend nothing, logs why and plans no retry (the store is not opened again before the next
// launch).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "registration_model/ModuleKeys.h"

namespace quorvel {

class FrameworkControl;

class RegisteringProcedure : public std::enable_shared_from_this<RegisteringProcedure> {
public:
    explicit RegisteringProcedure(FrameworkControl& core);

    /// True while a registration run is in progress: from its GET "client-app" until the
    /// enrolment's last answer.
    static inline bool registeringModule = false;

    /// How long a run may hold `registeringModule` before a new run takes over the call of it
    /// still waiting in the connection.
    static constexpr platform::Duration kRunTimeout = std::chrono::minutes(10);
    /// The wait before the first retry of a failed enrolment; it doubles up to kLongestRetry.
    static constexpr platform::Duration kFirstRetry = std::chrono::seconds(15);
    static constexpr platform::Duration kLongestRetry = std::chrono::minutes(15);

    /// When the next retry of a failed enrolment is due; nothing when none is planned.
    static std::optional<platform::TimePoint> nextRetry();
    /// Forgets the planned retry and its interval (a new process, or an enrolment that
    /// completed).
    static void resetRetry();
    /// Clears the flag, the run that held it and the retry plan (a simulated new process).
    static void resetProcessState();

    /// Returns at once; the enrolment completes later. The instance must be owned by a
    /// std::shared_ptr: its pending answers keep it alive.
    void start();

    /// The client-app answer after a change of the host's mobile key.
    void callbackClientAppChangeMobileKey(const std::optional<nlohmann::json>& response,
                                          std::int64_t statusCode);

private:
    void sendClientAppRequest(bool mobileKeyChanged);
    void callbackClientApp(const std::optional<nlohmann::json>& response, std::int64_t statusCode);
    void callbackRegistrationModule(const std::optional<nlohmann::json>& response,
                                    std::int64_t statusCode);
    void sendModule();
    /// The common failure of a client-app answer above 300: a refusal of the mobile key (a status
    /// from 301 to 499) drops both tokens and stops tracking; a missing reply or a server error
    /// only ends the run, and the retry timer tries again.
    void clientAppFailed(std::int64_t statusCode);
    /// The answer's bundle identifier against the host's; false (flag cleared, logged) unless
    /// both are there and equal.
    bool bundleIdMatches(const nlohmann::json& response, bool mobileKeyChanged);
    static void removeBothTokens();
    /// Sets `registeringModule` for this run.
    void takeFlag();
    /// Clears `registeringModule` when this run holds it.
    void releaseFlag();
    /// False, logged, for an answer of a run that a later one has replaced.
    bool isCurrentRun(const char* step) const;
    void beginStepTask();
    void endStepTask();
    /// Plans the next try of a failed enrolment.
    void scheduleRetry();

    FrameworkControl& core;
    ModuleKeys mkeys;
    std::uint64_t run_ = 0;
    platform::BackgroundTaskId stepTask_ = platform::kInvalidBackgroundTask;
    /// The client application of the mobile key, as the client-app answer gave it.
    std::optional<std::string> clientAppId_;
};

}  // namespace quorvel
