/*
 * Classifies each fix by its accuracy and speed into a provider description and keeps a list of
 * these, keyed by fix time, in the persistent store. It then judges whether satellite fixes
 * dominate the recent window. The list and the flag are held in memory after their first
 * successful read, and each setter writes to memory and the store together. newDetection drives
 * the whole path: it identifies the fix, prunes entries outside the window, adds the new entry,
 * recomputes isGpsOverThreshold and stores the flag only when the answer changed.
 */
#include "tracking/ProviderEngine.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackingText.h"

namespace quorvel {

// Any value the switch does not name ends at the final return as "unknown", as does unknown
// itself.
std::string getDescription(ProviderIdentified provider) {
    switch (provider) {
        case ProviderIdentified::gps:
            return "gps";
        case ProviderIdentified::wifi:
            return "wifi";
        case ProviderIdentified::network:
            return "network";
        case ProviderIdentified::unknown:
            break;
    }
    return "unknown";
}

// Matches are exact and case-sensitive, so "GPS" yields unknown.
ProviderIdentified buildProviderIdentified(const std::string& value) {
    if (value == "gps") {
        return ProviderIdentified::gps;
    }
    if (value == "wifi") {
        return ProviderIdentified::wifi;
    }
    if (value == "network") {
        return ProviderIdentified::network;
    }
    return ProviderIdentified::unknown;
}

// The slot is handed a factory that builds the engine with the private constructor; copying is
// deleted, so callers reach it only through this.
ProviderEngine& ProviderEngine::shared() {
    static platform::ProcessSlot<ProviderEngine> slot;
    return *slot.get([] { return new ProviderEngine; });
}

// Traced examples: speed 3 m/s at 30 m gives gps; speed -1 at 30 m gives wifi; any speed at 300 m
// gives network; speed 2 at 50 m gives wifi. Exactly 45 m is not gps, and exactly 250 m is not
// network.
ProviderIdentified ProviderEngine::identify(const platform::Location& location) const {
    const double accuracy = location.horizontalAccuracy();
    if (location.speed() >= 0.0 && accuracy < 45.0) {
        return ProviderIdentified::gps;
    }
    if (accuracy > 250.0) {
        return ProviderIdentified::network;
    }
    return ProviderIdentified::wifi;
}

// --- Stored state -------------------------------------------------------------------------------

std::optional<ProviderEngine::DetectionList> ProviderEngine::time2enumList() {
    // A successfully parsed list stays in memory. After any failure nothing is cached, so every
    // later call reads and parses the store again.
    if (_time2enumList) {
        return _time2enumList;
    }
    const auto stored = PersistentManager::shared().readString(providerLocationsDetected);
    if (!stored) {
        return std::nullopt;
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(*stored);
    } catch (const nlohmann::json::exception& error) {
        Log::logErrors("Failed to load json time2enumList: " + std::string(error.what()) +
                       " - original: " + *stored);
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    DetectionList list;
    for (const auto& [key, value] : parsed.items()) {
        // One non-string value rejects the whole list, not only that entry.
        if (!value.is_string()) {
            return std::nullopt;
        }
        list[key] = value.get<std::string>();
    }
    _time2enumList = std::move(list);
    return _time2enumList;
}

void ProviderEngine::setTime2enumList(const std::optional<DetectionList>& list) {
    // Memory is updated before serialising. If dumping fails, memory holds the new list while the
    // store keeps the previous text.
    _time2enumList = list;
    auto& store = PersistentManager::shared();
    if (!list) {
        store.removeString(providerLocationsDetected);
        return;
    }
    std::string text;
    try {
        text = nlohmann::json(*list).dump();
    } catch (const nlohmann::json::exception& error) {
        Log::logErrors("Failed to convert to string: " + std::string(error.what()));
        return;
    }
    store.storeString(providerLocationsDetected, text);
}

bool ProviderEngine::lastGpsOverThreshold() {
    // Read from the store only once; later changes go through the setter, which updates both
    // copies.
    if (!_lastGpsOverThreshold) {
        _lastGpsOverThreshold = PersistentManager::shared().readBool(keyWiFiDetected);
    }
    return *_lastGpsOverThreshold;
}

void ProviderEngine::setLastGpsOverThreshold(bool value) {
    PersistentManager::shared().storeBool(keyWiFiDetected, value);
    _lastGpsOverThreshold = value;
}

// --- Window -----------------------------------------------------------------------------------

void ProviderEngine::refreshList() {
    auto list = time2enumList();
    if (!list) {
        return;
    }
    const platform::TimePoint now = platform::Clock::now();
    // Works on a copy and writes it back after every single removal, so pruning three stale
    // entries stores the list three times. Because of fabs, entries stamped more than the window
    // into the future are dropped too. Example: an entry 1500 s old exceeds 1200 and goes, while
    // one 600 s old stays.
    for (auto it = list->begin(); it != list->end();) {
        const double age = secondsBetween(now, QVDateFormatter::dateUTCFromString(it->first));
        if (std::fabs(age) > timeWindow) {
            it = list->erase(it);
            setTime2enumList(list);
        } else {
            ++it;
        }
    }
}

void ProviderEngine::newDetection(const platform::Location& location) {
    const ProviderIdentified provider = identify(location);
    refreshList();
    auto list = time2enumList();
    if (!list) {
        // The empty list is stored at once, so the key exists even before the entry is added.
        list = DetectionList{};
        setTime2enumList(list);
    }
    (*list)[QVDateFormatter::stringFromDate(location.timestamp())] = getDescription(provider);
    setTime2enumList(list);
    const bool over = isGpsOverThreshold();
    // The store is written and the change logged only when the answer differs from the last
    // noticed one.
    if (over != lastGpsOverThreshold()) {
        setLastGpsOverThreshold(over);
        Log::logBehaviour(std::string("gpsUsage is over threshold: ") + (over ? "true" : "false"));
    }
}

bool ProviderEngine::isGpsOverThreshold() {
    refreshList();
    const auto list = time2enumList();
    if (!list || list->empty()) {
        return false;
    }
    // Keys of the same instant count once.
    std::map<platform::TimePoint, std::string> byDate;
    for (const auto& [time, provider] : *list) {
        // When two keys parse to the same instant, the one later in text order supplies the
        // provider.
        byDate[QVDateFormatter::dateUTCFromString(time)] = provider;
    }
    double gps = 0.0;
    std::string listText;
    for (const auto& [date, provider] : byDate) {
        gps += provider == getDescription(ProviderIdentified::gps) ? 1.0 : 0.0;
        listText += (listText.empty() ? "" : ", ") + QVDateFormatter::stringFromDate(date) + ": " +
                    provider;
    }
    // byDate cannot be empty here because the list was not empty; its first and last keys are the
    // oldest and newest instants.
    const platform::TimePoint newest = byDate.rbegin()->first;
    const platform::TimePoint oldest = byDate.begin()->first;
    const double span = std::fabs(secondsBetween(newest, oldest));
    // Example: with the 1200 s window the detections must span at least 840 s, so a span of 600 s
    // answers false whatever the gps share.
    if (span < ratioTimeWindow * timeWindow) {
        Log::logBehaviour("GPS-OVER-THRESHOLD returning false not enough time window: " +
                          text(span));
        return false;
    }
    const auto n = static_cast<double>(byDate.size());
    const double ratio = gps / n;
    // Example: 8 detections with 7 gps give a ratio of 0.875 and 8 > 5, so true. 5 detections that
    // are all gps give false, because 5 is not above minDetection. 6 detections with 4 gps give
    // 0.667, so false.
    const bool over = ratio > ratioGps && static_cast<int>(byDate.size()) > minDetection;
    Log::logBehaviour("GPS-OVER-THRESHOLD list: [" + listText + "]");
    Log::logBehaviour("GPS-OVER-THRESHOLD total: " + std::to_string(byDate.size()));
    Log::logBehaviour("GPS-OVER-THRESHOLD gps count: " + text(gps) + ", ratio: " + text(ratio));
    return over;
}

}  // namespace quorvel
