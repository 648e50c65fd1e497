#include "DayReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "Launch.h"

namespace quorvel::replay {

using nlohmann::json;
using platform::TimePoint;

namespace {

double secondsBetween(TimePoint a, TimePoint b) {
    return platform::toEpochSeconds(b) - platform::toEpochSeconds(a);
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

/// A delivered position: its time, place and when the host heard it.
struct Heard {
    TimePoint time{};
    TimePoint confirmedAt{};
    TimePoint heardAt{};
    platform::Coordinate2D place{};
};

std::optional<TimePoint> timeOf(const json& item, const char* key) {
    if (!item.contains(key) || !item[key].is_string()) {
        return std::nullopt;
    }
    return platform::parseIsoTime(item[key].get<std::string>());
}

std::vector<Heard> heardOf(const json& delivered) {
    std::vector<Heard> all;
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
        all.push_back(h);
    }
    return all;
}

/// "HH:MM" of a time, with the date when the replay spans more than one day.
std::string clockText(const std::string& wire, bool withDate) {
    return withDate ? wire.substr(5, 11) : wire.substr(11, 5);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

std::vector<ReleasedStay> releasedFrom(const std::vector<Heard>& heard) {
    std::map<TimePoint, ReleasedStay> byTime;
    std::map<TimePoint, int> times;
    for (const auto& h : heard) {
        int seen = ++times[h.time];
        if (h.confirmedAt <= h.time && seen < 2) {
            continue;
        }
        auto [it, added] = byTime.emplace(h.time, ReleasedStay{h.time, h.time, h.place, h.heardAt});
        ReleasedStay& stay = it->second;
        stay.end = std::max(stay.end, h.confirmedAt);
        stay.place = h.place;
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

json rounded(double v) {
    return std::round(v * 10.0) / 10.0;
}

json timeline(const platform::Track& track, const std::vector<Heard>& heard,
              const json& backgroundFetches) {
    const TimePoint start = track.startTime();
    const TimePoint end = track.endTime();
    // Distinct position times, so that a stay confirmed again counts once.
    std::vector<TimePoint> times;
    for (const auto& h : heard) {
        times.push_back(h.time);
    }
    std::sort(times.begin(), times.end());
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
        hours.push_back({{"hour", wireTime(platform::fromEpochSeconds(static_cast<double>(hour)))},
                         {"positions", n},
                         {"backgroundFetches", fetchesPerHour[hour]}});
    }

    // The longest stretch of the replay without a delivered position.
    TimePoint gapFrom = start;
    TimePoint gapTo = end;
    TimePoint previous = start;
    double longest = -1;
    std::vector<TimePoint> bounds;
    for (TimePoint t : times) {
        if (t >= start && t <= end) {
            bounds.push_back(t);
        }
    }
    bounds.push_back(end);
    for (TimePoint t : bounds) {
        if (secondsBetween(previous, t) > longest) {
            longest = secondsBetween(previous, t);
            gapFrom = previous;
            gapTo = t;
        }
        previous = t;
    }
    return {{"positionsPerHour", hours},
            {"longestWithoutPosition",
             {{"from", wireTime(gapFrom)},
              {"to", wireTime(gapTo)},
              {"hours", std::round(std::max(longest, 0.0) / 36.0) / 100.0}}}};
}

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

json stays(const platform::Track& track, const std::vector<Heard>& heard) {
    auto released = releasedFrom(heard);
    json releasedJson = json::array();
    for (const auto& r : released) {
        releasedJson.push_back({{"start", wireTime(r.start)},
                                {"end", wireTime(r.end)},
                                {"lat", r.place.latitude},
                                {"lng", r.place.longitude},
                                {"minutes", std::round(secondsBetween(r.start, r.end) / 60.0)}});
    }

    json trueStays = json::array();
    std::uint64_t found = 0;
    std::uint64_t withPosition = 0;
    std::vector<double> delays;
    std::vector<double> distances;
    for (const auto& stay : track.stays(kStayRadius, kStayMinimumSeconds)) {
        json row = {{"from", wireTime(stay.from)},
                    {"to", wireTime(stay.to)},
                    {"minutes", std::round(stay.seconds() / 60.0)},
                    {"lat", stay.center.latitude},
                    {"lng", stay.center.longitude},
                    {"released", nullptr},
                    {"firstPosition", nullptr}};
        for (const auto& r : released) {
            double metres = platform::geodesicDistance(r.place, stay.center);
            if (r.start <= stay.to && r.end >= stay.from && metres <= kStayMatchMetres) {
                row["released"] = {{"start", wireTime(r.start)},
                                   {"end", wireTime(r.end)},
                                   {"metres", rounded(metres)},
                                   {"delaySeconds", rounded(secondsBetween(stay.from, r.heardAt))}};
                ++found;
                break;
            }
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
            double metres = platform::geodesicDistance(first->place, stay.center);
            double delay = std::max(0.0, secondsBetween(stay.from, first->heardAt));
            row["firstPosition"] = {{"time", wireTime(first->time)},
                                    {"metres", rounded(metres)},
                                    {"delaySeconds", rounded(delay)}};
            ++withPosition;
            delays.push_back(delay);
            distances.push_back(metres);
        }
        trueStays.push_back(row);
    }
    auto n = trueStays.size();
    return {
        {"minimumMinutes", kStayMinimumSeconds / 60.0},
        {"radiusMetres", kStayRadius},
        {"matchMetres", kStayMatchMetres},
        {"ofTrack", trueStays},
        {"released", releasedJson},
        {"found", found},
        {"recall",
         n > 0 ? json(std::round(1000.0 * static_cast<double>(found) / static_cast<double>(n)) /
                      1000.0)
               : json(nullptr)},
        {"withAPosition", withPosition},
        {"medianDelaySeconds", delays.empty() ? json(nullptr) : rounded(percentile(delays, 0.5))},
        {"medianMetres", distances.empty() ? json(nullptr) : rounded(percentile(distances, 0.5))}};
}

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

std::vector<ReleasedStay> releasedStays(const json& delivered) {
    return releasedFrom(heardOf(delivered));
}

json trackErrorOf(const platform::Track& track, const json& fixes) {
    return trackError(track, heardOf(fixes));
}

json dayReport(const platform::Track& track, const json& delivered, const json& backgroundFetches) {
    auto heard = heardOf(delivered);
    return {{"timeline", timeline(track, heard, backgroundFetches)},
            {"gaps", gaps(track)},
            {"stays", stays(track, heard)},
            {"trackError", trackError(track, heard)}};
}

std::string daySummary(const json& day) {
    std::string s;
    const json& hours = day["timeline"]["positionsPerHour"];
    const bool days = hours.size() > 48;
    // Per hour for a day or two, per day beyond.
    // Label, positions, background fetches.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> buckets;
    std::uint64_t fetches = 0;
    for (const auto& h : hours) {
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
    const bool withDate = hours.size() > 24;
    s += "Longest time without a delivered position: " +
         clockText(longest["from"].get<std::string>(), withDate) + " to " +
         clockText(longest["to"].get<std::string>(), withDate) + " (" +
         fixed(longest["hours"].get<double>(), 1) + " h)\n";

    const json& gapList = day["gaps"]["gaps"];
    s += "Track gaps (the device rests, it is not moved across): ";
    if (gapList.empty()) {
        s += "none";
    }
    for (std::size_t i = 0; i < gapList.size(); ++i) {
        const json& g = gapList[i];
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
    s += "Stays of 10 min or more in the track: " + std::to_string(n) +
         "; found by the framework's released stays: " +
         std::to_string(stays["found"].get<std::uint64_t>()) +
         (stays["recall"].is_null()
              ? std::string()
              : " (recall " + fixed(stays["recall"].get<double>() * 100.0, 0) + "%)") +
         "; stays released: " + std::to_string(stays["released"].size()) +
         "; a position within 100 m during " +
         std::to_string(stays["withAPosition"].get<std::uint64_t>()) + " of them";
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

}  // namespace quorvel::replay
