/*
 * Builds the "day" section of the replay report by comparing the positions the host heard against
 * the true track. The section holds an hourly timeline with the stretches that had no position,
 * the track's gaps, the track's stays matched against stays released by delivered positions, and
 * position error. heardOf first reduces delivered items to Heard records, dropping items without a
 * parseable time or numeric coordinates, and every part reads that one list. Streaming error
 * quantiles use logarithmic distance bins, and a separate check finds steps in the track too fast
 * to be real. Rejected-fix counts are merged into the timeline's stretches, then the section is
 * written as a text summary and as indented JSON whose row lists may be stored as JSON text.
 */
#include "DayReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "FrameworkConsole.h"
#include "WireTime.h"
#include "base/Costants.h"

namespace quorvel::replay {

using nlohmann::json;
using platform::TimePoint;

namespace {

// Result is b minus a, so it is negative when b comes first.
double secondsBetween(TimePoint a, TimePoint b) {
    return platform::toEpochSeconds(b) - platform::toEpochSeconds(a);
}

// For example, fixed(2.5, 0) writes "2" or "3" by printf's rounding, and fixed(12.34, 1) writes
// "12.3".
std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

/// A delivered position: its time, place and when the host heard it.
struct Heard {
    TimePoint time{};
    // When the item has no confirmedAt this falls back to the position's own time, so a single
    // such item does not count as part of a released stay in releasedFrom.
    TimePoint confirmedAt{};
    TimePoint heardAt{};
    platform::Coordinate2D place{};
    std::optional<double> accuracy;
};

// Nothing when the key is missing or is not a string; otherwise whatever platform::parseIsoTime
// gives for the text.
std::optional<TimePoint> timeOf(const json& item, const char* key) {
    if (!item.contains(key) || !item[key].is_string()) {
        return std::nullopt;
    }
    return platform::parseIsoTime(item[key].get<std::string>());
}

std::vector<Heard> heardOf(const JsonLines& delivered) {
    std::vector<Heard> all;
    all.reserve(delivered.size());
    for (const auto& item : delivered) {
        auto time = timeOf(item, "time");
        if (!time || !item.contains("lat") || !item["lat"].is_number() || !item.contains("lng") ||
            !item["lng"].is_number()) {
            continue;
        }
        Heard h;
        h.time = *time;
        h.confirmedAt = timeOf(item, "confirmedAt").value_or(*time);
        h.heardAt = timeOf(item, "heardAt").value_or(*time);
        h.place = {item["lat"].get<double>(), item["lng"].get<double>()};
        // Accuracy is kept only when it is a finite, non-negative number; anything else leaves it
        // unset, which removes the accuracy allowance from matching.
        const json& accuracy = item.contains("accuracy") ? item["accuracy"] : json();
        if (accuracy.is_number() && accuracy.get<double>() >= 0 &&
            std::isfinite(accuracy.get<double>())) {
            h.accuracy = accuracy.get<double>();
        }
        all.push_back(h);
    }
    return all;
}

/// "HH:MM" of a time, with the date when the replay spans more than one day.
std::string clockText(const std::string& wire, bool withDate) {
    // Relies on the fixed ISO wire layout. Characters 5 to 15 are month, day, 'T' and
    // hours:minutes; characters 11 to 15 are hours:minutes alone.
    return withDate ? wire.substr(5, 11) : wire.substr(11, 5);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// A position belongs to a released stay when its confirmedAt is after its time, or when the same
// time is heard a second time. The first plain sighting of a time is skipped; the second creates
// the stay with its own heardAt. A stay runs from its time to the latest confirmedAt. It keeps the
// last place and accuracy seen and the earliest heardAt. Keying by time orders the result by
// start.
std::vector<ReleasedStay> releasedFrom(const std::vector<Heard>& heard) {
    std::map<TimePoint, ReleasedStay> byTime;
    std::map<TimePoint, int> times;
    for (const auto& h : heard) {
        int seen = ++times[h.time];
        if (h.confirmedAt <= h.time && seen < 2) {
            continue;
        }
        auto [it, added] =
            byTime.emplace(h.time, ReleasedStay{h.time, h.time, h.place, h.accuracy, h.heardAt});
        ReleasedStay& stay = it->second;
        stay.end = std::max(stay.end, h.confirmedAt);
        stay.place = h.place;
        stay.accuracy = h.accuracy;
        if (!added) {
            stay.heardAt = std::min(stay.heardAt, h.heardAt);
        }
    }
    std::vector<ReleasedStay> all;
    for (const auto& [time, stay] : byTime) {
        all.push_back(stay);
    }
    return all;
}

// Rounds to one decimal: 12.34 becomes 12.3.
json rounded(double v) {
    return std::round(v * 10.0) / 10.0;
}

/// Adds `row` to the list `rows`, in the form asked for.
void pushRow(json& rows, json row, Rows form) {
    // In Text form the row is stored as its dumped string, which saves memory in long lists; rowOf
    // turns it back into an object.
    if (form == Rows::Text) {
        rows.push_back(row.dump());
    } else {
        rows.push_back(std::move(row));
    }
}

// Gives one bucket per clock hour from the hour holding the track's start through the one holding
// its end. For example, a track from 10:20 to 12:05 gets 10h, 11h and 12h. Positions outside those
// buckets are not counted. Background fetches are counted by their "at" hour, but only fetches in
// a listed hour appear.
json timeline(const platform::Track& track, const std::vector<Heard>& heard,
              const JsonLines& backgroundFetches, Rows form) {
    const TimePoint start = track.startTime();
    const TimePoint end = track.endTime();
    // Distinct position times, so that a stay confirmed again counts once.
    std::vector<TimePoint> times;
    for (const auto& h : heard) {
        times.push_back(h.time);
    }
    std::sort(times.begin(), times.end());
    // Removes repeated times so that a stay confirmed again counts once per hour.
    times.erase(std::unique(times.begin(), times.end()), times.end());

    const double first = std::floor(platform::toEpochSeconds(start) / 3600.0) * 3600.0;
    std::map<long long, std::uint64_t> perHour;
    for (double h = first; h <= platform::toEpochSeconds(end); h += 3600.0) {
        perHour[static_cast<long long>(h)] = 0;
    }
    for (TimePoint t : times) {
        auto hour = static_cast<long long>(std::floor(platform::toEpochSeconds(t) / 3600.0) * 3600);
        if (perHour.count(hour) != 0) {
            perHour[hour]++;
        }
    }
    std::map<long long, std::uint64_t> fetchesPerHour;
    for (const auto& item : backgroundFetches) {
        if (auto at = timeOf(item, "at")) {
            fetchesPerHour[static_cast<long long>(
                std::floor(platform::toEpochSeconds(*at) / 3600.0) * 3600)]++;
        }
    }
    json hours = json::array();
    for (const auto& [hour, n] : perHour) {
        pushRow(hours,
                {{"hour", wireTime(platform::fromEpochSeconds(static_cast<double>(hour)))},
                 {"positions", n},
                 {"backgroundFetches", fetchesPerHour[hour]}},
                form);
    }

    // The longest stretch of the replay without a delivered position.
    TimePoint gapFrom = start;
    TimePoint gapTo = end;
    TimePoint previous = start;
    // Starting at -1 makes the first bound win even at zero length. The strict comparison keeps
    // the earliest of equally long stretches.
    double longest = -1;
    std::vector<TimePoint> bounds;
    // Only positions within the track's time span bound stretches. The scan starts at the track's
    // start, and appending the end closes the last stretch; with no positions the whole track is
    // the longest stretch.
    for (TimePoint t : times) {
        if (t >= start && t <= end) {
            bounds.push_back(t);
        }
    }
    bounds.push_back(end);
    json stretches = json::array();
    // Hours have two decimals: 5400 s / 36 = 150, rounded and divided by 100, gives 1.5. A
    // negative span counts as 0.
    auto stretch = [](TimePoint from, TimePoint to) {
        return json{{"from", wireTime(from)},
                    {"to", wireTime(to)},
                    {"hours", std::round(std::max(secondsBetween(from, to), 0.0) / 36.0) / 100.0}};
    };
    for (TimePoint t : bounds) {
        if (secondsBetween(previous, t) > longest) {
            longest = secondsBetween(previous, t);
            gapFrom = previous;
            gapTo = t;
        }
        if (secondsBetween(previous, t) >= kLongStretchSeconds) {
            stretches.push_back(stretch(previous, t));
        }
        previous = t;
    }
    return {{"positionsPerHour", hours},
            {"longestWithoutPosition", stretch(gapFrom, gapTo)},
            {"withoutPosition", stretches}};
}

// restLongerThanSeconds is null when the track has no gap limit.
json gaps(const platform::Track& track) {
    json all = json::array();
    for (const auto& g : track.gaps()) {
        all.push_back({{"from", wireTime(g.from)},
                       {"to", wireTime(g.to)},
                       {"hours", std::round(secondsBetween(g.from, g.to) / 36.0) / 100.0},
                       {"metres", std::round(g.metres)},
                       {"kind", g.betweenSegments ? "between segments" : "no point"}});
    }
    return {{"restLongerThanSeconds", track.gapLimit() ? json(*track.gapLimit()) : json(nullptr)},
            {"gaps", all}};
}

/// The nearest of a track stay's points to `place`, in metres.
double nearestPointMetres(const platform::Track& track, const platform::TrackStay& stay,
                          platform::Coordinate2D place) {
    // lower_bound needs the track's points ordered by time. A stay with no point in its time range
    // stays at infinity and so never matches.
    double nearest = std::numeric_limits<double>::infinity();
    const auto& points = track.points();
    auto p = std::lower_bound(
        points.begin(), points.end(), stay.from,
        [](const platform::TrackPoint& point, TimePoint at) { return point.time < at; });
    for (; p != points.end() && p->time <= stay.to; ++p) {
        nearest = std::min(nearest, platform::geodesicDistance(place, p->coordinate));
    }
    return nearest;
}

// Three decimals: 2 of 3 gives 0.667. Null when the whole is zero, so an empty set shows no ratio
// rather than dividing by zero.
json ratio(std::uint64_t part, std::uint64_t whole) {
    return whole > 0
               ? json(std::round(1000.0 * static_cast<double>(part) / static_cast<double>(whole)) /
                      1000.0)
               : json(nullptr);
}

json stays(const platform::Track& track, const std::vector<platform::TrackStay>& ofTrack,
           const std::vector<Heard>& heard, Rows form) {
    auto released = releasedFrom(heard);
    // Which track stays each released stay matches: it overlaps the stay in time and its place
    // lies within the stay radius plus its reported accuracy of one of the stay's points.
    // Only the matches are kept (each with its distance), so that memory grows with the stays,
    // not with their product.
    struct Match {
        std::size_t stay;
        double metres;
    };
    // Every released stay is checked against every track stay. The time overlap test comes first,
    // so the distance scan runs only on overlapping pairs.
    std::vector<std::vector<Match>> matches(released.size());
    for (std::size_t r = 0; r < released.size(); ++r) {
        for (std::size_t t = 0; t < ofTrack.size(); ++t) {
            const auto& stay = ofTrack[t];
            if (released[r].start > stay.to || released[r].end < stay.from) {
                continue;
            }
            const double metres = nearestPointMetres(track, stay, released[r].place);
            if (metres <= released[r].matchMetres()) {
                matches[r].push_back({t, metres});
            }
        }
    }
    // Across a gap of the track the device rests at the gap's first point: a released stay that
    // matches no stay of the track but overlaps such a rest and lies by the same rule at its
    // place is a stay the device made, where the track has no points to show it.
    const auto gaps = track.gaps();
    // Only a released stay with no track match is tried against gaps, and the first gap that
    // overlaps it and lies close enough wins. That makes "at rest" and "matched" exclusive.
    std::vector<std::optional<std::size_t>> atRest(released.size());
    for (std::size_t r = 0; r < released.size(); ++r) {
        for (std::size_t g = 0; g < gaps.size() && matches[r].empty() && !atRest[r]; ++g) {
            if (released[r].start <= gaps[g].to && released[r].end >= gaps[g].from &&
                platform::geodesicDistance(released[r].place, gaps[g].fromCoordinate) <=
                    released[r].matchMetres()) {
                atRest[r] = g;
            }
        }
    }

    json releasedJson = json::array();
    std::uint64_t longReleased = 0;
    std::uint64_t longMatched = 0;
    std::uint64_t longAtRest = 0;
    // Every released stay gets a row, but only those lasting at least kStayMinimumSeconds feed the
    // three counts used for precision.
    for (std::size_t r = 0; r < released.size(); ++r) {
        const auto& stay = released[r];
        const bool counts = stay.seconds() >= kStayMinimumSeconds;
        json row = {{"start", wireTime(stay.start)},
                    {"end", wireTime(stay.end)},
                    {"lat", stay.place.latitude},
                    {"lng", stay.place.longitude},
                    {"accuracy", stay.accuracy ? json(*stay.accuracy) : json(nullptr)},
                    {"minutes", std::round(stay.seconds() / 60.0)},
                    {"ofTrack", matches[r].empty() ? json(nullptr) : json(matches[r].front().stay)},
                    {"atRestInGap", atRest[r] ? json(*atRest[r]) : json(nullptr)}};
        pushRow(releasedJson, std::move(row), form);
        if (counts) {
            ++longReleased;
            longMatched += matches[r].empty() ? 0 : 1;
            longAtRest += atRest[r] ? 1 : 0;
        }
    }

    json trueStays = json::array();
    std::uint64_t found = 0;
    std::uint64_t withPosition = 0;
    std::vector<double> delays;
    std::vector<double> distances;
    for (std::size_t t = 0; t < ofTrack.size(); ++t) {
        const auto& stay = ofTrack[t];
        json row = {{"from", wireTime(stay.from)},
                    {"to", wireTime(stay.to)},
                    {"minutes", std::round(stay.seconds() / 60.0)},
                    {"lat", stay.center.latitude},
                    {"lng", stay.center.longitude},
                    {"released", nullptr},
                    {"firstPosition", nullptr}};
        // A track stay takes the first matching released stay in start order and is counted once
        // in found, however many released stays match it.
        for (std::size_t r = 0; r < released.size(); ++r) {
            auto match = std::find_if(matches[r].begin(), matches[r].end(),
                                      [t](const Match& m) { return m.stay == t; });
            if (match == matches[r].end()) {
                continue;
            }
            row["released"] = {
                {"start", wireTime(released[r].start)},
                {"end", wireTime(released[r].end)},
                {"metres", rounded(match->metres)},
                {"allowedMetres", rounded(released[r].matchMetres())},
                {"centroidMetres",
                 rounded(platform::geodesicDistance(released[r].place, stay.center))},
                {"delaySeconds", rounded(secondsBetween(stay.from, released[r].heardAt))}};
            ++found;
            break;
        }
        // The first position heard during the stay near its place.
        const Heard* first = nullptr;
        for (const auto& h : heard) {
            if (h.time >= stay.from && h.time <= stay.to &&
                platform::geodesicDistance(h.place, stay.center) <= kStayRadius &&
                (first == nullptr || h.heardAt < first->heardAt)) {
                first = &h;
            }
        }
        if (first != nullptr) {
            double distance = platform::geodesicDistance(first->place, stay.center);
            double delay = std::max(0.0, secondsBetween(stay.from, first->heardAt));
            row["firstPosition"] = {{"time", wireTime(first->time)},
                                    {"metres", rounded(distance)},
                                    {"delaySeconds", rounded(delay)}};
            ++withPosition;
            delays.push_back(delay);
            distances.push_back(distance);
        }
        pushRow(trueStays, std::move(row), form);
    }
    // The precision denominator leaves out stays at rest in a gap, which cannot be scored. For
    // example, 10 released of the minimum, 7 matching and 1 at rest give a precision of 7/9 =
    // 0.778 and 2 matching none.
    return {
        {"minimumMinutes", kStayMinimumSeconds / 60.0},
        {"radiusMetres", kStayRadius},
        {"matchRule",
         "a released stay overlaps the stay in time and its place lies within the stay radius "
         "plus its reported accuracy of one of the stay's points"},
        {"ofTrack", trueStays},
        {"released", releasedJson},
        {"found", found},
        {"recall", ratio(found, ofTrack.size())},
        {"releasedOfMinimum", longReleased},
        {"releasedMatching", longMatched},
        {"releasedAtRestInGap", longAtRest},
        {"releasedMatchingNone", longReleased - longMatched - longAtRest},
        {"precision", ratio(longMatched, longReleased - longAtRest)},
        {"withAPosition", withPosition},
        {"medianDelaySeconds", delays.empty() ? json(nullptr) : rounded(percentile(delays, 0.5))},
        {"medianMetres", distances.empty() ? json(nullptr) : rounded(percentile(distances, 0.5))}};
}

// A position repeated with the same time and place, as when a stay is confirmed again, counts
// once. Each is measured against the track's state at the position's time.
json trackError(const platform::Track& track, const std::vector<Heard>& heard) {
    std::map<std::pair<TimePoint, std::pair<double, double>>, double> distinct;
    for (const auto& h : heard) {
        distinct[{h.time, {h.place.latitude, h.place.longitude}}] =
            platform::geodesicDistance(h.place, track.stateAt(h.time).coordinate);
    }
    std::vector<double> errors;
    for (const auto& [key, metres] : distinct) {
        errors.push_back(metres);
    }
    if (errors.empty()) {
        return {{"positions", 0}, {"medianMetres", nullptr}, {"p95Metres", nullptr}};
    }
    return {{"positions", errors.size()},
            {"medianMetres", rounded(percentile(errors, 0.5))},
            {"p95Metres", rounded(percentile(errors, 0.95))}};
}

}  // namespace

// Public entry that takes delivered lines straight to released stays, using the same rules as the
// report.
std::vector<ReleasedStay> releasedStays(const JsonLines& delivered) {
    return releasedFrom(heardOf(delivered));
}

namespace {

// Bin i holds the distances from kUnit * ((1 + kStep)^i - 1) up to the next bin's start: 0.1 mm
// wide near zero, a 0.01% share of the distance far from it.
constexpr double kUnit = 1.0;
// With these constants, bin 1 starts at 1e-4 m (0.1 mm). kLongest caps the index near ln(2.0038e7)
// / ln(1.0001), about 168,000 bins, so the vector never grows past that.
constexpr double kStep = 1e-4;
// Half the earth's circumference: no distance on it is longer.
constexpr double kLongest = 2.0038e7;

double binStart(std::size_t i) {
    return kUnit * std::expm1(static_cast<double>(i) * std::log1p(kStep));
}

// Negative distances count in bin 0, and any distance above kLongest counts in the last bin.
std::size_t binOf(double metres) {
    const double clamped = std::clamp(metres, 0.0, kLongest);
    auto i = static_cast<std::size_t>(std::log1p(clamped / kUnit) / std::log1p(kStep));
    // Rounding in the logarithm may put a value one bin off its bounds.
    while (i > 0 && binStart(i) > clamped) {
        --i;
    }
    // After both loops, binStart(i) <= clamped < binStart(i + 1).
    while (binStart(i + 1) <= clamped) {
        ++i;
    }
    return i;
}

}  // namespace

// Non-finite distances are dropped without being counted. Bins are added only up to the largest
// index seen.
void DistanceQuantiles::add(double metres) {
    if (!std::isfinite(metres)) {
        return;
    }
    const std::size_t i = binOf(metres);
    if (i >= bins_.size()) {
        bins_.resize(i + 1, 0);
    }
    ++bins_[i];
    ++count_;
}

// Nearest rank over the bins, answered by the middle of the bin reached. The error is at most half
// a bin width, about 0.005% of the distance. For example, 10 values at p = 0.95 give rank 10.
// Reaching past all bins happens only for p above 1.
std::optional<double> DistanceQuantiles::quantile(double p) const {
    if (count_ == 0) {
        return std::nullopt;
    }
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        seen += bins_[i];
        if (seen >= rank) {
            return (binStart(i) + binStart(i + 1)) / 2.0;
        }
    }
    return binStart(bins_.size());
}

// Unlike trackError, every call is counted, so repeated positions are not merged.
void TrackErrorAccumulator::add(TimePoint time, platform::Coordinate2D place) {
    quantiles_.add(platform::geodesicDistance(place, track_.stateAt(time).coordinate));
}

// Gives the same shape as trackError, so either can fill "trackError".
json TrackErrorAccumulator::toJson() const {
    if (quantiles_.count() == 0) {
        return {{"positions", 0}, {"medianMetres", nullptr}, {"p95Metres", nullptr}};
    }
    return {{"positions", quantiles_.count()},
            {"medianMetres", rounded(*quantiles_.quantile(0.5))},
            {"p95Metres", rounded(*quantiles_.quantile(0.95))}};
}

// The stays use the report's fixed radius and minimum duration, with the stop function passed
// through to Track::stays.
std::optional<std::vector<platform::TrackStay>> trackStays(const platform::Track& track,
                                                           const std::function<bool()>& stop) {
    return track.stays(kStayRadius, kStayMinimumSeconds, stop);
}

json dayReport(const platform::Track& track, const json& delivered, const json& backgroundFetches) {
    return dayReport(track, JsonLines::fromArray(delivered),
                     JsonLines::fromArray(backgroundFetches));
}

json dayReport(const platform::Track& track, const JsonLines& delivered,
               const json& backgroundFetches) {
    return dayReport(track, delivered, JsonLines::fromArray(backgroundFetches));
}

json dayReport(const platform::Track& track, const JsonLines& delivered,
               const JsonLines& backgroundFetches, Rows rows) {
    // Calls trackStays with no stop function and uses the stays it returns.
    return dayReport(track, *trackStays(track), delivered, backgroundFetches, rows);
}

json dayReport(const platform::Track& track, const std::vector<platform::TrackStay>& ofTrack,
               const JsonLines& delivered, const JsonLines& backgroundFetches, Rows rows) {
    // The heard list is built once and shared by the timeline, stays and error parts.
    auto heard = heardOf(delivered);
    return {{"timeline", timeline(track, heard, backgroundFetches, rows)},
            {"gaps", gaps(track)},
            {"stays", stays(track, ofTrack, heard, rows)},
            {"trackError", trackError(track, heard)}};
}

// Text rows are parsed without exceptions, so text that cannot be parsed becomes a discarded
// value; non-string items pass through unchanged.
json rowOf(const json& item) {
    return item.is_string() ? json::parse(item.get<std::string>(), nullptr, false) : item;
}

// The empty parent is the report's top level. These are the lists pushRow may fill with text rows,
// and writeIndented expands them back into objects.
bool isRowList(const std::string& parent, const std::string& key) {
    return (parent.empty() && key == "backgroundFetches") ||
           (parent == "timeline" && key == "positionsPerHour") ||
           (parent == "stays" && (key == "ofTrack" || key == "released"));
}

// Points exactly at latitude and longitude 0 are skipped on either side of a step. A step counts
// when it is at least kImplausibleStepMetres and longer than MAX_SPEED_ALLOWED, in metres per
// second, times its duration. The stop function is asked every 4096 steps; a stop returns nothing.
std::optional<json> implausibleSteps(const platform::Track& track,
                                     const std::function<bool()>& stop) {
    constexpr std::size_t kExamples = 20;
    constexpr std::size_t kAskEvery = 4096;
    const auto atZero = [](const platform::TrackPoint& p) {
        return p.coordinate.latitude == 0.0 && p.coordinate.longitude == 0.0;
    };
    std::uint64_t count = 0;
    json examples = json::array();
    const auto& points = track.points();
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (i % kAskEvery == 0 && stop && stop()) {
            return std::nullopt;
        }
        const auto& a = points[i - 1];
        const auto& b = points[i];
        if (atZero(a) || atZero(b)) {
            continue;
        }
        const double metres = platform::geodesicDistance(a.coordinate, b.coordinate);
        const double seconds = secondsBetween(a.time, b.time);
        if (metres < kImplausibleStepMetres || metres <= Costants::MAX_SPEED_ALLOWED * seconds) {
            continue;
        }
        ++count;
        if (examples.size() < kExamples) {
            // Kilometres keep one decimal: 12345 m gives 123.45, which rounds to 123 and reads
            // 12.3 km.
            examples.push_back({{"from", wireTime(a.time)},
                                {"to", wireTime(b.time)},
                                {"km", std::round(metres / 100.0) / 10.0},
                                {"seconds", std::round(seconds * 10.0) / 10.0}});
        }
    }
    return json{{"count", count}, {"examples", examples}};
}

std::string implausibleStepsWarning(const json& steps) {
    const auto count = steps.value("count", std::uint64_t{0});
    if (count == 0) {
        return {};
    }
    // The report rounds the seconds to a tenth: 0 is a step between two points of one time or
    // less than a twentieth of a second apart.
    auto lasting = [](double seconds) {
        // For example, 0.04 s is stored as 0.0 and reads "in less than 0.1 s"; 90 s reads "in 90
        // s"; 600 s reads "in 10 min"; 9000 s reads "in 2.5 h".
        return seconds <= 0     ? std::string(" in less than 0.1 s")
               : seconds < 1    ? " in " + fixed(seconds, 1) + " s"
               : seconds < 120  ? " in " + fixed(seconds, 0) + " s"
               : seconds < 7200 ? " in " + fixed(seconds / 60.0, 0) + " min"
                                : " in " + fixed(seconds / 3600.0, 1) + " h";
    };
    constexpr std::size_t kShown = 3;
    std::string shown;
    const json& examples = steps["examples"];
    for (std::size_t i = 0; i < examples.size() && i < kShown; ++i) {
        const json& e = examples[i];
        shown += (i > 0 ? ", " : "") + fixed(e["km"].get<double>(), 1) + " km" +
                 lasting(e["seconds"].get<double>()) + " from " + e["from"].get<std::string>();
    }
    // The remainder is counted from the total, not from the stored examples. A count of 25 shows 3
    // and reads "and 22 more".
    if (count > kShown) {
        shown += ", and " + std::to_string(count - kShown) + " more (report.json)";
    }
    return std::to_string(count) + " implausible step(s) in the track, each " +
           fixed(kImplausibleStepMetres / 1000.0, 0) + " km or more at over " +
           fixed(Costants::MAX_SPEED_ALLOWED * 3.6, 0) +
           " km/h, which no travel on the ground makes: " + shown +
           "; the device makes each step as the track records it (across a gap it rests, then "
           "is there at once), and the framework's speed check rejects the fixes after one until "
           "enough time has passed for the distance: check the file";
}

// The longest stretch is often also in the list. Duplicates are dropped and the pairs are sorted,
// and addRejectedFixes expects its rejected list in this same order.
std::vector<std::pair<TimePoint, TimePoint>> stretchesWithoutPosition(const json& day) {
    std::vector<std::pair<TimePoint, TimePoint>> all;
    const json& timeline = day["timeline"];
    auto add = [&all](const json& stretch) {
        auto from = timeOf(stretch, "from");
        auto to = timeOf(stretch, "to");
        if (from && to &&
            std::find(all.begin(), all.end(), std::make_pair(*from, *to)) == all.end()) {
            all.emplace_back(*from, *to);
        }
    };
    for (const auto& stretch : timeline["withoutPosition"]) {
        add(stretch);
    }
    add(timeline["longestWithoutPosition"]);
    std::sort(all.begin(), all.end());
    return all;
}

// rejected[i] goes to every stretch whose bounds equal stretches[i], so a stretch that is both
// listed and the longest gets it in both places. Extra entries on either side are ignored.
void addRejectedFixes(json& day, const std::vector<std::pair<TimePoint, TimePoint>>& stretches,
                      const std::vector<json>& rejected) {
    auto fill = [&](json& stretch) {
        auto from = timeOf(stretch, "from");
        auto to = timeOf(stretch, "to");
        for (std::size_t i = 0; i < stretches.size() && i < rejected.size(); ++i) {
            if (from && to && stretches[i] == std::make_pair(*from, *to)) {
                stretch["rejectedFixes"] = rejected[i];
            }
        }
    };
    json& timeline = day["timeline"];
    for (auto& stretch : timeline["withoutPosition"]) {
        fill(stretch);
    }
    fill(timeline["longestWithoutPosition"]);
}

std::string daySummary(const json& day) {
    std::string s;
    const json& hours = day["timeline"]["positionsPerHour"];
    // More than 48 hourly rows switch to per-day labels (the month-day characters). Consecutive
    // rows with the same label are summed into one bucket.
    const bool days = hours.size() > 48;
    // Per hour for a day or two, per day beyond.
    // Label, positions, background fetches.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> buckets;
    std::uint64_t fetches = 0;
    for (const auto& item : hours) {
        const json h = rowOf(item);
        std::string hour = h["hour"].get<std::string>();
        std::string label = days ? hour.substr(5, 5) : hour.substr(11, 2) + "h";
        if (buckets.empty() || std::get<0>(buckets.back()) != label) {
            buckets.emplace_back(label, 0, 0);
        }
        std::get<1>(buckets.back()) += h["positions"].get<std::uint64_t>();
        const auto n = h.value("backgroundFetches", std::uint64_t{0});
        std::get<2>(buckets.back()) += n;
        fetches += n;
    }
    const std::string per = std::string(" per ") + (days ? "day" : "hour") + " (UTC):";
    s += "Timeline, positions" + per;
    for (const auto& [label, n, f] : buckets) {
        s += " " + label + " " + std::to_string(n);
    }
    s += "\n";
    if (fetches > 0) {
        s += "Background fetches answered by the host" + per;
        for (const auto& [label, n, f] : buckets) {
            s += " " + label + " " + std::to_string(f);
        }
        s += "\n";
    }
    const json& longest = day["timeline"]["longestWithoutPosition"];
    // Clock texts carry the date once the timeline spans more than 24 hourly rows.
    const bool withDate = hours.size() > 24;
    s += "Longest time without a delivered position: " +
         clockText(longest["from"].get<std::string>(), withDate) + " to " +
         clockText(longest["to"].get<std::string>(), withDate) + " (" +
         fixed(longest["hours"].get<double>(), 1) + " h)";
    // Gives an empty string when the stretch has no rejectedFixes object or its total is 0, and
    // the singular "fix" for exactly one.
    auto rejectedIn = [](const json& stretch) {
        const json& rejected = stretch.value("rejectedFixes", json());
        const auto n = rejected.is_object() ? rejected.value("total", std::uint64_t{0}) : 0;
        return n == 0 ? std::string()
                      : std::to_string(n) + (n == 1 ? " fix (" : " fixes (") +
                            rejectedText(rejected) + ")";
    };
    if (auto rejected = rejectedIn(longest); !rejected.empty()) {
        s += "; in it the framework rejected " + rejected;
    }
    s += "\n";
    // Other long stretches in which the framework rejected fixes.
    std::string others;
    std::size_t listed = 0;
    std::size_t more = 0;
    // Lists the other stretches that have rejected fixes, skipping the one equal to the longest,
    // up to five; the rest are only counted.
    for (const auto& stretch : day["timeline"]["withoutPosition"]) {
        auto rejected = rejectedIn(stretch);
        if (rejected.empty() ||
            (stretch["from"] == longest["from"] && stretch["to"] == longest["to"])) {
            continue;
        }
        if (listed == 5) {
            ++more;
            continue;
        }
        ++listed;
        others += (others.empty() ? "" : "; ") +
                  clockText(stretch["from"].get<std::string>(), withDate) + " to " +
                  clockText(stretch["to"].get<std::string>(), withDate) + " (" +
                  fixed(stretch["hours"].get<double>(), 1) + " h): " + rejected;
    }
    if (!others.empty()) {
        s += "Other stretches of 1 h or more without a delivered position, with fixes the "
             "framework rejected: " +
             others + (more > 0 ? "; and " + std::to_string(more) + " more (report.json)" : "") +
             "\n";
    }

    const json& gapList = day["gaps"]["gaps"];
    s += "Track gaps (the device rests, it is not moved across): ";
    if (gapList.empty()) {
        s += "none";
    }
    for (std::size_t i = 0; i < gapList.size(); ++i) {
        const json& g = gapList[i];
        // Gap texts always carry the date. After five gaps the rest are reported only as a count.
        if (i == 5) {
            s += ", and " + std::to_string(gapList.size() - 5) + " more (report.json)";
            break;
        }
        s += (i > 0 ? ", " : "") + clockText(g["from"].get<std::string>(), true) + " to " +
             clockText(g["to"].get<std::string>(), true) + " (" +
             fixed(g["hours"].get<double>(), 1) + " h, " +
             fixed(g["metres"].get<double>() / 1000.0, 1) + " km, " + g["kind"].get<std::string>() +
             ")";
    }
    s += "\n";

    const json& stays = day["stays"];
    const auto n = stays["ofTrack"].size();
    // Gives a whole percentage in brackets: 0.778 reads "78%". A null ratio adds nothing.
    auto share = [](const char* what, const json& value) {
        return value.is_null()
                   ? std::string()
                   : std::string(" (") + what + " " + fixed(value.get<double>() * 100.0, 0) + "%)";
    };
    s += "Stays of 10 min or more in the track: " + std::to_string(n) +
         ", found by a released stay: " + std::to_string(stays["found"].get<std::uint64_t>()) +
         share("recall", stays["recall"]) + "; released stays of 10 min or more: " +
         std::to_string(stays["releasedOfMinimum"].get<std::uint64_t>()) +
         ", on a stay of the track: " +
         std::to_string(stays["releasedMatching"].get<std::uint64_t>()) +
         share("precision", stays["precision"]);
    const auto atRest = stays.value("releasedAtRestInGap", std::uint64_t{0});
    // Rests in gaps are mentioned only when there are some, since they are left out of precision.
    if (atRest > 0) {
        s += ", at a rest in a track gap (not scored: the track has no points there): " +
             std::to_string(atRest);
    }
    s += "; stays released in all: " + std::to_string(stays["released"].size()) + "\n";
    s += "  (a released stay is on a stay of the track when it overlaps it in time and lies "
         "within " +
         fixed(stays["radiusMetres"].get<double>(), 0) +
         " m plus its reported accuracy of one of the stay's points); a position within " +
         fixed(stays["radiusMetres"].get<double>(), 0) + " m during " +
         std::to_string(stays["withAPosition"].get<std::uint64_t>()) + " of the track's stays";
    if (!stays["medianDelaySeconds"].is_null()) {
        s += " (median delay " + fixed(stays["medianDelaySeconds"].get<double>() / 60.0, 1) +
             " min, median distance " + fixed(stays["medianMetres"].get<double>(), 0) + " m)";
    }
    s += "\n";
    const json& error = day["trackError"];
    s += "Error of the delivered positions against the true track: ";
    if (error["medianMetres"].is_null()) {
        s += "no position\n";
    } else {
        s += "median " + fixed(error["medianMetres"].get<double>(), 0) + " m, 95th percentile " +
             fixed(error["p95Metres"].get<double>(), 0) + " m (" +
             std::to_string(error["positions"].get<std::uint64_t>()) + " positions)\n";
    }
    return s;
}

namespace {

/// `value` at `indent` blanks as `std::setw(2)` writes it; `key` is its key in its parent object
/// (none at the top or in a list).
void writeIndented(std::ostream& out, const json& value, std::size_t indent,
                   const std::string& parentKey) {
    // Follows dump(2)'s layout. Non-empty objects and arrays are expanded; empty ones and scalars
    // are written by dump as "{}", "[]" or the value. An object passes each member's key down as
    // that member's parent key, and list elements get an empty one.
    if (value.is_object() && !value.empty()) {
        out << "{\n";
        std::size_t i = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++i) {
            out << std::string(indent + 2, ' ')
                << json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace) << ": ";
            // A row list is detected by the parent key and key together, so a list of the same
            // name elsewhere is written as is.
            if (it.value().is_array() && isRowList(parentKey, it.key())) {
                // A list whose rows may be kept as text: each row written as the object it is.
                const json& rows = it.value();
                if (rows.empty()) {
                    out << "[]";
                } else {
                    out << "[\n";
                    for (std::size_t r = 0; r < rows.size(); ++r) {
                        out << std::string(indent + 4, ' ');
                        // Each row, whether stored as text or as an object, is written as the
                        // object it holds, at the list's indent plus two.
                        writeIndented(out, rowOf(rows[r]), indent + 4, std::string());
                        out << (r + 1 < rows.size() ? ",\n" : "\n");
                    }
                    out << std::string(indent + 2, ' ') << "]";
                }
            } else {
                writeIndented(out, it.value(), indent + 2, it.key());
            }
            out << (i + 1 < value.size() ? ",\n" : "\n");
        }
        out << std::string(indent, ' ') << "}";
    } else if (value.is_array() && !value.empty()) {
        out << "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out << std::string(indent + 2, ' ');
            writeIndented(out, value[i], indent + 2, std::string());
            out << (i + 1 < value.size() ? ",\n" : "\n");
        }
        out << std::string(indent, ' ') << "]";
    } else {
        // Outside text is made UTF-8 before it gets here (OutsideText.h); a byte that is not
        // would end the report, so it is replaced rather than written.
        out << value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

// Starts with an empty parent key, so the top level's own row lists, such as backgroundFetches,
// are recognised.
void writeReport(std::ostream& out, const json& report) {
    writeIndented(out, report, 0, std::string());
}

}  // namespace quorvel::replay
