/*
 * Implements the connection used before registration: one process-wide instance, with a mobile-key
 * token, hands each of its three calls to the inherited request pipeline with a fixed method and
 * address.
 */
#include "transport/ModuleUnregisteredConn.h"

#include <memory>

#include "base/CostantsApi.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel {

ModuleUnregisteredConn& ModuleUnregisteredConn::sharedInstance() {
    static platform::ProcessSlot<ModuleUnregisteredConn> slot;
    return *slot.get([] { return new ModuleUnregisteredConn; });
}

// A new TokenMobileKey is passed, so the token request authorizes with the host's mobile key
// instead of client credentials.
ModuleUnregisteredConn::ModuleUnregisteredConn()
    : PModuleConnection(std::make_shared<TokenMobileKey>()) {}

void ModuleUnregisteredConn::getClientApp(ReplyCallback callback) {
    request(HttpMethod::Get, CostantsApi::CLIENT_APP_URL(), std::nullopt, std::move(callback));
}

void ModuleUnregisteredConn::registerModule(const nlohmann::json& module, ReplyCallback callback) {
    request(HttpMethod::Post, CostantsApi::MODULES_URL(), module, std::move(callback));
}

void ModuleUnregisteredConn::sendAnalysis(const nlohmann::json& analysis, ReplyCallback callback) {
    request(HttpMethod::Post, CostantsApi::ANALITICS_URL(), analysis, std::move(callback));
}

}  // namespace quorvel
