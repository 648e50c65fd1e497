/*
 * Keeps the backend settings in one process-wide, mutex-guarded record and builds every backend
 * URL from it. setBackendSettings trims the bases, checks the three backend bases, and keeps the
 * stored value of any base it refuses. Each URL accessor reads a fresh copy through
 * backendSettings, so a URL always follows the settings at the moment of the call.
 */
#include "base/CostantsApi.h"

#include <mutex>

#include "base/BackendUrls.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel {
namespace {

struct SettingsState {
    std::mutex mutex;
    BackendSettings settings;
};

SettingsState& settingsState() {
    // Built once, on the first call, and never freed. The reset hook is registered at that moment,
    // so it exists before any setting can change. Only ResetDepth::Everything restores the
    // defaults; other depths keep the settings.
    static SettingsState* s = [] {
        auto* made = new SettingsState;
        platform::atEveryProcessReset([made](platform::ResetDepth depth) {
            if (depth == platform::ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->settings = BackendSettings{};
            }
        });
        return made;
    }();
    return *s;
}

std::string withoutTrailingSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

}  // namespace

void CostantsApi::setBackendSettings(const BackendSettings& settings) {
    BackendSettings cleaned = settings;
    // crashServiceBase is trimmed here but is not among the bases checked below; crashAppId is
    // copied as given.
    for (std::string* base : {&cleaned.operationsApiBase, &cleaned.authorizationServerBase,
                              &cleaned.publicApiBase, &cleaned.crashServiceBase}) {
        *base = withoutTrailingSlashes(*base);
    }
    auto& s = settingsState();
    // The lock is held across the check, so the kept value that is read and the final store see
    // the same settings.
    std::lock_guard<std::mutex> lock(s.mutex);
    // The backend carries the client credentials and the access tokens: it is reached by HTTPS
    // only, at a host the base names. A base of another scheme, or one that names no host, a bad
    // port or a query, is refused with the reason, and the one set before stays.
    const struct {
        const char* name;
        std::string BackendSettings::*base;
    } backend[] = {{"operationsApiBase", &BackendSettings::operationsApiBase},
                   {"authorizationServerBase", &BackendSettings::authorizationServerBase},
                   {"publicApiBase", &BackendSettings::publicApiBase}};
    for (const auto& setting : backend) {
        std::string why;
        // The check reads the base as passed in, before trimming. On refusal, the trimmed copy is
        // overwritten by the base currently stored.
        if (!readBackendBase(settings.*setting.base, &why)) {
            const std::string& kept = s.settings.*setting.base;
            platform::Console::log("[Quorvel]: The backend setting " + std::string(setting.name) +
                                   " \"" + withoutUserInfo(settings.*setting.base) +
                                   "\" is refused: " + why + "; it stays \"" +
                                   withoutUserInfo(kept) + "\"");
            cleaned.*setting.base = kept;
        }
    }
    s.settings = std::move(cleaned);
}

BackendSettings CostantsApi::backendSettings() {
    auto& s = settingsState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings;
}

std::string CostantsApi::API_BASE_URL() {
    return backendSettings().operationsApiBase + "/v2/";
}

std::string CostantsApi::REQUEST_TOKEN_URL() {
    return backendSettings().authorizationServerBase + "/oauth2/token";
}

std::string CostantsApi::DEVICES_API_URL() {
    return backendSettings().publicApiBase + "/v1/devices";
}

std::string CostantsApi::ENTRY_POINT_ANALYTICS_API_URL() {
    return backendSettings().publicApiBase + "/v1";
}

std::string CostantsApi::MODULES_URL() {
    return API_BASE_URL() + "modules";
}

std::string CostantsApi::PUSH_MOTION_ACTIVITIES() {
    return API_BASE_URL() + "modules";
}

std::string CostantsApi::CLIENT_APP_URL() {
    return API_BASE_URL() + "client-app";
}

std::string CostantsApi::ANALITICS_URL() {
    return API_BASE_URL() + "analytics/consent_actions";
}

}  // namespace quorvel
