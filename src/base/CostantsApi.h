#pragma once
// The backend transport's shared constants: base URLs of the three backend services and the paths
// built on them, the OAuth2 field names and values, the custom request headers, and the HTTP
// statuses with the two local statuses of the reply convention.
//
// The backend hosts and the crash service are settings (BackendSettings). Their defaults point
// nowhere real; the host application, the replay host and the tests set them before the framework
// starts. The URLs are read through accessors so that they always follow the current settings.
#include <cstdint>
#include <string>

namespace quorvel {

/// Where the backend services and the crash-collection service live. Each base is a scheme and a
/// host (with an optional port), without a trailing slash, e.g. "https://api.example.org". The
/// three backend bases are HTTPS only (they carry the client credentials and the tokens): see
/// readBackendBase (base/BackendUrls.h).
struct BackendSettings {
    /// The operations API ("/v2/" is appended).
    std::string operationsApiBase = "https://api.quorvel.invalid";
    /// The authorisation server ("/oauth2/token" is appended).
    std::string authorizationServerBase = "https://auth.quorvel.invalid";
    /// The public API, for devices and analytics ("/v1/devices" and "/v1" are appended).
    std::string publicApiBase = "https://public-api.quorvel.invalid";
    /// The crash-collection service.
    std::string crashServiceBase = "https://crashes.quorvel.invalid";
    /// The crash service's application identifier (32 lower-case hexadecimal digits).
    std::string crashAppId = "00000000000000000000000000000000";

    bool operator==(const BackendSettings&) const = default;
};

class CostantsApi {
public:
    CostantsApi() = delete;

    // --- Settings ------------------------------------------------------------------------------
    /// Replaces the backend settings (a trailing "/" on a base is dropped). Set before the
    /// framework starts talking to the backend. A backend base that readBackendBase refuses (a
    /// scheme other than "https" in any letter case, no host, a port outside 1-65535, a space, a
    /// query or a fragment) is refused with a console line naming the setting and the reason,
    /// and that base stays as it was (the built-in one, unless an earlier call set another).
    static void setBackendSettings(const BackendSettings& settings);
    static BackendSettings backendSettings();

    // --- Base URLs (from the settings) ---------------------------------------------------------
    /// operations API base + "/v2/"
    static std::string API_BASE_URL();
    /// authorisation server base + "/oauth2/token"
    static std::string REQUEST_TOKEN_URL();
    /// public API base + "/v1/devices"
    static std::string DEVICES_API_URL();
    /// public API base + "/v1"
    static std::string ENTRY_POINT_ANALYTICS_API_URL();

    // --- Composed URLs and path pieces ---------------------------------------------------------
    static std::string MODULES_URL();             // API_BASE_URL + "modules"
    static std::string PUSH_MOTION_ACTIVITIES();  // API_BASE_URL + "modules"
    static std::string CLIENT_APP_URL();          // API_BASE_URL + "client-app"
    static std::string ANALITICS_URL();           // API_BASE_URL + "analytics/consent_actions"
    static inline const std::string POSITIONS_VALUE = "positions";

    // --- OAuth2 words and fields ---------------------------------------------------------------
    static inline const std::string BASIC = "Basic";
    static inline const std::string AUTHORIZATION = "Authorization";
    static inline const std::string GRANT_PARAM = "grant_type";
    static inline const std::string GRANT_DEFAULT_VALUE = "client_credentials";
    static inline const std::string ACCESS_TOKEN = "access_token";
    static inline const std::string TYPE_TOKEN = "token_type";
    static inline const std::string EXPIRES_IN = "expires_in";
    static inline const std::string ERROR = "error";
    static inline const std::string ERROR_DESCRIPTION = "error_description";
    static inline const std::string INVALID_CLIENT_ID = "Invalid client_id";
    static inline const std::string INVALID_CLIENT_SECRET = "Invalid client_secret";

    // --- Custom request headers ----------------------------------------------------------------
    static inline const std::string X_QUORVEL_SDK_VERSION = "X-Quorvel-Sdk-Version";
    static inline const std::string X_QUORVEL_PLATFORM = "X-Quorvel-Platform";
    static inline const std::string X_QUORVEL_PACKAGE_NAME = "X-Quorvel-Package-Name";
    static inline const std::string X_QUORVEL_APP_VERSION = "X-Quorvel-App-Version";
    static inline const std::string X_QUORVEL_CLIENT_APP_ID = "X-Quorvel-Client-App-ID";
    /// First part of the platform header's value ("ios" + "-" + the OS version).
    static inline const std::string OS_VALUE = "ios";

    // --- Statuses ------------------------------------------------------------------------------
    static constexpr std::int64_t STATUS_CODE_200 = 200;
    static constexpr std::int64_t STATUS_CODE_201 = 201;
    /// Exclusive upper bound of success.
    static constexpr std::int64_t STATUS_CODE_300 = 300;
    static constexpr std::int64_t STATUS_CODE_400 = 400;
    static constexpr std::int64_t STATUS_CODE_401 = 401;
    /// The backend holds no such resource.
    static constexpr std::int64_t STATUS_CODE_404 = 404;
    /// Local status: no HTTP reply arrived.
    static constexpr std::int64_t STATUS_CODE_UNKNOWN_RESPONSE = 4000;
    /// Local status: not sent because of a local failure (no registration, no device id).
    static constexpr std::int64_t STATUS_CODE_MODULE_INTERNAL_ERROR = 4004;
};

}  // namespace quorvel
