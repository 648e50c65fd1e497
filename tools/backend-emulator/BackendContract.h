#pragma once
// The backend's REST contract on a BackendEmulator: the operations API ("/v2/..."), the public API
// ("/v1/..."), the crash-collection service ("/api/2/apps/<id>/crashes/upload") and a plain host
// endpoint ("/host/..."), all served by the one emulator. It keeps what it receives in memory
// (devices with their module document, positions, motion activities and groups; consent
// analytics; parsed crash reports; forwarded positions) and answers with the shapes the framework
// reads. Calls are checked against the tokens the emulator issued: calls before registration need
// a mobile-key token, calls of a device a client token issued to that device's client.
//
//   BackendEmulator emulator;
//   BackendContract backend(emulator);
//   backend.addClientApp("mk-1", "app-1", "org.example.host");
//   emulator.start();
//   ... point every backend base and the crash service at emulator.baseUrl() ...
//
// The routes keep the contract's state alive on their own: the object may go before the emulator.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend-emulator/BackendEmulator.h"

namespace quorvel::emulator {

/// The credentials of a device the backend knows.
struct DeviceCredentials {
    std::string deviceId;
    std::string clientId;
    std::string clientSecret;
};

/// One crash report as the crash-collection service parsed it.
struct CrashReport {
    std::string appId;
    std::string fileName;
    std::string contentType;
    /// The twelve header lines in order, as (name, value): "Package", "Version", "Build", "OS",
    /// "Model", "App Name", "App Version", "App Build", "Date", "Id Client App",
    /// "CrashReporter Key", "Device Id".
    std::vector<std::pair<std::string, std::string>> header;
    /// The text between the start and end markers.
    std::string exception;
    /// The whole file.
    std::string content;

    /// The value of a header line, or nothing.
    std::optional<std::string> value(const std::string& name) const;
};

/// One request received by the host endpoint.
struct ForwardedBatch {
    std::string path;
    /// The query parameters, decoded.
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string, NameLess> headers;
    nlohmann::json items;
};

class BackendContract {
public:
    static inline const std::string kClientAppPath = "/v2/client-app";
    static inline const std::string kModulesPath = "/v2/modules";
    static inline const std::string kConsentAnalyticsPath = "/v2/analytics/consent_actions";
    static inline const std::string kDevicesPath = "/v1/devices";
    static inline const std::string kGroupsPath = "/v1/project/groups";
    static inline const std::string kHostEndpointPath = "/host/positions";
    /// Most positions one POST may carry.
    static constexpr std::size_t kMaxPositionsPerPost = 25;
    /// Largest page of the location history.
    static constexpr long long kMaxHistoryPage = 100;

    /// Installs the contract's routes on `emulator`.
    explicit BackendContract(BackendEmulator& emulator);
    ~BackendContract();

    // --- Set-up --------------------------------------------------------------------------------
    /// The client application a mobile key belongs to (the key is also accepted by the token
    /// endpoint).
    void addClientApp(const std::string& mobileKey, const std::string& clientAppId,
                      const std::string& bundleId);
    /// A device registered earlier: its client credentials are accepted by the token endpoint.
    void addDevice(const DeviceCredentials& device,
                   nlohmann::json module = nlohmann::json::object());
    /// Positions already stored for a device (their "id" is assigned when absent).
    void addPositions(const std::string& deviceId, const nlohmann::json& items);
    /// A project group: {"id", "name", "description", "createdAt", "labels"}.
    void addGroup(const nlohmann::json& group);
    /// Groups per page of a lookup by name (default 20).
    void setGroupPageSize(int size);
    /// The crash service's application identifier; uploads to any other are refused with 404.
    /// Empty (the default) accepts every identifier.
    void setCrashAppId(const std::string& appId);
    /// The host endpoint answers 401 to requests without this header field and value.
    void requireHostHeader(const std::string& name, const std::string& value);

    /// "https://localhost:<port>/host/positions": the host endpoint's URL, under a host name of its
    /// own (the backend's services are on 127.0.0.1).
    std::string hostEndpointUrl() const;

    // --- Records -------------------------------------------------------------------------------
    std::vector<std::string> deviceIds() const;
    std::optional<DeviceCredentials> credentials(const std::string& deviceId) const;
    /// The module document the backend holds for a device (with its "id"), or nothing.
    std::optional<nlohmann::json> module(const std::string& deviceId) const;
    /// The positions stored for a device, in the order received.
    nlohmann::json positions(const std::string& deviceId) const;
    nlohmann::json motionActivities(const std::string& deviceId) const;
    /// Calls `visit` with each position, then `visitActivity` with each motion activity the
    /// device holds, in order, without copying them (under the contract's lock: neither may call
    /// the contract).
    void forEachItem(const std::string& deviceId,
                     const std::function<void(const nlohmann::json&)>& visitPosition,
                     const std::function<void(const nlohmann::json&)>& visitActivity) const;
    std::vector<std::string> groupsOf(const std::string& deviceId) const;
    /// Every consent-analytics record received, oldest first.
    nlohmann::json consentAnalytics() const;
    std::vector<CrashReport> crashReports() const;
    std::vector<ForwardedBatch> forwardedBatches() const;

    /// Everything the contract holds, as one JSON object.
    nlohmann::json dump() const;
    bool writeDump(const std::string& path) const;

    /// Parses a crash report file: twelve header lines, an empty line, the framed exception text.
    /// Answers nothing, with `error` set, when the content has another shape.
    static std::optional<CrashReport> parseCrashReport(const std::string& content,
                                                       std::string* error);

    BackendContract(const BackendContract&) = delete;
    BackendContract& operator=(const BackendContract&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    BackendEmulator& emulator_;
};

}  // namespace quorvel::emulator
