#pragma once
// The backend connection used while the device has no client credentials of its own: the lookup
// of the host's client application, the enrolment (the POST of the module document) and the
// consent-screen analytics. Its token is fetched with the host's mobile key, so none of these
// calls needs a registration; it makes no local check and hands every call straight to the
// connection pipeline. It keeps its own token, deferred-call queue and token-request flag.
#include <nlohmann/json.hpp>

#include "transport/PModuleConnection.h"

namespace quorvel {

class ModuleUnregisteredConn : public PModuleConnection {
public:
    /// The one instance, built on first use and kept until the process ends.
    static ModuleUnregisteredConn& sharedInstance();

    /// GET "client-app": the client application the mobile key belongs to ("id", "bundleId").
    void getClientApp(ReplyCallback callback);
    /// POST "modules" with the module document (the model's JSON object, unwrapped): the reply
    /// carries "client" {"id", "secret"} and "module" (with its "id", the device id).
    void registerModule(const nlohmann::json& module, ReplyCallback callback);
    /// POST "analytics/consent_actions" with the record unchanged; read for its status only.
    void sendAnalysis(const nlohmann::json& analysis, ReplyCallback callback);

private:
    ModuleUnregisteredConn();
};

}  // namespace quorvel
