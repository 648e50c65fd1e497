#include "transport/PToken.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "diagnostics/LogRedaction.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/credentials/ProtectedValues.h"
#include "platform/runtime/Base64.h"
#include "platform/runtime/ProcessState.h"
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

using platform::ProtectedValues;

// What this launch knows of the stored tokens: the last protected value opened under each store
// key with what it held (a read opens a value once), and the protected value under each key that
// could not be opened and was said to be so (said once).
struct Opened {
    std::string sealed;
    nlohmann::json token;
};
struct TokenMemory {
    std::mutex mutex;
    std::map<std::string, Opened> opened;
    std::map<std::string, std::string> toldUnreadable;
};

TokenMemory& memory() {
    static TokenMemory* m = [] {
        auto* made = new TokenMemory;
        platform::atEveryProcessReset([made](platform::ResetDepth) {
            std::lock_guard<std::mutex> lock(made->mutex);
            made->opened.clear();
            made->toldUnreadable.clear();
        });
        return made;
    }();
    return *m;
}

void say(const std::string& line) {
    Log::logDebugMode(line);
    Log::logErrors(line);
}

// Keeps `token` under `key` protected, as the store keeps a dictionary (its archive), so that a
// read gives it back as it was: the sealed form kept, or nothing when the cipher cannot seal it
// (nothing is kept under the key then, and the next call fetches another token). One kept in the
// clear by an earlier version is replaced, and its bytes are erased from the store's files once the
// replacement is saved.
std::optional<std::string> keepSealed(const std::string& key, const nlohmann::json& token) {
    auto& store = PersistentManager::shared();
    const bool replacesClearText = ModuleKeys::isTokenInTheClear(key);
    const auto archive = nlohmann::json::to_cbor(token);
    std::string note;
    auto sealed = ProtectedValues::seal(std::string(archive.begin(), archive.end()), key, &note);
    if (!note.empty()) {
        say(note);
    }
    if (sealed) {
        store.storeDictionary(key, *sealed);
    } else {
        say("The access token (" + key +
            ") cannot be protected: it is not stored, and the next call fetches another one");
        store.removeDictionary(key);
    }
    if (replacesClearText) {
        store.eraseFreedSpace();
    }
    return sealed;
}

}  // namespace

void PToken::storeToken(const nlohmann::json& token) {
    keepSealed(keyStoreToken_, token);
    auto& store = PersistentManager::shared();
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
    auto stored = PersistentManager::shared().readDictionary(keyStoreToken_);
    if (!stored) {
        return std::nullopt;
    }
    if (!stored->is_string() || !ProtectedValues::isSealed(stored->get_ref<const std::string&>())) {
        // Kept in the clear by an earlier version: sealed at this first read, whether or not
        // anything stores this token again, and read as it was; one that cannot be sealed is
        // dropped, as a fetched one would be.
        if (!keepSealed(keyStoreToken_, *stored)) {
            return std::nullopt;
        }
        return stored;
    }
    const std::string& sealed = stored->get_ref<const std::string&>();
    auto& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto known = m.opened.find(keyStoreToken_);
    if (known != m.opened.end() && known->second.sealed == sealed) {
        return known->second.token;
    }
    std::string why;
    std::optional<nlohmann::json> token;
    if (auto archive = ProtectedValues::open(sealed, keyStoreToken_, &why)) {
        token = nlohmann::json::from_cbor(*archive, true, false);
        if (token->is_discarded()) {
            token.reset();
            why = "what it holds is no dictionary";
        }
    }
    if (!token) {
        // Read as no token: the next call fetches a new one, whose store replaces this value.
        auto told = m.toldUnreadable.find(keyStoreToken_);
        if (told == m.toldUnreadable.end() || told->second != sealed) {
            m.toldUnreadable[keyStoreToken_] = sealed;
            say("The stored access token (" + keyStoreToken_ + ") cannot be read: " + why +
                "; a new one is fetched");
        }
        return std::nullopt;
    }
    m.opened[keyStoreToken_] = Opened{sealed, *token};
    return token;
}

void PToken::sealTokensKeptInTheClear() {
    const TokenClient client;
    const TokenMobileKey mobileKey;
    for (const PToken* token : std::initializer_list<const PToken*>{&client, &mobileKey}) {
        if (ModuleKeys::isTokenInTheClear(token->keyStoreToken())) {
            token->readToken();
        }
    }
}

void PToken::deleteToken() {
    ModuleKeys::removeTokens({keyStoreToken_});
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
    return CostantsApi::BASIC + " " + platform::base64Encoded(*clientId + ":" + *clientSecret);
}

}  // namespace quorvel
