#pragma once
// The replay's audit of the host's callbacks: everything the host heard through its tracking
// listener, its activity delegate, its geofence listener and the consent screen's completion,
// checked against what the framework's headers and docs promise about each (order, how many
// times, what the arguments hold).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonLines.h"

namespace quorvel::replay {

/// A geofence the host set at its first launch: the id the framework gave it ("1", "2", ... in
/// the order they were set), its name and when it expires (seconds after that launch).
struct HostGeofence {
    std::string id;
    std::string name;
    std::optional<double> expiresAfterSeconds;
};

/// Seconds since 1970 of a wire time (or of a number of seconds), or nothing.
std::optional<long long> secondsOf(const nlohmann::json& text);

/// The "callbacks" section of the audit, from the launches' results in order (their
/// "delivered", "activityChanges", "geofenceCrossings" and "consentScreen"): for each kind
/// ("positions", "activityChanges", "geofenceCrossings", "consentCompletions") {"heard",
/// "broken", "examples" (up to 20 texts)}, and "broken" over all kinds.
nlohmann::json callbackAudit(const std::vector<nlohmann::json>& launches,
                             const std::vector<HostGeofence>& geofences);
/// The same with the positions and activity changes of each launch kept apart (`lists[i]` for
/// `launches[i]`).
nlohmann::json callbackAudit(const std::vector<nlohmann::json>& launches,
                             const std::vector<LaunchLists>& lists,
                             const std::vector<HostGeofence>& geofences);

/// The report's problem for a callbacks section with a broken promise; nothing when none broke.
std::optional<std::string> callbackProblem(const nlohmann::json& callbacks);

/// The summary's line of a callbacks section.
std::string callbackSummary(const nlohmann::json& callbacks);

}  // namespace quorvel::replay
