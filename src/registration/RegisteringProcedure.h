#pragma once
// One registration run of the device, bound to Core; a fresh one is made for every start. It
// enrols the device with the host's mobile key and keeps the enrolment in line with the mobile key
// the host's Info.plist holds now.
//
// Enrolment: GET "client-app" (the client application of the mobile key must carry the host's own
// bundle identifier), then POST "modules" with the module document; the answer's client id and
// secret are stored scrambled, the module's "id" becomes the device id, the mobile key used is
// recorded as the registered one and the token path's retry counter "QVTimeTriedRegAgainModule"
// starts again from 0. The host's device-id block hears the id once, tracking starts when the
// switch is on, and the first module sync runs.
//
// A failed step (no reply, an HTTP error, an answer without usable client credentials or device
// id) stores nothing, clears `registeringModule` and logs; the next start tries again. Refusals
// of the mobile key itself (4xx) also drop both tokens and stop tracking.
//
// stand-in until the owning subsystem lands: the module document it sends is the reduced one of
// ModuleModel, and the enrolment answer's document is not kept.
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "registration/ModuleKeys.h"

namespace quorvel {

class Core;

class RegisteringProcedure : public std::enable_shared_from_this<RegisteringProcedure> {
public:
    explicit RegisteringProcedure(Core& core);

    /// True while a registration run is in progress: from its GET "client-app" until the
    /// enrolment's last answer.
    static inline bool registeringModule = false;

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
    /// only ends the run.
    void clientAppFailed(std::int64_t statusCode);
    /// The answer's bundle identifier against the host's; false (flag cleared, logged) unless
    /// both are there and equal.
    bool bundleIdMatches(const nlohmann::json& response, bool mobileKeyChanged);
    static void removeBothTokens();

    Core& core;
    ModuleKeys mkeys;
};

}  // namespace quorvel
