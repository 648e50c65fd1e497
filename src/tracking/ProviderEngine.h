#pragma once
// Classifies fixes by the positioning source that most likely produced them (satellites, Wi-Fi or
// the cell network), keeps the classifications of the last 20 minutes in the store, and answers
// whether satellite positioning dominated that window (the GPS-over-threshold flag, whose last
// noticed value survives a relaunch).
//
// Nothing hands fixes to it yet: the tracker arbiter only holds the instance.
#include <map>
#include <optional>
#include <string>

#include "platform/location/Location.h"

namespace quorvel {

enum class ProviderIdentified { gps, wifi, network, unknown };

/// "gps", "wifi", "network", "unknown".
std::string getDescription(ProviderIdentified provider);
/// The provider of a description; any other text is `unknown`.
ProviderIdentified buildProviderIdentified(const std::string& value);

class ProviderEngine {
public:
    /// Time of a fix (wire timestamp text, UTC) -> description of its provider.
    using DetectionList = std::map<std::string, std::string>;

    static ProviderEngine& shared();

    /// Age (s) after which a detection is dropped.
    const double timeWindow = 1200.0;
    /// Share of satellite detections above which the flag is on.
    const double ratioGps = 0.75;
    /// Share of the time window the detections must span.
    const double ratioTimeWindow = 0.7;
    /// The number of detections must be above it.
    const int minDetection = 5;
    /// Store key of the detection list (JSON object text).
    const std::string providerLocationsDetected = "QVLocationProviders";
    /// Store key of the flag (it holds the satellite flag despite its name).
    const std::string keyWiFiDetected = "ProviderEngine.wifidetected";

    /// gps: a valid speed (0 or more) and an accuracy below 45 m; network: an accuracy above
    /// 250 m; otherwise wifi.
    ProviderIdentified identify(const platform::Location& location) const;
    /// Records the fix (one entry per second of fix time) and stores the flag when the window's
    /// answer changed.
    void newDetection(const platform::Location& location);
    /// True when the detections span at least 70 % of the window, there are more than 5 of them
    /// and more than 75 % are gps.
    bool isGpsOverThreshold();

    /// The detection list (loaded from the store on first read).
    std::optional<DetectionList> time2enumList();
    /// The flag as last noticed (loaded from the store on first read, false when absent).
    bool lastGpsOverThreshold();

    ProviderEngine(const ProviderEngine&) = delete;
    ProviderEngine& operator=(const ProviderEngine&) = delete;

private:
    ProviderEngine() = default;
    /// Stores the list (or removes the key for none); the in-memory copy follows in every case.
    void setTime2enumList(const std::optional<DetectionList>& list);
    void setLastGpsOverThreshold(bool value);
    /// Drops the detections more than the window away from now.
    void refreshList();

    std::optional<DetectionList> _time2enumList;
    std::optional<bool> _lastGpsOverThreshold;
};

}  // namespace quorvel
