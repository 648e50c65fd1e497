#include "MapOutputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Launch.h"
#include "ReplayGeofences.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

/// Degrees with 7 decimals (about a centimetre).
double degrees7(double v) {
    // Through the decimal text, so that the value written is the one nearest to it.
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", v);
    return std::strtod(text, nullptr);
}

json pointFeature(double lat, double lng, json properties) {
    return {{"type", "Feature"},
            {"properties", std::move(properties)},
            {"geometry", {{"type", "Point"}, {"coordinates", {degrees7(lng), degrees7(lat)}}}}};
}

bool hasCoordinates(const json& item) {
    return item.is_object() && item.contains("lat") && item["lat"].is_number() &&
           item.contains("lng") && item["lng"].is_number();
}

double minutesBetween(platform::TimePoint from, platform::TimePoint to) {
    return (platform::toEpochSeconds(to) - platform::toEpochSeconds(from)) / 60.0;
}

std::vector<platform::TrackStay> trueStays(const platform::Track& track) {
    return track.stays(kStayRadius, kStayMinimumSeconds);
}

/// A position's identity across the stages: its time and coordinates.
std::string keyOf(const json& item, const char* timeKey) {
    const json& time = item.contains(timeKey) ? item[timeKey] : json();
    char text[96];
    std::snprintf(text, sizeof text, "%.7f %.7f", item["lat"].get<double>(),
                  item["lng"].get<double>());
    return (time.is_string() ? time.get<std::string>() : std::string("?")) + " " + text;
}

/// A value without the wire's "not known" marks (a negative accuracy, speed or course), or null
/// when nothing is known.
json known(const json& v) {
    if (v.is_number()) {
        return v.get<double>() < 0 ? json(nullptr) : v;
    }
    if (v.is_object()) {
        json kept = json::object();
        for (const auto& [key, member] : v.items()) {
            json k = known(member);
            if (!k.is_null()) {
                kept[key] = k;
            }
        }
        return kept.empty() ? json(nullptr) : kept;
    }
    return v;
}

/// The values a position carries, without "not known" marks; a key already set stays.
void copyKnown(const json& from, json& into, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!from.contains(key) || into.contains(key)) {
            continue;
        }
        json v = std::string(key) == "altitude" ? from[key] : known(from[key]);
        if (!v.is_null()) {
            into[key] = v;
        }
    }
}

}  // namespace

json positionsGeoJson(const MapInput& input) {
    json features = json::array();
    // The true track, one line per stretch between gaps.
    json lines = json::array();
    json line = json::array();
    const auto& points = input.track.points();
    std::size_t gap = 0;
    auto gaps = input.track.gaps();
    for (const auto& p : points) {
        if (gap < gaps.size() && p.time == gaps[gap].to && !line.empty()) {
            lines.push_back(line);
            line = json::array();
            ++gap;
        }
        line.push_back({degrees7(p.coordinate.longitude), degrees7(p.coordinate.latitude)});
    }
    lines.push_back(line);
    features.push_back({{"type", "Feature"},
                        {"properties",
                         {{"kind", "true track"},
                          {"points", points.size()},
                          {"gaps", gaps.size()},
                          {"from", wireTime(input.track.startTime())},
                          {"to", wireTime(input.track.endTime())}}},
                        {"geometry", {{"type", "MultiLineString"}, {"coordinates", lines}}}});
    for (const auto& stay : trueStays(input.track)) {
        features.push_back(
            pointFeature(stay.center.latitude, stay.center.longitude,
                         {{"kind", "stay"},
                          {"from", wireTime(stay.from)},
                          {"to", wireTime(stay.to)},
                          {"minutes", std::round(minutesBetween(stay.from, stay.to))}}));
    }
    for (const auto& stay : input.released) {
        features.push_back(
            pointFeature(stay.place.latitude, stay.place.longitude,
                         {{"kind", "released stay"},
                          {"start", wireTime(stay.start)},
                          {"end", wireTime(stay.end)},
                          {"minutes", std::round(minutesBetween(stay.start, stay.end))}}));
    }

    // One feature per position, with the stages it reached.
    std::map<std::string, json> positions;
    std::vector<std::string> order;
    auto entry = [&](const json& item, const char* timeKey) -> json& {
        std::string key = keyOf(item, timeKey);
        auto it = positions.find(key);
        if (it == positions.end()) {
            order.push_back(key);
            json properties = {{"kind", "position"},
                               {"time", item.contains(timeKey) ? item[timeKey] : json(nullptr)},
                               {"tracked", false},
                               {"delivered", 0},
                               {"atBackend", false}};
            it = positions
                     .emplace(key, json{{"lat", item["lat"]},
                                        {"lng", item["lng"]},
                                        {"properties", properties}})
                     .first;
        }
        return it->second["properties"];
    };
    for (const auto& item : input.tracked) {
        if (hasCoordinates(item)) {
            json& p = entry(item, "time");
            p["tracked"] = true;
            copyKnown(item, p, {"origin", "accuracy"});
        }
    }
    for (const auto& item : input.delivered) {
        if (hasCoordinates(item)) {
            json& p = entry(item, "time");
            p["delivered"] = p["delivered"].get<int>() + 1;
            copyKnown(item, p, {"accuracy", "motion", "heardAt", "launch"});
            if (item.contains("confirmedAt")) {
                p["confirmedAt"] = item["confirmedAt"];  // the latest release's
            }
        }
    }
    for (const auto& item : input.sent) {
        if (hasCoordinates(item)) {
            json& p = entry(item, "timestamp");
            p["atBackend"] = true;
            copyKnown(item, p, {"accuracy", "altitude", "speed", "course", "confirmedAt"});
            if (!p.contains("motion")) {
                copyKnown(item, p, {"motionActivity"});
            }
        }
    }
    for (const auto& key : order) {
        const json& p = positions[key];
        features.push_back(pointFeature(p["lat"], p["lng"], p["properties"]));
    }
    for (auto& feature : geofenceFeatures(input.geofences)) {
        features.push_back(std::move(feature));
    }
    return {{"type", "FeatureCollection"}, {"features", features}};
}

namespace {

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

/// A local equirectangular projection that fits the track into the drawing.
class Projection {
public:
    /// The map's part of the drawing; the legend stands to its right.
    static constexpr double kWidth = 1000;
    static constexpr double kHeight = 760;
    static constexpr double kMargin = 50;
    static constexpr double kLegendWidth = 300;

    explicit Projection(const platform::Track& track) {
        double minLat = 90, maxLat = -90, minLon = 180, maxLon = -180;
        for (const auto& p : track.points()) {
            minLat = std::min(minLat, p.coordinate.latitude);
            maxLat = std::max(maxLat, p.coordinate.latitude);
            minLon = std::min(minLon, p.coordinate.longitude);
            maxLon = std::max(maxLon, p.coordinate.longitude);
        }
        lat0_ = (minLat + maxLat) / 2;
        lon0_ = (minLon + maxLon) / 2;
        cos0_ = std::cos(lat0_ * kPi / 180.0);
        double width = std::max((maxLon - minLon) * kMetresPerDegree * cos0_, 200.0);
        double height = std::max((maxLat - minLat) * kMetresPerDegree, 200.0);
        // A tenth of room around the track, for fixes that stray from it.
        metresPerPixel_ =
            std::max(width / (kWidth - 2 * kMargin), height / (kHeight - 2 * kMargin)) * 1.1;
    }
    double x(double lng) const {
        return kWidth / 2 + (lng - lon0_) * kMetresPerDegree * cos0_ / metresPerPixel_;
    }
    double y(double lat) const {
        return kHeight / 2 - (lat - lat0_) * kMetresPerDegree / metresPerPixel_;
    }
    double pixels(double metres) const { return metres / metresPerPixel_; }
    double metresPerPixel() const { return metresPerPixel_; }

private:
    static constexpr double kPi = 3.14159265358979323846;
    static constexpr double kMetresPerDegree = 6371008.8 * kPi / 180.0;
    double lat0_ = 0, lon0_ = 0, cos0_ = 1, metresPerPixel_ = 1;
};

/// The longest 1, 2 or 5 times a power of ten that fits `metres`.
double roundLength(double metres) {
    double power = std::pow(10.0, std::floor(std::log10(metres)));
    for (double step : {5.0, 2.0, 1.0}) {
        if (step * power <= metres) {
            return step * power;
        }
    }
    return power;
}

std::string lengthText(double metres) {
    if (metres >= 1000) {
        double km = metres / 1000;
        return (km == std::floor(km) ? std::to_string(static_cast<long long>(km)) : num(km)) +
               " km";
    }
    return std::to_string(static_cast<long long>(metres)) + " m";
}

/// Each origin tag keeps its colour on every map; an unknown tag gets a grey.
std::string originColour(const std::string& origin) {
    static const std::map<std::string, std::string> colours = {
        {"CACHED_LOCATION", "#7f7f7f"},
        {"ENTER_REGION", "#1f77b4"},
        {"EXIT_REGION", "#9467bd"},
        {"START_VISIT", "#17becf"},
        {"END_VISIT", "#8c564b"},
        {"LISTENER", "#d62728"},
        {"LISTENER_BAD_ACCURACY", "#e377c2"},
        {"SLC", "#bcbd22"},
        {"TIMER_OBSOLETE", "#ff9896"},
    };
    auto it = colours.find(origin);
    return it == colours.end() ? std::string("#444444") : it->second;
}

/// Places labels where no earlier one stands.
class LabelPlacer {
public:
    /// The top-left corner for a label of `text` near (x, y): beside it, else further down.
    std::pair<double, double> place(double x, double y, const std::string& text) {
        const double w = 7.0 * static_cast<double>(text.size());
        const double h = 14.0;
        double top = y - 18;
        for (int tries = 0; tries < 40; ++tries, top += h) {
            bool free = true;
            for (const auto& r : taken_) {
                if (x < r[0] + r[2] && r[0] < x + w && top < r[1] + r[3] && r[1] < top + h) {
                    free = false;
                    break;
                }
            }
            if (free) {
                break;
            }
        }
        taken_.push_back({x, top, w, h});
        return {x, top + 11};
    }

private:
    std::vector<std::array<double, 4>> taken_;
};

std::string circle(double x, double y, double r, const std::string& style) {
    return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" + num(r) + "\" " + style +
           "/>\n";
}

}  // namespace

std::string mapSvg(const MapInput& input) {
    Projection proj(input.track);
    const double W = Projection::kWidth;
    const double H = Projection::kHeight;
    const double total = W + Projection::kLegendWidth;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(total) + "\" height=\"" +
           num(H) + "\" viewBox=\"0 0 " + num(total) + " " + num(H) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fbfbf8\"/>\n";
    svg += "<rect x=\"" + num(W) + "\" y=\"0\" width=\"" + num(Projection::kLegendWidth) +
           "\" height=\"" + num(H) + "\" fill=\"#ffffff\" stroke=\"#ddd\"/>\n";
    LabelPlacer labels;
    std::string labelText;
    auto label = [&](double x, double y, const std::string& text, const char* colour) {
        auto [lx, ly] = labels.place(x, y, text);
        labelText += "<text x=\"" + num(lx) + "\" y=\"" + num(ly) + "\" fill=\"" + colour + "\">" +
                     escapeXml(text) + "</text>\n";
    };

    // Where the device stayed (from the true track) and the stays the framework released.
    const auto stays = trueStays(input.track);
    const std::string stayStyle = "fill=\"#9ecae1\" fill-opacity=\"0.45\" stroke=\"#6baed6\"";
    const std::string releasedStyle =
        "fill=\"none\" stroke=\"#e6550d\" stroke-width=\"2\" stroke-dasharray=\"5,3\"";
    svg += "<g id=\"stays\">\n";
    for (const auto& stay : stays) {
        double x = proj.x(stay.center.longitude);
        double y = proj.y(stay.center.latitude);
        svg += circle(x, y, std::max(proj.pixels(kStayRadius), 6.0), stayStyle);
    }
    svg += "</g>\n<g id=\"released-stays\">\n";
    for (const auto& stay : input.released) {
        svg += circle(proj.x(stay.place.longitude), proj.y(stay.place.latitude),
                      std::max(proj.pixels(kStayMatchMetres), 8.0), releasedStyle);
    }
    svg += "</g>\n";

    // The true track, broken at its gaps, which are drawn dashed.
    const auto gaps = input.track.gaps();
    svg +=
        "<g id=\"track\">\n<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"2\" "
        "stroke-linejoin=\"round\" points=\"";
    std::size_t gap = 0;
    for (const auto& p : input.track.points()) {
        if (gap < gaps.size() && p.time == gaps[gap].to) {
            svg +=
                "\"/>\n<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"2\" "
                "stroke-linejoin=\"round\" points=\"";
            ++gap;
        }
        svg += num(proj.x(p.coordinate.longitude)) + "," + num(proj.y(p.coordinate.latitude)) + " ";
    }
    svg += "\"/>\n</g>\n<g id=\"gaps\">\n";
    for (const auto& g : gaps) {
        svg += "<line x1=\"" + num(proj.x(g.fromCoordinate.longitude)) + "\" y1=\"" +
               num(proj.y(g.fromCoordinate.latitude)) + "\" x2=\"" +
               num(proj.x(g.toCoordinate.longitude)) + "\" y2=\"" +
               num(proj.y(g.toCoordinate.latitude)) +
               "\" stroke=\"#999\" stroke-width=\"1.5\" stroke-dasharray=\"2,4\"/>\n";
    }
    svg += "</g>\n";

    // Hour marks along the track.
    svg += "<g id=\"hours\">\n";
    const double start = platform::toEpochSeconds(input.track.startTime());
    const double end = platform::toEpochSeconds(input.track.endTime());
    const double step = end - start > 36 * 3600.0 ? 6 * 3600.0 : 3600.0;
    for (double h = std::ceil(start / step) * step; h <= end; h += step) {
        auto at = input.track.stateAt(platform::fromEpochSeconds(h)).coordinate;
        double x = proj.x(at.longitude);
        double y = proj.y(at.latitude);
        svg += circle(x, y, 3, "fill=\"#fff\" stroke=\"#000\" stroke-width=\"1.5\"");
        std::string wire = wireTime(platform::fromEpochSeconds(h));
        label(x + 5, y, step > 3600.0 ? wire.substr(5, 8) + "h" : wire.substr(11, 2) + "h", "#000");
    }
    svg += "</g>\n";

    // What the backend holds (rings, so the tracked fixes show through), the tracked fixes by
    // origin, and the positions delivered to the host.
    svg += "<g id=\"sent\">\n";
    for (const auto& item : input.sent) {
        if (hasCoordinates(item)) {
            svg += circle(proj.x(item["lng"]), proj.y(item["lat"]), 4.5,
                          "fill=\"none\" stroke=\"#2ca02c\" stroke-width=\"1.5\"");
        }
    }
    svg += "</g>\n<g id=\"forwarded\">\n";
    for (const auto& item : input.forwarded) {
        if (hasCoordinates(item)) {
            svg += "<rect x=\"" + num(proj.x(item["lng"]) - 3) + "\" y=\"" +
                   num(proj.y(item["lat"]) - 3) +
                   "\" width=\"6\" height=\"6\" fill=\"none\" stroke=\"#9467bd\" "
                   "stroke-width=\"1.2\"/>\n";
        }
    }
    svg += "</g>\n<g id=\"tracked\">\n";
    std::map<std::string, std::size_t> perOrigin;
    for (const auto& item : input.tracked) {
        if (!hasCoordinates(item)) {
            continue;
        }
        std::string origin = item.value("origin", std::string("unknown"));
        perOrigin[origin]++;
        svg += circle(proj.x(item["lng"]), proj.y(item["lat"]), 2.5,
                      "fill=\"" + originColour(origin) + "\"");
    }
    svg += "</g>\n<g id=\"delivered\">\n";
    for (const auto& item : input.delivered) {
        if (hasCoordinates(item)) {
            svg += circle(proj.x(item["lng"]), proj.y(item["lat"]), 6,
                          "fill=\"none\" stroke=\"#ff7f0e\" stroke-width=\"2\"");
        }
    }
    svg += "</g>\n";

    const MapScale scale{[&proj](double lng) { return proj.x(lng); },
                         [&proj](double lat) { return proj.y(lat); },
                         [&proj](double metres) { return proj.pixels(metres); }, num, escapeXml};
    svg += geofenceSvg(input.geofences, scale);

    // Start and end of the track.
    const auto& first = input.track.points().front().coordinate;
    const auto& last = input.track.points().back().coordinate;
    const std::pair<platform::Coordinate2D, const char*> ends[] = {{first, "start"}, {last, "end"}};
    for (const auto& [c, text] : ends) {
        double x = proj.x(c.longitude);
        double y = proj.y(c.latitude);
        svg += "<rect x=\"" + num(x - 5) + "\" y=\"" + num(y - 5) +
               "\" width=\"10\" height=\"10\" fill=\"#222\"/>\n";
        label(x + 8, y + 10, text, "#000");
    }
    // Stay lengths, placed so that they do not cover each other.
    for (const auto& stay : stays) {
        label(
            proj.x(stay.center.longitude) + 8, proj.y(stay.center.latitude),
            std::to_string(static_cast<long long>(std::round(minutesBetween(stay.from, stay.to)))) +
                " min",
            "#31708f");
    }
    svg += "<g id=\"labels\">\n" + labelText + "</g>\n";

    // Title, legend (the entries in use) and scale bar on top of everything.
    svg += "<text x=\"" + num(Projection::kMargin) +
           "\" y=\"28\" font-size=\"16\" font-weight=\"bold\">" + escapeXml(input.title) +
           "</text>\n";
    std::vector<std::pair<std::string, std::string>> legend = {
        {"<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#555\" stroke-width=\"2\"/>",
         "true track (" + std::to_string(input.track.points().size()) + " points)"},
        {"<circle cx=\"9\" cy=\"0\" r=\"3\" fill=\"#fff\" stroke=\"#000\" stroke-width=\"1.5\"/>",
         "the device there at the full hour (UTC)"},
    };
    if (!gaps.empty()) {
        legend.push_back(
            {"<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#999\" "
             "stroke-width=\"1.5\" stroke-dasharray=\"2,4\"/>",
             "gap: the device rests, then is here (" + std::to_string(gaps.size()) + ")"});
    }
    if (!stays.empty()) {
        legend.push_back({"<circle cx=\"9\" cy=\"0\" r=\"6\" " + stayStyle + "/>",
                          "stay of 10 min or more (" + std::to_string(stays.size()) + "; " +
                              lengthText(kStayRadius) + " radius)"});
    }
    if (!input.released.empty()) {
        legend.push_back({"<circle cx=\"9\" cy=\"0\" r=\"6\" " + releasedStyle + "/>",
                          "stay the framework released (" + std::to_string(input.released.size()) +
                              "; " + lengthText(kStayMatchMetres) + " radius)"});
    }
    if (!input.delivered.empty()) {
        legend.push_back(
            {"<circle cx=\"9\" cy=\"0\" r=\"6\" fill=\"none\" stroke=\"#ff7f0e\" "
             "stroke-width=\"2\"/>",
             "delivered to the host (" + std::to_string(input.delivered.size()) + ")"});
    }
    if (!input.sent.empty()) {
        legend.push_back(
            {"<circle cx=\"9\" cy=\"0\" r=\"4.5\" fill=\"none\" stroke=\"#2ca02c\" "
             "stroke-width=\"1.5\"/>",
             "at the backend (" + std::to_string(input.sent.size()) + ")"});
    }
    if (!input.forwarded.empty()) {
        legend.push_back(
            {"<rect x=\"6\" y=\"-3\" width=\"6\" height=\"6\" fill=\"none\" "
             "stroke=\"#9467bd\" stroke-width=\"1.2\"/>",
             "at the host endpoint (" + std::to_string(input.forwarded.size()) + ")"});
    }
    for (const auto& [origin, n] : perOrigin) {
        legend.push_back(
            {"<circle cx=\"9\" cy=\"0\" r=\"3\" fill=\"" + originColour(origin) + "\"/>",
             "tracked fix, " + escapeXml(origin) + " (" + std::to_string(n) + ")"});
    }
    if (perOrigin.empty()) {
        legend.push_back({"", "no tracked fix"});
    }
    for (auto& row : geofenceLegend(input.geofences, scale)) {
        legend.push_back(std::move(row));
    }
    svg += "<g id=\"legend\" transform=\"translate(" + num(W + 16) + ",60)\">\n";
    for (std::size_t i = 0; i < legend.size(); ++i) {
        svg += "<g transform=\"translate(0," + num(18.0 * static_cast<double>(i)) + ")\">" +
               legend[i].first + "<text x=\"26\" y=\"4\">" + legend[i].second + "</text></g>\n";
    }
    svg += "</g>\n";
    double bar = roundLength(proj.metresPerPixel() * W / 5);
    double barPixels = proj.pixels(bar);
    double bx = Projection::kMargin;
    double by = H - 24;
    svg += "<g id=\"scale\">\n<rect x=\"" + num(bx - 6) + "\" y=\"" + num(by - 22) + "\" width=\"" +
           num(barPixels + 12) + "\" height=\"32\" fill=\"#fff\" fill-opacity=\"0.8\"/>\n";
    svg += "<path d=\"M" + num(bx) + "," + num(by - 6) + " V" + num(by) + " H" +
           num(bx + barPixels) + " V" + num(by - 6) +
           "\" fill=\"none\" stroke=\"#000\" stroke-width=\"2\"/>\n";
    svg += "<text x=\"" + num(bx) + "\" y=\"" + num(by - 10) + "\">" + lengthText(bar) +
           "</text>\n</g>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace quorvel::replay
