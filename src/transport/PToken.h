#pragma once
// The access token of one backend connection: where it is stored, when it expires, the
// "Authorization" value of an ordinary call, and the credentials of the token request itself.
//
// The token endpoint's reply is kept whole in the persistent store, sealed (platform
// ProtectedValues: encrypted under this installation's key, bound to the store key), with its
// expiry date under a second key. A dictionary a version before kept in the clear is sealed when
// it is first read (each launch reads both at its start), and its clear bytes are erased from the
// store's files; a sealed value that cannot be opened (damaged, or sealed under a key this
// installation no longer has) reads as no token, said once, so that a new one is fetched.
// Instances hold only the two keys, so every instance of one kind sees the one stored token.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

class PToken {
public:
    virtual ~PToken() = default;

    /// Store key of the token dictionary.
    const std::string& keyStoreToken() const { return keyStoreToken_; }
    /// Store key of the token's expiry date.
    const std::string& keyExpirationDate() const { return keyExpirationDate_; }

    /// The "Authorization" value of the token request; nothing when the credentials are missing.
    virtual std::optional<std::string> getAuthForTokenRequest() = 0;

    /// Stores a fetched token and works out its expiry date from "expires_in".
    void storeToken(const nlohmann::json& token);
    /// The stored token dictionary, or nothing (also when its protected form cannot be opened).
    /// One found in the clear is sealed in its place first (as storeToken keeps a token).
    std::optional<nlohmann::json> readToken() const;
    /// Removes the stored token dictionary; its expiry date stays.
    void deleteToken();
    /// A token is stored, has "access_token" and "token_type", and its expiry date lies ahead.
    bool isTokenValid();
    /// "token_type" + " " + "access_token" as stored; nothing unless both are text.
    std::optional<std::string> getAuthTokenForApiRequest();

    /// Seals the token dictionaries of both kinds that are kept in the clear, read or not this
    /// launch (the mobile-key token of an enrolled device is never stored again). Run at start-up.
    static void sealTokensKeptInTheClear();

protected:
    PToken(std::string keyStoreToken, std::string keyExpirationDate)
        : keyStoreToken_(std::move(keyStoreToken)),
          keyExpirationDate_(std::move(keyExpirationDate)) {}

private:
    std::optional<std::string> getTypeToken() const;
    std::optional<std::string> getValueToken() const;
    std::optional<std::string> textField(const std::string& name) const;

    std::string keyStoreToken_;
    std::string keyExpirationDate_;
};

/// The token of the calls made before and during enrolment, fetched with the host's mobile key.
class TokenMobileKey : public PToken {
public:
    TokenMobileKey();
    /// "Basic " + the mobile key of the host's Info.plist, unchanged.
    std::optional<std::string> getAuthForTokenRequest() override;
};

/// The token of an enrolled device, fetched with the client id and secret stored at enrolment.
class TokenClient : public PToken {
public:
    TokenClient();
    /// "Basic " + Base64 of client id + ":" + client secret (UTF-8), for a registered device.
    std::optional<std::string> getAuthForTokenRequest() override;
};

}  // namespace quorvel
