#pragma once
// The day as a person reads it: when positions came (per hour, the longest time without one), the
// gaps of the track, where the device stayed against the stays the framework released, and how
// far the delivered positions lie from the true track.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/location/Track.h"

namespace quorvel::replay {

/// Stays of the track that count in the report: 10 minutes or more within 100 m.
constexpr double kStayRadius = 100.0;
constexpr double kStayMinimumSeconds = 600.0;
/// A released stay matches a stay of the track when it overlaps it in time within this distance.
constexpr double kStayMatchMetres = 75.0;

/// A stay the framework released: a position delivered with a confirmation time later than its
/// time, or delivered again with the same time. It lasts from the position's time to its latest
/// confirmation time.
struct ReleasedStay {
    platform::TimePoint start{};
    platform::TimePoint end{};
    platform::Coordinate2D place{};
    /// When the host first heard of it as a stay.
    platform::TimePoint heardAt{};
};

/// The stays among the delivered positions (items {"time", "lat", "lng", "confirmedAt",
/// "heardAt"}), in time order.
std::vector<ReleasedStay> releasedStays(const nlohmann::json& delivered);

/// {"timeline", "gaps", "stays", "trackError"} of report.json. The timeline counts, per hour, the
/// positions delivered and the background fetches the host answered (items {"at"}).
nlohmann::json dayReport(const platform::Track& track, const nlohmann::json& delivered,
                         const nlohmann::json& backgroundFetches);

/// {"positions", "medianMetres", "p95Metres"}: how far the items {"time", "lat", "lng"} are from
/// where the track was at their times.
nlohmann::json trackErrorOf(const platform::Track& track, const nlohmann::json& fixes);

/// The summary's lines for a dayReport().
std::string daySummary(const nlohmann::json& day);

}  // namespace quorvel::replay
