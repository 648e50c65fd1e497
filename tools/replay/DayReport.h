#pragma once
// The day as a person reads it: when positions came (per hour, the longest time without one), the
// gaps of the track, where the device stayed against the stays the framework released, and how
// far the delivered positions lie from the true track.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonLines.h"
#include "platform/simulator/Track.h"

namespace quorvel::replay {

/// Stays of the track that count in the report: 10 minutes or more within 100 m. A released stay
/// matches a stay of the track when it overlaps it in time and its place lies within the stay
/// radius plus its own reported accuracy of one of the stay's points.
constexpr double kStayRadius = 100.0;
constexpr double kStayMinimumSeconds = 600.0;

/// A stay the framework released: a position delivered with a confirmation time later than its
/// time, or delivered again with the same time. It lasts from the position's time to its latest
/// confirmation time.
struct ReleasedStay {
    platform::TimePoint start{};
    platform::TimePoint end{};
    platform::Coordinate2D place{};
    /// The accuracy the position reported (metres), when known.
    std::optional<double> accuracy;
    /// When the host first heard of it as a stay.
    platform::TimePoint heardAt{};

    double seconds() const {
        return platform::toEpochSeconds(end) - platform::toEpochSeconds(start);
    }
    /// How far from a stay's points its place may lie to match it.
    double matchMetres() const { return kStayRadius + accuracy.value_or(0.0); }
};

/// The stays among the delivered positions (items {"time", "lat", "lng", "accuracy",
/// "confirmedAt", "heardAt"}), in time order.
std::vector<ReleasedStay> releasedStays(const JsonLines& delivered);

/// How dayReport() keeps the rows of its long lists (the timeline's "positionsPerHour", the stays'
/// "ofTrack" and "released"): as JSON objects, or each as its compact JSON text, which takes a
/// small part of the memory over a long span. rowOf() reads a row in either form; writeReport()
/// writes both the same.
enum class Rows { Objects, Text };

/// Where the device stayed on `track` (kStayRadius, kStayMinimumSeconds): the stays the report
/// and the pictures show, found once for them all. Nothing when `stop` asked the search to give
/// up (Track::stays).
std::optional<std::vector<platform::TrackStay>> trackStays(const platform::Track& track,
                                                           const std::function<bool()>& stop = {});

/// {"timeline", "gaps", "stays", "trackError"} of report.json, `stays` being trackStays(track).
/// The timeline counts, per hour, the positions delivered and the background fetches the host
/// answered (items {"at"}).
nlohmann::json dayReport(const platform::Track& track,
                         const std::vector<platform::TrackStay>& stays, const JsonLines& delivered,
                         const JsonLines& backgroundFetches, Rows rows = Rows::Objects);
/// The same, finding the stays itself.
nlohmann::json dayReport(const platform::Track& track, const JsonLines& delivered,
                         const JsonLines& backgroundFetches, Rows rows = Rows::Objects);
nlohmann::json dayReport(const platform::Track& track, const JsonLines& delivered,
                         const nlohmann::json& backgroundFetches);
/// The same for the items of a JSON array.
nlohmann::json dayReport(const platform::Track& track, const nlohmann::json& delivered,
                         const nlohmann::json& backgroundFetches = nlohmann::json::array());

/// Quantiles of distances kept in bounded memory: counts in bins whose width is at most 0.01% of
/// the distances they hold (and 0.1 mm near zero), so a quantile is off by at most half that.
class DistanceQuantiles {
public:
    void add(double metres);
    std::uint64_t count() const { return count_; }
    /// The value of rank ceil(p * count) (the smallest for p = 0); nothing without a value.
    std::optional<double> quantile(double p) const;

private:
    std::vector<std::uint32_t> bins_;
    std::uint64_t count_ = 0;
};

/// The error of the continuous-tracking baseline, fix by fix, without keeping the fixes: how far
/// each fix lies from where the track was at its time.
class TrackErrorAccumulator {
public:
    explicit TrackErrorAccumulator(const platform::Track& track) : track_(track) {}
    void add(platform::TimePoint time, platform::Coordinate2D place);
    std::uint64_t count() const { return quantiles_.count(); }
    /// {"positions", "medianMetres", "p95Metres"}.
    nlohmann::json toJson() const;

private:
    const platform::Track& track_;
    DistanceQuantiles quantiles_;
};

/// A step between two points of the track this long or longer (metres), and faster than the
/// framework's speed check lets a fix follow the last one, is implausible: no travel on the ground
/// makes it, and it is most likely a fault of the recording.
constexpr double kImplausibleStepMetres = 1000.0;

/// The track's implausible steps (between two points, neither at 0°, 0°, which the report warns
/// about apart): {"count", "examples" (the first 20: {"from", "to", "km", "seconds"})}. Nothing
/// when `stop`, asked every few thousand points, asked to give up.
std::optional<nlohmann::json> implausibleSteps(const platform::Track& track,
                                               const std::function<bool()>& stop = {});

/// The report's warning about them; empty when there are none.
std::string implausibleStepsWarning(const nlohmann::json& steps);

/// A stretch of the replay without a delivered position this long or longer is listed in the
/// timeline ("withoutPosition").
constexpr double kLongStretchSeconds = 3600.0;

/// The stretches of a dayReport()'s timeline ("withoutPosition" and the longest), in time order.
std::vector<std::pair<platform::TimePoint, platform::TimePoint>> stretchesWithoutPosition(
    const nlohmann::json& day);

/// Adds to each stretch of a dayReport()'s timeline its "rejectedFixes" (`rejected[i]` for
/// `stretches[i]`).
void addRejectedFixes(
    nlohmann::json& day,
    const std::vector<std::pair<platform::TimePoint, platform::TimePoint>>& stretches,
    const std::vector<nlohmann::json>& rejected);

/// The summary's lines for a dayReport().
std::string daySummary(const nlohmann::json& day);

/// A row of one of dayReport()'s long lists, kept in either form (Rows).
nlohmann::json rowOf(const nlohmann::json& item);

/// Whether the list `key` of the object `parent` (a key of the report, empty for the report
/// itself) is one whose rows may be kept as text: dayReport()'s and the report's
/// "backgroundFetches".
bool isRowList(const std::string& parent, const std::string& key);

/// Writes `report` as report.json holds it (indented by two blanks, as `std::setw(2) << report`
/// writes it), the rows of dayReport()'s long lists kept as text written as the objects they are.
void writeReport(std::ostream& out, const nlohmann::json& report);

}  // namespace quorvel::replay
