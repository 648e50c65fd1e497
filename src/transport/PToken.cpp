#include "transport/PToken.h"

#include <algorithm>
#include <cstdint>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

// The backend's lifetime is cut by ten minutes so that a token is renewed before the backend
// refuses it. A shorter lifetime keeps half of itself, so a backend that issues short-lived tokens
// still gets calls through instead of a new token request for every call.
constexpr std::int64_t kExpiryMarginSeconds = 600;
// A lifetime beyond this is taken as this (a century keeps the date representable).
constexpr std::int64_t kLongestLifetimeSeconds = 100LL * 366 * 24 * 3600;

std::optional<std::int64_t> wholeSeconds(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), kLongestLifetimeSeconds));
    }
    if (value.is_number_integer()) {
        return std::clamp<std::int64_t>(value.get<std::int64_t>(), -kLongestLifetimeSeconds,
                                        kLongestLifetimeSeconds);
    }
    return std::nullopt;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

void PToken::storeToken(const nlohmann::json& token) {
    auto& store = PersistentManager::shared();
    store.storeDictionary(keyStoreToken_, token);
    std::optional<std::int64_t> lifetime;
    if (token.is_object()) {
        auto it = token.find(CostantsApi::EXPIRES_IN);
        if (it != token.end()) {
            lifetime = wholeSeconds(*it);
        }
    }
    if (!lifetime) {
        store.removeDate(keyExpirationDate_);
        Log::logErrors("token - Expecting seconds in token.expires_in!!! " +
                       textWithoutCredentials(token));
        return;
    }
    const std::int64_t margin = std::clamp<std::int64_t>(*lifetime / 2, 0, kExpiryMarginSeconds);
    store.storeDate(keyExpirationDate_,
                    platform::Clock::now() + std::chrono::seconds(*lifetime - margin));
}

std::optional<nlohmann::json> PToken::readToken() const {
    return PersistentManager::shared().readDictionary(keyStoreToken_);
}

void PToken::deleteToken() {
    PersistentManager::shared().removeDictionary(keyStoreToken_);
}

bool PToken::isTokenValid() {
    auto token = readToken();
    if (!token) {
        Log::logBehaviour("server - token not found");
        return false;
    }
    if (!token->is_object() || !token->contains(CostantsApi::ACCESS_TOKEN) ||
        !token->contains(CostantsApi::TYPE_TOKEN)) {
        Log::logBehaviour("server - token wrong parameters");
        return false;
    }
    auto expiration = PersistentManager::shared().readDate(keyExpirationDate_);
    if (!expiration) {
        Log::logBehaviour("server - expiration date not found");
        return false;
    }
    const bool valid = *expiration > platform::Clock::now();
    const std::string line = "scadenza token: " + QVDateFormatter::dateDescription(*expiration) +
                             " e la validita è: " + (valid ? "true" : "false");
    Log::logGeneric(line);
    Log::logBehaviour(line);
    return valid;
}

std::optional<std::string> PToken::getAuthTokenForApiRequest() {
    auto type = getTypeToken();
    auto value = getValueToken();
    if (!type || !value) {
        return std::nullopt;
    }
    return *type + " " + *value;
}

std::optional<std::string> PToken::getTypeToken() const {
    return textField(CostantsApi::TYPE_TOKEN);
}

std::optional<std::string> PToken::getValueToken() const {
    return textField(CostantsApi::ACCESS_TOKEN);
}

std::optional<std::string> PToken::textField(const std::string& name) const {
    auto token = readToken();
    if (!token || !token->is_object()) {
        return std::nullopt;
    }
    auto it = token->find(name);
    if (it == token->end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

TokenMobileKey::TokenMobileKey()
    : PToken(Costants::TOKEN_MOBILE_KEY, Costants::TOKEN_MOBILE_KEY_EXPIRATION_DATE) {}

std::optional<std::string> TokenMobileKey::getAuthForTokenRequest() {
    auto mobileKey = ModuleKeys().getAppMobileKeyFromPlist();
    if (!mobileKey) {
        Log::logErrors("Unable to create token value: mobilekey value not found");
        return std::nullopt;
    }
    return CostantsApi::BASIC + " " + *mobileKey;
}

TokenClient::TokenClient()
    : PToken(Costants::TOKEN_CLIENT, Costants::TOKEN_CLIENT_EXPIRATION_DATE) {}

std::optional<std::string> TokenClient::getAuthForTokenRequest() {
    ModuleKeys keys;
    std::optional<std::string> clientId;
    std::optional<std::string> clientSecret;
    if (!keys.isModuleRegistered() || !(clientId = keys.getClientId()) ||
        !(clientSecret = keys.getClientSecret())) {
        Log::logErrors(
            "Unable to create token value: module not registered or not registered correctly...");
        return std::nullopt;
    }
    return CostantsApi::BASIC + " " + base64(*clientId + ":" + *clientSecret);
}

}  // namespace quorvel
