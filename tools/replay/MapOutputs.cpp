#include "MapOutputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "Launch.h"
#include "ReplayGeofences.h"
#include "platform/runtime/DecimalFormat.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

/// Degrees as positions.geojson writes them: with 7 decimals (about a centimetre), trailing zeros
/// included; a value that rounds to zero from below is written "0.0000000".
std::string degreesText(double v) {
    std::string text;
    platform::decimal::appendFixed(text, v, 7);
    if (text == "-0.0000000") {
        text.erase(0, 1);
    }
    return text;
}

/// The degrees written for `v`, as a number.
double degrees7(double v) {
    return std::strtod(degreesText(v).c_str(), nullptr);
}

/// A GeoJSON position: [longitude, latitude].
std::string positionText(double lng, double lat) {
    return "[" + degreesText(lng) + "," + degreesText(lat) + "]";
}

/// A point feature's text, as its dump would write it (the keys in order) but for the coordinates,
/// written with 7 decimals.
std::string pointFeatureText(double lat, double lng, const json& properties) {
    return "{\"geometry\":{\"coordinates\":" + positionText(lng, lat) +
           ",\"type\":\"Point\"},\"properties\":" +
           properties.dump(-1, ' ', false, json::error_handler_t::replace) +
           ",\"type\":\"Feature\"}";
}

bool hasCoordinates(const json& item) {
    return item.is_object() && item.contains("lat") && item["lat"].is_number() &&
           item.contains("lng") && item["lng"].is_number();
}

double minutesBetween(platform::TimePoint from, platform::TimePoint to) {
    return (platform::toEpochSeconds(to) - platform::toEpochSeconds(from)) / 60.0;
}

/// A position's identity across the stages: its time and its coordinates in units of 1e-7 degrees.
std::tuple<std::string, long long, long long> keyOf(const json& item, const char* timeKey) {
    const json& time = item.contains(timeKey) ? item[timeKey] : json();
    return {time.is_string() ? time.get<std::string>() : std::string("?"),
            std::llround(item["lat"].get<double>() * 1e7),
            std::llround(item["lng"].get<double>() * 1e7)};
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

namespace {

/// Text is handed to the writer in pieces of about this size.
constexpr std::size_t kWriteChunk = 1 << 16;

}  // namespace

void writePositionsGeoJson(const MapInput& input,
                           const std::function<void(const std::string&)>& write) {
    // Written feature by feature (as the whole document's dump would write them), so that
    // neither the document nor its text is ever held whole.
    write("{\"features\":[");
    bool first = true;
    auto feature = [&write, &first](const std::string& text) {
        write((first ? "" : ",") + text);
        first = false;
    };
    // The true track, one line per stretch between gaps, written point by point (the text the
    // feature's dump would give: its keys in order, "geometry", "properties", "type").
    const auto& points = input.track.points();
    const auto gaps = input.track.gaps();
    // A line that crosses the 180th meridian is cut there, each part on its own side of it. A line
    // holds two positions or more: a stretch of one (a point between two gaps, or a point on the
    // meridian where the line is cut) is left out, so a line's first position waits for its second.
    std::string text = "{\"geometry\":{\"coordinates\":[";
    bool anyLine = false;
    std::size_t inLine = 0;  // positions of the current line
    std::string firstOfLine;
    std::size_t gap = 0;
    const platform::TrackPoint* previous = nullptr;  // the line's last point
    auto add = [&text, &anyLine, &inLine, &firstOfLine](double lng, double lat) {
        std::string position = positionText(lng, lat);
        if (inLine == 0) {
            firstOfLine = std::move(position);
        } else {
            if (inLine == 1) {
                text += (anyLine ? ",[" : "[") + firstOfLine;
                anyLine = true;
            }
            text += "," + position;
        }
        ++inLine;
    };
    auto endLine = [&text, &inLine]() {
        if (inLine >= 2) {
            text += "]";
        }
        inLine = 0;
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (gap < gaps.size() && i == gaps[gap].toIndex) {
            endLine();
            previous = nullptr;
            ++gap;
        }
        if (previous != nullptr) {
            const auto& a = previous->coordinate;
            const auto& b = p.coordinate;
            const double step = b.longitude - a.longitude;
            if (step > 180 || step < -180) {
                // Eastwards over the meridian (from +180 to -180) or westwards; the latitude
                // where the line meets it.
                const double edge = step < 0 ? 180 : -180;
                const double east = step < 0 ? step + 360 : step - 360;
                const double lat = east == 0 ? a.latitude
                                             : a.latitude + (b.latitude - a.latitude) *
                                                                (edge - a.longitude) / east;
                if (degrees7(a.longitude) != edge || degrees7(a.latitude) != degrees7(lat)) {
                    add(edge, lat);
                }
                endLine();
                if (degrees7(b.longitude) != -edge || degrees7(b.latitude) != degrees7(lat)) {
                    add(-edge, lat);
                }
            }
        }
        add(p.coordinate.longitude, p.coordinate.latitude);
        previous = &p;
        if (text.size() >= kWriteChunk) {
            write(text);
            text.clear();
        }
    }
    endLine();
    const json trackProperties = {{"kind", "true track"},
                                  {"points", points.size()},
                                  {"gaps", gaps.size()},
                                  {"from", wireTime(input.track.startTime())},
                                  {"to", wireTime(input.track.endTime())}};
    write(text + "],\"type\":\"MultiLineString\"},\"properties\":" +
          trackProperties.dump(-1, ' ', false, json::error_handler_t::replace) +
          ",\"type\":\"Feature\"}");
    first = false;
    for (const auto& stay : input.stays) {
        feature(pointFeatureText(stay.center.latitude, stay.center.longitude,
                                 {{"kind", "stay"},
                                  {"from", wireTime(stay.from)},
                                  {"to", wireTime(stay.to)},
                                  {"minutes", std::round(minutesBetween(stay.from, stay.to))}}));
    }
    for (const auto& stay : input.released) {
        feature(pointFeatureText(stay.place.latitude, stay.place.longitude,
                                 {{"kind", "released stay"},
                                  {"start", wireTime(stay.start)},
                                  {"end", wireTime(stay.end)},
                                  {"minutes", std::round(minutesBetween(stay.start, stay.end))}}));
    }

    // One feature per position, with the stages it reached: a few fields each, gathered by the
    // position's time and place.
    struct Stages {
        json lat, lng, time;
        bool tracked = false;
        int delivered = 0;
        bool atBackend = false;
        // The values the stages carry ("origin", "accuracy", ...): a JSON object's text.
        std::string known = "{}";
        void add(const std::function<void(json&)>& change) {
            json values = json::parse(known);
            change(values);
            known = values.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    };
    std::map<std::tuple<std::string, long long, long long>, std::size_t> index;
    std::vector<Stages> positions;
    auto stages = [&](const json& item, const char* timeKey) -> Stages& {
        auto [it, added] = index.emplace(keyOf(item, timeKey), positions.size());
        if (added) {
            positions.push_back(
                {item["lat"], item["lng"], item.contains(timeKey) ? item[timeKey] : json(nullptr)});
        }
        return positions[it->second];
    };
    for (const auto& item : input.tracked) {
        if (hasCoordinates(item)) {
            Stages& p = stages(item, "time");
            p.tracked = true;
            p.add([&item](json& known) { copyKnown(item, known, {"origin", "accuracy"}); });
        }
    }
    for (const auto& item : input.delivered) {
        if (hasCoordinates(item)) {
            Stages& p = stages(item, "time");
            ++p.delivered;
            p.add([&item](json& known) {
                copyKnown(item, known, {"accuracy", "motion", "heardAt", "launch"});
                if (item.contains("confirmedAt")) {
                    known["confirmedAt"] = item["confirmedAt"];  // the latest release's
                }
            });
        }
    }
    for (const auto& item : input.sent) {
        if (hasCoordinates(item)) {
            Stages& p = stages(item, "timestamp");
            p.atBackend = true;
            p.add([&item](json& known) {
                copyKnown(item, known, {"accuracy", "altitude", "speed", "course", "confirmedAt"});
                if (!known.contains("motion")) {
                    copyKnown(item, known, {"motionActivity"});
                }
            });
        }
    }
    index.clear();
    for (const auto& p : positions) {
        json properties = json::parse(p.known);
        properties["kind"] = "position";
        properties["time"] = p.time;
        properties["tracked"] = p.tracked;
        properties["delivered"] = p.delivered;
        properties["atBackend"] = p.atBackend;
        feature(pointFeatureText(p.lat.get<double>(), p.lng.get<double>(), properties));
    }
    for (const auto& f : geofenceFeatures(input.geofences)) {
        const json& at = f["geometry"]["coordinates"];
        if (at.is_array() && at.size() == 2 && at[0].is_number() && at[1].is_number()) {
            feature(pointFeatureText(at[1].get<double>(), at[0].get<double>(), f["properties"]));
        } else {
            feature(f.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    write("],\"type\":\"FeatureCollection\"}");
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
        // Longitudes unwrapped along the track: each step goes the shorter way round, so that a
        // track across the 180th meridian spans the crossing, not the rest of the world. A track
        // that does not cross keeps its longitudes as they are.
        double minLat = 90, maxLat = -90, minLon = 180, maxLon = -180;
        double turns = 0;  // whole turns (of 360 degrees) added to the longitudes
        const platform::TrackPoint* previous = nullptr;
        for (const auto& p : track.points()) {
            if (previous != nullptr) {
                const double step = p.coordinate.longitude - previous->coordinate.longitude;
                turns += step > 180 ? -1 : step < -180 ? 1 : 0;
            }
            previous = &p;
            const double lon = p.coordinate.longitude + 360 * turns;
            minLat = std::min(minLat, p.coordinate.latitude);
            maxLat = std::max(maxLat, p.coordinate.latitude);
            minLon = std::min(minLon, lon);
            maxLon = std::max(maxLon, lon);
        }
        lat0_ = (minLat + maxLat) / 2;
        lon0_ = (minLon + maxLon) / 2;
        cos0_ = std::cos(lat0_ * kPi / 180.0);
        // A track around the world (more than a turn) is drawn one turn wide.
        double width = std::max(std::min(maxLon - minLon, 360.0) * kMetresPerDegree * cos0_, 200.0);
        double height = std::max((maxLat - minLat) * kMetresPerDegree, 200.0);
        // A tenth of room around the track, for fixes that stray from it.
        metresPerPixel_ =
            std::max(width / (kWidth - 2 * kMargin), height / (kHeight - 2 * kMargin)) * 1.1;
    }
    /// A longitude's x, the shorter way round from the map's middle.
    double x(double lng) const {
        double east = lng - lon0_;
        if (east > 180) {
            east -= 360 * std::ceil((east - 180) / 360);
        } else if (east < -180) {
            east += 360 * std::ceil((-180 - east) / 360);
        }
        return kWidth / 2 + east * kMetresPerDegree * cos0_ / metresPerPixel_;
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

// Advance widths of the printable ASCII characters in the map's sans-serif font (DejaVu Sans,
// regular and bold, in 1/2048 of the font size), one of the widest: a text is never wider than
// measured here in the fonts a renderer picks for "sans-serif".
constexpr std::array<unsigned short, 95> kRegularAdvance = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716};
constexpr std::array<unsigned short, 95> kBoldAdvance = {
    713,  934,  1067, 1716, 1425, 2052, 1786, 627,  936,  936,  1071, 1716, 778,  850,  778,  748,
    1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 819,  819,  1716, 1716, 1716, 1188,
    2048, 1585, 1561, 1503, 1700, 1399, 1399, 1681, 1714, 762,  762,  1587, 1305, 2038, 1714, 1741,
    1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483, 1485, 936,  748,  936,  1716, 1024,
    1024, 1382, 1466, 1214, 1466, 1389, 891,  1466, 1458, 702,  702,  1362, 702,  2134, 1458, 1407,
    1466, 1466, 1010, 1219, 979,  1458, 1335, 1892, 1321, 1335, 1192, 1458, 748,  1458, 1716};
// Above and below the baseline, as shares of the font size.
constexpr double kAscent = 1901.0 / 2048.0;
constexpr double kDescent = 483.0 / 2048.0;
constexpr double kFontSize = 12;
// A label's outline in the map's background colour, so that it reads over what lies below it.
constexpr const char* kHalo =
    "stroke=\"#fbfbf8\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\"";

/// The width of `text` (UTF-8) at `size` pixels; a character outside ASCII counts as a wide one.
double textWidth(const std::string& text, double size = kFontSize, bool bold = false) {
    const auto& advance = bold ? kBoldAdvance : kRegularAdvance;
    double units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c < 127) {
            units += advance[c - 32];
        } else if ((c & 0xC0) != 0x80) {  // the first byte of a character beyond ASCII
            units += 2048;
        }
    }
    return units * size / 2048.0;
}

/// A box on the drawing: left, top, width, height.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    bool overlaps(const Box& o, double gap) const {
        return x < o.x + o.w + gap && o.x < x + w + gap && y < o.y + o.h + gap && o.y < y + h + gap;
    }
};

/// The box a text of the map's font takes with its baseline starting at (x, y).
Box textBox(double x, double y, const std::string& text, double size = kFontSize,
            bool bold = false) {
    return {x, y - kAscent * size, textWidth(text, size, bold), (kAscent + kDescent) * size};
}

/// Places labels beside the points they name, where no other text stands and inside the map's
/// part of the picture; a label that finds no such place is left out (and counted).
class LabelPlacer {
public:
    /// The furthest a label's box stands from the point it names, in pixels.
    static constexpr double kMostApart = 15;

    explicit LabelPlacer(Box area) : area_(area) {}

    /// Keeps other texts (title, scale) free of labels.
    void reserve(const Box& box) { taken_.push_back(box); }

    /// The baseline start of a label of `text` beside (x, y), at most kMostApart from it: to the
    /// right, left, above or below, then slid along those sides, further out when all those are
    /// taken; nothing when it finds no room.
    std::optional<std::pair<double, double>> place(double x, double y, const std::string& text) {
        const double w = textWidth(text);
        const double ascent = kAscent * kFontSize;
        const double descent = kDescent * kFontSize;
        for (double d : {5.0, 10.0, kMostApart}) {
            const std::pair<double, double> candidates[] = {
                {x + d, y + ascent / 2 - 1},           // right
                {x - d - w, y + ascent / 2 - 1},       // left
                {x - w / 2, y - d - descent},          // above
                {x - w / 2, y + d + ascent},           // below
                {x + d * 0.7, y - d * 0.7 - descent},  // above right
                {x + d * 0.7, y + d * 0.7 + ascent},   // below right
                {x - d * 0.7 - w, y - d * 0.7 - descent},
                {x - d * 0.7 - w, y + d * 0.7 + ascent},
                // Slid along a side as far as it still stands beside the point: to the right or
                // left with its bottom or top at the point's height, above or below with its
                // start or end at the point.
                {x + d, y + 1 - descent},
                {x + d, y - 1 + ascent},
                {x - d - w, y + 1 - descent},
                {x - d - w, y - 1 + ascent},
                {x - 1, y - d - descent},
                {x + 1 - w, y - d - descent},
                {x - 1, y + d + ascent},
                {x + 1 - w, y + d + ascent},
            };
            for (const auto& [lx, ly] : candidates) {
                const Box box = textBox(lx, ly, text);
                if (box.x < area_.x || box.y < area_.y || box.x + box.w > area_.x + area_.w ||
                    box.y + box.h > area_.y + area_.h) {
                    continue;
                }
                if (std::none_of(taken_.begin(), taken_.end(),
                                 [&box](const Box& t) { return t.overlaps(box, 4.0); })) {
                    taken_.push_back(box);
                    return std::make_pair(lx, ly);
                }
            }
        }
        ++leftOut_;
        return std::nullopt;
    }

    std::size_t leftOut() const { return leftOut_; }

private:
    Box area_;
    std::vector<Box> taken_;
    std::size_t leftOut_ = 0;
};

/// A long text in pieces of bounded size: it grows without ever copying what it holds.
class TextPieces {
public:
    TextPieces& operator+=(const std::string& text) {
        if (pieces_.empty() || pieces_.back().size() + text.size() > kPiece) {
            pieces_.emplace_back();
            pieces_.back().reserve(std::max(kPiece, text.size()));
        }
        pieces_.back() += text;
        return *this;
    }
    void writeTo(const std::function<void(const std::string&)>& write) const {
        for (const auto& piece : pieces_) {
            write(piece);
        }
    }

private:
    static constexpr std::size_t kPiece = 1 << 16;
    std::vector<std::string> pieces_;
};

std::string circle(double x, double y, double r, const std::string& style) {
    return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" + num(r) + "\" " + style +
           "/>\n";
}

}  // namespace

void writeMapSvg(const MapInput& input, const std::function<void(const std::string&)>& write) {
    Projection proj(input.track);
    const double W = Projection::kWidth;
    const double H = Projection::kHeight;
    TextPieces svg;

    // Labels are asked for while the layers are drawn and placed at the end, the most important
    // first: the track's ends, the geofences' names, the stays' lengths, the hours.
    struct LabelRequest {
        int rank;
        double x, y;
        std::string text;
        std::string colour;
    };
    std::vector<LabelRequest> requests;
    auto label = [&requests](int rank, double x, double y, const std::string& text,
                             const std::string& colour) {
        requests.push_back({rank, x, y, text, colour});
    };

    // Where the device stayed (from the true track) and the stays the framework released (a
    // circle of the accuracy its position reported).
    const auto& stays = input.stays;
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
                      std::max(proj.pixels(stay.accuracy.value_or(0.0)), 8.0), releasedStyle);
    }
    svg += "</g>\n";

    // The true track, broken at its gaps, which are drawn dashed.
    const auto gaps = input.track.gaps();
    svg +=
        "<g id=\"track\">\n<polyline fill=\"none\" stroke=\"#555\" stroke-width=\"2\" "
        "stroke-linejoin=\"round\" points=\"";
    std::size_t gap = 0;
    const auto& points = input.track.points();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (gap < gaps.size() && i == gaps[gap].toIndex) {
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
        label(3, x, y, step > 3600.0 ? wire.substr(5, 8) + "h" : wire.substr(11, 2) + "h", "#000");
    }
    svg += "</g>\n";

    // What the backend holds (rings, so the tracked fixes show through), the tracked fixes by
    // origin, and the positions delivered to the host.
    // A circle of radius `r` at each item of `list` that has coordinates.
    auto circles = [&svg, &proj](const JsonLines& list, double r, const std::string& style) {
        for (const auto& item : list) {
            if (hasCoordinates(item)) {
                svg += circle(proj.x(item["lng"]), proj.y(item["lat"]), r, style);
            }
        }
    };
    svg += "<g id=\"sent\">\n";
    circles(input.sent, 4.5, "fill=\"none\" stroke=\"#2ca02c\" stroke-width=\"1.5\"");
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
    circles(input.delivered, 6, "fill=\"none\" stroke=\"#ff7f0e\" stroke-width=\"2\"");
    svg += "</g>\n";

    const MapScale scale{[&proj](double lng) { return proj.x(lng); },
                         [&proj](double lat) { return proj.y(lat); },
                         [&proj](double metres) { return proj.pixels(metres); },
                         num,
                         escapeXml,
                         [&label](double x, double y, const std::string& text,
                                  const std::string& colour) { label(1, x, y, text, colour); }};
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
        label(0, x + 3, y, text, "#000");
    }
    // Stay lengths.
    for (const auto& stay : stays) {
        label(
            2, proj.x(stay.center.longitude) + 4, proj.y(stay.center.latitude),
            std::to_string(static_cast<long long>(std::round(minutesBetween(stay.from, stay.to)))) +
                " min",
            "#31708f");
    }

    // The scale bar, bottom left.
    const double bar = roundLength(proj.metresPerPixel() * W / 5);
    const double barPixels = proj.pixels(bar);
    const double bx = Projection::kMargin;
    const double by = H - 24;
    std::string scaleBar = "<g id=\"scale\">\n<rect x=\"" + num(bx - 6) + "\" y=\"" + num(by - 24) +
                           "\" width=\"" + num(barPixels + 12) +
                           "\" height=\"34\" fill=\"#fff\" fill-opacity=\"0.8\"/>\n";
    scaleBar += "<path d=\"M" + num(bx) + "," + num(by - 6) + " V" + num(by) + " H" +
                num(bx + barPixels) + " V" + num(by - 6) +
                "\" fill=\"none\" stroke=\"#000\" stroke-width=\"2\"/>\n";
    scaleBar += "<text x=\"" + num(bx) + "\" y=\"" + num(by - 10) + "\">" + lengthText(bar) +
                "</text>\n</g>\n";

    // Labels: inside the map's part, clear of the title, the scale bar and each other.
    const double titleSize = 16;
    const Box title = textBox(Projection::kMargin, 28, input.title, titleSize, true);
    LabelPlacer placer(Box{2, 2, W - 4, H - 4});
    placer.reserve(title);
    placer.reserve(Box{bx - 6, by - 24, std::max(barPixels + 12, textWidth(lengthText(bar))), 34});
    std::stable_sort(requests.begin(), requests.end(),
                     [](const LabelRequest& a, const LabelRequest& b) { return a.rank < b.rank; });
    std::string labelText;
    for (const auto& r : requests) {
        if (auto at = placer.place(r.x, r.y, r.text)) {
            labelText += "<text class=\"label\" x=\"" + num(at->first) + "\" y=\"" +
                         num(at->second) + "\" fill=\"" + r.colour + "\" " + kHalo + ">" +
                         escapeXml(r.text) + "</text>\n";
        }
    }
    svg += "<g id=\"labels\">\n" + labelText + "</g>\n";

    // The legend (the entries in use), in a panel to the right of the map as wide as its texts.
    std::vector<std::pair<std::string, std::string>> legend = {
        {"<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"#555\" stroke-width=\"2\"/>",
         "true track (" + std::to_string(input.track.points().size()) + " points)"},
        {"<circle cx=\"9\" cy=\"0\" r=\"3\" fill=\"#fff\" stroke=\"#000\" stroke-width=\"1.5\"/>",
         step > 3600.0 ? "the device there every 6 hours (UTC)"
                       : "the device there at the full hour (UTC)"},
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
                              "; its accuracy)"});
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
             "tracked fix, " + origin + " (" + std::to_string(n) + ")"});
    }
    if (perOrigin.empty()) {
        legend.push_back({"", "no tracked fix"});
    }
    for (auto& row : geofenceLegend(input.geofences, scale)) {
        legend.push_back(std::move(row));
    }
    if (placer.leftOut() > 0) {
        legend.push_back(
            {"", "labels left out for want of room: " + std::to_string(placer.leftOut())});
    }
    const double legendLeft = W + 16;
    const double legendTop = 60;
    const double rowHeight = 18;
    double widest = 0;
    for (const auto& row : legend) {
        widest = std::max(widest, textWidth(row.second));
    }
    const double panel = std::max(Projection::kLegendWidth, 16 + 26 + widest + 16);
    const double width = std::max(W + panel, title.x + title.w + 16);
    const double height =
        std::max(H, legendTop + rowHeight * static_cast<double>(legend.size()) + 16);
    std::string legendSvg = "<g id=\"legend\">\n";
    for (std::size_t i = 0; i < legend.size(); ++i) {
        const double y = legendTop + rowHeight * static_cast<double>(i);
        if (!legend[i].first.empty()) {
            legendSvg += "<g transform=\"translate(" + num(legendLeft) + "," + num(y) + ")\">" +
                         legend[i].first + "</g>";
        }
        legendSvg += "<text x=\"" + num(legendLeft + 26) + "\" y=\"" + num(y + 4) + "\">" +
                     escapeXml(legend[i].second) + "</text>\n";
    }
    legendSvg += "</g>\n";

    std::string picture;
    picture += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    picture += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
               num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
               "\" font-family=\"sans-serif\" font-size=\"" + num(kFontSize) + "\">\n";
    picture += "<rect width=\"100%\" height=\"100%\" fill=\"#fbfbf8\"/>\n";
    picture += "<rect x=\"" + num(W) + "\" y=\"0\" width=\"" + num(width - W) + "\" height=\"" +
               num(height) + "\" fill=\"#ffffff\" stroke=\"#ddd\"/>\n";
    write(picture);
    svg.writeTo(write);
    // Title, legend and scale bar on top of everything.
    write("<text x=\"" + num(title.x) + "\" y=\"28\" font-size=\"" + num(titleSize) +
          "\" font-weight=\"bold\">" + escapeXml(input.title) + "</text>\n");
    write(legendSvg + scaleBar + "</svg>\n");
}

}  // namespace quorvel::replay
