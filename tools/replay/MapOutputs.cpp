#include "MapOutputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "Launch.h"
#include "ReplayGeofences.h"

namespace quorvel::replay {

using nlohmann::json;

std::vector<Stay> staysOf(const platform::Track& track, double radius, double minimumSeconds) {
    const auto& points = track.points();
    std::vector<Stay> stays;
    std::size_t i = 0;
    while (i < points.size()) {
        std::size_t j = i;
        while (j + 1 < points.size() &&
               platform::geodesicDistance(points[i].coordinate, points[j + 1].coordinate) <=
                   radius) {
            ++j;
        }
        double seconds =
            platform::toEpochSeconds(points[j].time) - platform::toEpochSeconds(points[i].time);
        if (j > i && seconds >= minimumSeconds) {
            platform::Coordinate2D sum{0, 0};
            for (std::size_t k = i; k <= j; ++k) {
                sum.latitude += points[k].coordinate.latitude;
                sum.longitude += points[k].coordinate.longitude;
            }
            auto n = static_cast<double>(j - i + 1);
            stays.push_back(
                Stay{{sum.latitude / n, sum.longitude / n}, points[i].time, points[j].time});
            i = j + 1;
        } else {
            ++i;
        }
    }
    return stays;
}

namespace {

json pointFeature(double lat, double lng, json properties) {
    return {{"type", "Feature"},
            {"properties", std::move(properties)},
            {"geometry", {{"type", "Point"}, {"coordinates", {lng, lat}}}}};
}

/// The item's properties without its coordinates, under a kind.
json propertiesOf(const json& item, const char* kind) {
    json properties = {{"kind", kind}};
    for (const auto& [key, value] : item.items()) {
        if (key != "lat" && key != "lng") {
            properties[key] = value;
        }
    }
    return properties;
}

bool hasCoordinates(const json& item) {
    return item.is_object() && item.contains("lat") && item["lat"].is_number() &&
           item.contains("lng") && item["lng"].is_number();
}

double minutesOf(const Stay& s) {
    return (platform::toEpochSeconds(s.to) - platform::toEpochSeconds(s.from)) / 60.0;
}

}  // namespace

json positionsGeoJson(const MapInput& input) {
    json features = json::array();
    json line = json::array();
    for (const auto& p : input.track.points()) {
        line.push_back({p.coordinate.longitude, p.coordinate.latitude});
    }
    features.push_back({{"type", "Feature"},
                        {"properties",
                         {{"kind", "true track"},
                          {"points", input.track.points().size()},
                          {"from", wireTime(input.track.startTime())},
                          {"to", wireTime(input.track.endTime())}}},
                        {"geometry", {{"type", "LineString"}, {"coordinates", line}}}});
    for (const auto& stay : staysOf(input.track)) {
        features.push_back(pointFeature(stay.center.latitude, stay.center.longitude,
                                        {{"kind", "stay"},
                                         {"from", wireTime(stay.from)},
                                         {"to", wireTime(stay.to)},
                                         {"minutes", std::round(minutesOf(stay))}}));
    }
    const std::pair<const json*, const char*> groups[] = {{&input.tracked, "tracked fix"},
                                                          {&input.delivered, "delivered position"},
                                                          {&input.sent, "position at the backend"}};
    for (const auto& [items, kind] : groups) {
        for (const auto& item : *items) {
            if (hasCoordinates(item)) {
                features.push_back(
                    pointFeature(item["lat"], item["lng"], propertiesOf(item, kind)));
            }
        }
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

const char* const kOriginColours[] = {"#1f77b4", "#9467bd", "#17becf", "#8c564b",
                                      "#e377c2", "#bcbd22", "#7f7f7f", "#d62728"};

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

    // Where the device stayed (from the true track).
    svg += "<g id=\"stays\">\n";
    for (const auto& stay : staysOf(input.track)) {
        double x = proj.x(stay.center.longitude);
        double y = proj.y(stay.center.latitude);
        svg += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" +
               num(std::max(proj.pixels(100.0), 6.0)) +
               "\" fill=\"#9ecae1\" fill-opacity=\"0.45\" stroke=\"#6baed6\"/>\n";
        svg += "<text x=\"" + num(x + 8) + "\" y=\"" + num(y - 8) + "\" fill=\"#31708f\">" +
               std::to_string(static_cast<long long>(std::round(minutesOf(stay)))) +
               " min</text>\n";
    }
    svg += "</g>\n";

    // The true track.
    svg +=
        "<polyline id=\"track\" fill=\"none\" stroke=\"#555\" stroke-width=\"2\" "
        "stroke-linejoin=\"round\" points=\"";
    for (const auto& p : input.track.points()) {
        svg += num(proj.x(p.coordinate.longitude)) + "," + num(proj.y(p.coordinate.latitude)) + " ";
    }
    svg += "\"/>\n";

    // Tracked fixes, coloured by origin.
    std::map<std::string, std::string> colours;
    svg += "<g id=\"tracked\">\n";
    for (const auto& item : input.tracked) {
        if (!hasCoordinates(item)) {
            continue;
        }
        std::string origin = item.value("origin", std::string("unknown"));
        if (colours.count(origin) == 0) {
            colours[origin] = kOriginColours[colours.size() % std::size(kOriginColours)];
        }
        svg += "<circle cx=\"" + num(proj.x(item["lng"])) + "\" cy=\"" + num(proj.y(item["lat"])) +
               "\" r=\"2.5\" fill=\"" + colours[origin] + "\"/>\n";
    }
    svg += "</g>\n";
    svg += "<g id=\"sent\">\n";
    for (const auto& item : input.sent) {
        if (hasCoordinates(item)) {
            svg += "<circle cx=\"" + num(proj.x(item["lng"])) + "\" cy=\"" +
                   num(proj.y(item["lat"])) + "\" r=\"3.5\" fill=\"#2ca02c\"/>\n";
        }
    }
    svg += "</g>\n";
    svg += "<g id=\"delivered\">\n";
    for (const auto& item : input.delivered) {
        if (hasCoordinates(item)) {
            svg += "<circle cx=\"" + num(proj.x(item["lng"])) + "\" cy=\"" +
                   num(proj.y(item["lat"])) +
                   "\" r=\"6\" fill=\"none\" stroke=\"#ff7f0e\" stroke-width=\"2\"/>\n";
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
    for (const auto& [c, label] : ends) {
        double x = proj.x(c.longitude);
        double y = proj.y(c.latitude);
        svg += "<rect x=\"" + num(x - 5) + "\" y=\"" + num(y - 5) +
               "\" width=\"10\" height=\"10\" fill=\"#222\"/>\n<text x=\"" + num(x + 8) +
               "\" y=\"" + num(y + 4) + "\" font-weight=\"bold\">" + label + "</text>\n";
    }

    // Title, legend and scale bar on top of everything.
    svg += "<text x=\"" + num(Projection::kMargin) +
           "\" y=\"28\" font-size=\"16\" font-weight=\"bold\">" + escapeXml(input.title) +
           "</text>\n";
    std::vector<std::pair<std::string, std::string>> legend = {
        {"<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#555\" stroke-width=\"2\"/>",
         "true track (" + std::to_string(input.track.points().size()) + " points)"},
        {"<circle cx=\"9\" cy=\"0\" r=\"6\" fill=\"#9ecae1\" fill-opacity=\"0.45\" "
         "stroke=\"#6baed6\"/>",
         "stay of 5 min or more"},
        {"<circle cx=\"9\" cy=\"0\" r=\"6\" fill=\"none\" stroke=\"#ff7f0e\" "
         "stroke-width=\"2\"/>",
         "delivered to the host (" + std::to_string(input.delivered.size()) + ")"},
        {"<circle cx=\"9\" cy=\"0\" r=\"3.5\" fill=\"#2ca02c\"/>",
         "at the backend (" + std::to_string(input.sent.size()) + ")"},
    };
    std::map<std::string, std::size_t> perOrigin;
    for (const auto& item : input.tracked) {
        perOrigin[item.value("origin", std::string("unknown"))]++;
    }
    for (const auto& [origin, colour] : colours) {
        legend.push_back(
            {"<circle cx=\"9\" cy=\"0\" r=\"3\" fill=\"" + colour + "\"/>",
             "tracked fix, " + escapeXml(origin) + " (" + std::to_string(perOrigin[origin]) + ")"});
    }
    if (colours.empty()) {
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
