// A track across the 180th meridian on the replay's map and in its GeoJSON: the map spans the
// crossing (not the rest of the world) with a scale bar of the track's size, and the GeoJSON line
// is cut at the meridian into parts whose coordinates stay within -180..180. A track beside the
// meridian that does not cross it is written as it always was. A stretch of one point (between
// two gaps, or on the meridian where the line is cut) is no line: GeoJSON's lines hold two
// positions or more, as the check every replay run of the tests goes through makes sure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SvgText.h"
#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Named: the test files of this folder may be built as one translation unit.
namespace meridian {

std::string readFile(const fs::path& path) {
    return quorvel::test::readFile(path.string());
}

using quorvel::test::svgAttribute;

/// The text between "<g id=\"ID\">" and the next "</g>".
std::string group(const std::string& svg, const std::string& id) {
    const auto at = svg.find("<g id=\"" + id + "\">");
    return at == std::string::npos ? std::string() : svg.substr(at, svg.find("</g>", at) - at);
}

struct Point {
    double x = 0, y = 0;
};

/// The points of every polyline in `text`, one list per line.
std::vector<std::vector<Point>> polylines(const std::string& text) {
    std::vector<std::vector<Point>> lines;
    for (auto at = text.find("<polyline"); at != std::string::npos;
         at = text.find("<polyline", at + 1)) {
        std::istringstream points(
            svgAttribute(text.substr(at, text.find("/>", at) - at), "points"));
        std::vector<Point> line;
        Point p;
        char comma = 0;
        while (points >> p.x >> comma >> p.y) {
            line.push_back(p);
        }
        lines.push_back(line);
    }
    return lines;
}

/// The centres of every circle in `text`.
std::vector<Point> circles(const std::string& text) {
    std::vector<Point> all;
    for (auto at = text.find("<circle"); at != std::string::npos;
         at = text.find("<circle", at + 1)) {
        const std::string tag = text.substr(at, text.find("/>", at) - at);
        all.push_back({std::stod(svgAttribute(tag, "cx")), std::stod(svgAttribute(tag, "cy"))});
    }
    return all;
}

/// The scale bar's length in metres, from its text ("500 m", "5 km").
double scaleBarMetres(const std::string& svg) {
    const std::string scale = group(svg, "scale");
    const auto text = scale.find("<text");
    if (text == std::string::npos) {
        return -1;
    }
    const auto from = scale.find('>', text) + 1;
    const std::string label = scale.substr(from, scale.find('<', from) - from);
    const double value = std::stod(label);
    return label.find("km") != std::string::npos ? value * 1000 : value;
}

/// Every coordinate pair of a GeoJSON geometry, whatever its type.
void coordinatesOf(const json& coordinates, std::vector<std::pair<double, double>>& into) {
    if (coordinates.is_array() && coordinates.size() == 2 && coordinates[0].is_number()) {
        into.emplace_back(coordinates[0].get<double>(), coordinates[1].get<double>());
        return;
    }
    for (const auto& inner : coordinates) {
        coordinatesOf(inner, into);
    }
}

/// Degrees as written with 7 decimals.
double degrees7(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", v);
    return std::strtod(text, nullptr);
}

}  // namespace meridian

TEST(MapAcrossTheMeridianTest, TheMapAndTheGeoJsonGoTheShortWayAcrossIt) {
    struct Case {
        const char* name;
        double fromLongitude;
        double eastwards;  // degrees travelled east (negative: west)
        bool crosses;
    };
    // About 36 km along the parallel at 16.8 degrees south in an hour, a point every 10 s; the
    // meridian lies between two points, this share of the way along.
    const double length = 0.338;
    const double cut = 0.4537;
    const Case cases[] = {
        {"eastwards across", 180 - length * cut, length, true},
        {"westwards across", -180 + length * cut, -length, true},
        {"beside it, not across", 179.6, length, false},
    };
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-meridian");
    const double latitudeFrom = -16.80, latitudeTo = -16.83;
    const int points = 361;
    struct Drawn {
        double width = 0;
        double scaleBar = 0;
    };
    std::vector<Drawn> drawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The track: its longitudes within -180..180, as a recording holds them.
        std::vector<std::pair<double, double>> track;  // longitude, latitude
        const fs::path csv = fs::path(dir) / (std::string(c.name) + ".csv");
        {
            std::ofstream out(csv);
            out << "time,lat,lon,accuracy\n";
            for (int i = 0; i < points; ++i) {
                const double f = i / static_cast<double>(points - 1);
                double lon = c.fromLongitude + f * c.eastwards;
                lon = lon > 180 ? lon - 360 : lon < -180 ? lon + 360 : lon;
                const double lat = latitudeFrom + f * (latitudeTo - latitudeFrom);
                char line[128];
                const int seconds = 30 * 60 + i * 10;
                std::snprintf(line, sizeof line, "2024-03-10T%02d:%02d:%02dZ,%.7f,%.7f,10\n",
                              seconds / 3600, seconds / 60 % 60, seconds % 60, lat, lon);
                out << line;
                track.emplace_back(meridian::degrees7(lon), meridian::degrees7(lat));
            }
        }
        const fs::path outDir = fs::path(dir) / (std::string(c.name) + "-out");
        const auto run = quorvel::test::runReplay(
            {QUORVEL_REPLAY_EXECUTABLE, csv.string(), "--out", outDir.string()},
            (fs::path(dir) / "stdout").string(), (fs::path(dir) / "stderr").string());
        ASSERT_EQ(run.status, 0) << meridian::readFile(fs::path(dir) / "stdout")
                                 << meridian::readFile(fs::path(dir) / "stderr");

        // positions.geojson: every coordinate valid; the true track cut where it crosses.
        const json geo =
            json::parse(meridian::readFile(outDir / "positions.geojson"), nullptr, false);
        ASSERT_TRUE(geo.is_object());
        json trueTrack;
        for (const auto& feature : geo["features"]) {
            std::vector<std::pair<double, double>> all;
            meridian::coordinatesOf(feature["geometry"]["coordinates"], all);
            for (const auto& [lng, lat] : all) {
                EXPECT_TRUE(lng >= -180 && lng <= 180 && lat >= -90 && lat <= 90) << feature.dump();
            }
            if (feature["properties"]["kind"] == "true track") {
                trueTrack = feature["geometry"];
            }
        }
        ASSERT_EQ(trueTrack["type"], "MultiLineString");
        const json& lines = trueTrack["coordinates"];
        for (const auto& line : lines) {
            for (std::size_t i = 1; i < line.size(); ++i) {
                EXPECT_LT(std::fabs(line[i][0].get<double>() - line[i - 1][0].get<double>()), 1.0)
                    << "a step around the world: " << line[i - 1] << " to " << line[i];
            }
        }
        if (c.crosses) {
            ASSERT_EQ(lines.size(), 2u) << lines.dump();
            const json& end = lines[0].back();
            const json& start = lines[1].front();
            // Each part ends on its own side, where the track meets the meridian.
            EXPECT_EQ(end[0].get<double>(), c.eastwards > 0 ? 180.0 : -180.0);
            EXPECT_EQ(start[0].get<double>(), -end[0].get<double>());
            EXPECT_EQ(end[1], start[1]);
            EXPECT_NEAR(end[1].get<double>(), latitudeFrom + cut * (latitudeTo - latitudeFrom),
                        1e-6);
            EXPECT_EQ(lines[0].size() + lines[1].size(), track.size() + 2);
        } else {
            // As it always was: one line of the track's points.
            ASSERT_EQ(lines.size(), 1u);
            ASSERT_EQ(lines[0].size(), track.size());
            for (std::size_t i = 0; i < track.size(); ++i) {
                EXPECT_EQ(lines[0][i][0].get<double>(), track[i].first) << i;
                EXPECT_EQ(lines[0][i][1].get<double>(), track[i].second) << i;
            }
        }

        // map.svg: the track and its hour mark inside the map, no step across it, a scale bar
        // shorter than the track.
        const std::string svg = meridian::readFile(outDir / "map.svg");
        const auto drawnLines = meridian::polylines(meridian::group(svg, "track"));
        ASSERT_EQ(drawnLines.size(), 1u);
        const auto& line = drawnLines[0];
        ASSERT_EQ(line.size(), track.size());
        double left = line[0].x, right = line[0].x;
        for (std::size_t i = 0; i < line.size(); ++i) {
            EXPECT_TRUE(line[i].x >= 0 && line[i].x <= 1000 && line[i].y >= 0 && line[i].y <= 760)
                << line[i].x << "," << line[i].y;
            if (i > 0) {
                EXPECT_LT(std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y), 10.0)
                    << "step " << i;
            }
            left = std::min(left, line[i].x);
            right = std::max(right, line[i].x);
        }
        const auto hours = meridian::circles(meridian::group(svg, "hours"));
        ASSERT_EQ(hours.size(), 1u);
        EXPECT_TRUE(hours[0].x >= left && hours[0].x <= right) << hours[0].x;
        const double bar = meridian::scaleBarMetres(svg);
        EXPECT_GT(bar, 1000) << svg.substr(svg.find("<g id=\"scale\">"));
        EXPECT_LT(bar, 36000) << svg.substr(svg.find("<g id=\"scale\">"));
        drawn.push_back({right - left, bar});
    }
    // The same journey on either side of the meridian, or across it, is drawn alike.
    ASSERT_EQ(drawn.size(), std::size(cases));
    for (const auto& d : drawn) {
        EXPECT_NEAR(d.width, drawn.back().width, 1.0);
        EXPECT_EQ(d.scaleBar, drawn.back().scaleBar);
    }
    quorvel::test::removeTree(dir);
}

// A line of GeoJSON holds two positions or more: a stretch of the track with a single point (one
// between two gaps, or one lying on the meridian where the line is cut) is no line of its own,
// and the lines around it keep every other point. A line ends at the last point before a gap,
// also where the point after the gap has the same time.
TEST(MapAcrossTheMeridianTest, AStretchOfOnePointIsNoLine) {
    struct Fix {
        int seconds;  // after 08:00
        double lng, lat;
    };
    struct Case {
        const char* name;
        std::vector<Fix> fixes;
        /// The true track's lines: their lengths, and where each begins and ends.
        std::vector<std::size_t> lengths;
        std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> ends;
        /// The lengths of the lines map.svg draws (it draws a stretch of one point too).
        std::vector<std::size_t> drawn;
        /// The fixes that begin a segment of a GPX file (none: the track is a CSV file).
        std::vector<std::size_t> segmentStarts = {};
    };
    // An hour along the parallel at 16.8 degrees south, a point every 10 s, 0.338 degrees of
    // longitude from the meridian at its farthest; `lng(i)` gives the i-th point's longitude.
    constexpr int n = 361;
    auto along = [](const std::function<double(int)>& lng) {
        std::vector<Fix> fixes;
        for (int i = 0; i < n; ++i) {
            fixes.push_back({i * 10, lng(i), -16.8 - 0.03 * i / (n - 1)});
        }
        return fixes;
    };
    const double far = -180 + 0.338;
    std::vector<Fix> gaps;  // walks, with a lone fix 4 hours after the first and before the last
    for (int i = 0; i < 30; ++i) {
        gaps.push_back({i * 10, 8.5 + i * 1e-4, 47.37});
    }
    gaps.push_back({4 * 3600, 8.52, 47.38});
    for (int i = 0; i < 30; ++i) {
        gaps.push_back({8 * 3600 + i * 10, 8.53 + i * 1e-4, 47.39});
    }
    // Two segments 1.5 km apart, the second beginning at the time the first ends.
    std::vector<Fix> sameTime;
    for (int i = 0; i < 30; ++i) {
        sameTime.push_back({i * 10, 8.5 + i * 1e-4, 47.37});
    }
    for (int i = 0; i < 30; ++i) {
        sameTime.push_back({290 + i * 10, 8.5029 - i * 1e-4, 47.3835});
    }
    const Case cases[] = {
        {"a lone fix between two gaps",
         gaps,
         {30, 30},
         {{{8.5, 47.37}, {8.5029, 47.37}}, {{8.53, 47.39}, {8.5329, 47.39}}},
         {30, 1, 30}},
        {"west of the meridian, touching it at 180 halfway",
         along([far](int i) {
             return i == 180 ? 180.0 : -180 + (far + 180) * std::abs(i - 180) / 180;
         }),
         {181, 181},
         {{{far, -16.8}, {-180, -16.815}}, {{-180, -16.815}, {far, -16.83}}},
         {n}},
        {"across the meridian, ending on it at 180",
         along([far](int i) { return i == n - 1 ? 180.0 : far - (far + 180) * i / (n - 1); }),
         {n},
         {{{far, -16.8}, {-180, -16.83}}},
         {n}},
        {"starting on the meridian at 180, then east",
         along([far](int i) { return i == 0 ? 180.0 : -180 + (far + 180) * i / (n - 1); }),
         {n},
         {{{-180, -16.8}, {far, -16.83}}},
         {n}},
        {"a segment break between two points of one time",
         sameTime,
         {30, 30},
         {{{8.5, 47.37}, {8.5029, 47.37}}, {{8.5029, 47.3835}, {8.5, 47.3835}}},
         {30, 30},
         {30}},
    };
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-lone-stretch");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gpx = !c.segmentStarts.empty();
        const fs::path file = fs::path(dir) / (std::string(c.name) + (gpx ? ".gpx" : ".csv"));
        {
            std::ofstream out(file);
            out << (gpx ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" "
                          "creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                          "<trk><trkseg>\n"
                        : "time,lat,lon,accuracy\n");
            for (std::size_t i = 0; i < c.fixes.size(); ++i) {
                const Fix& f = c.fixes[i];
                const int s = 8 * 3600 + f.seconds;
                char line[160];
                if (!gpx) {
                    std::snprintf(line, sizeof line, "2024-03-10T%02d:%02d:%02dZ,%.7f,%.7f,10\n",
                                  s / 3600, s / 60 % 60, s % 60, f.lat, f.lng);
                } else {
                    if (std::count(c.segmentStarts.begin(), c.segmentStarts.end(), i) != 0) {
                        out << "</trkseg><trkseg>\n";
                    }
                    std::snprintf(line, sizeof line,
                                  "<trkpt lat=\"%.7f\" lon=\"%.7f\"><time>2024-03-10T%02d:%02d:"
                                  "%02dZ</time></trkpt>\n",
                                  f.lat, f.lng, s / 3600, s / 60 % 60, s % 60);
                }
                out << line;
            }
            out << (gpx ? "</trkseg></trk>\n</gpx>\n" : "");
        }
        const fs::path outDir = fs::path(dir) / (std::string(c.name) + "-out");
        // The run checks the file against GeoJSON's rules (a line of one position breaks them).
        const auto run = quorvel::test::runReplay(
            {QUORVEL_REPLAY_EXECUTABLE, file.string(), "--out", outDir.string()},
            (fs::path(dir) / "stdout").string(), (fs::path(dir) / "stderr").string());
        ASSERT_TRUE(run.status == 0 || run.status == 3)
            << meridian::readFile(fs::path(dir) / "stdout")
            << meridian::readFile(fs::path(dir) / "stderr");
        const json geo =
            json::parse(meridian::readFile(outDir / "positions.geojson"), nullptr, false);
        ASSERT_TRUE(geo.is_object());
        const json& trueTrack = geo["features"][0];
        ASSERT_EQ(trueTrack["properties"]["kind"], "true track");
        EXPECT_EQ(trueTrack["properties"]["points"], c.fixes.size());
        const json& lines = trueTrack["geometry"]["coordinates"];
        std::vector<std::size_t> lengths;
        for (const auto& line : lines) {
            lengths.push_back(line.size());
        }
        EXPECT_EQ(lengths, c.lengths);
        for (std::size_t i = 0; i < std::min(lines.size(), c.ends.size()); ++i) {
            const auto& [first, last] = c.ends[i];
            EXPECT_EQ(lines[i].front(), json::array({meridian::degrees7(first.first),
                                                     meridian::degrees7(first.second)}))
                << i;
            EXPECT_EQ(lines[i].back(), json::array({meridian::degrees7(last.first),
                                                    meridian::degrees7(last.second)}))
                << i;
        }
        // map.svg breaks the track where the GeoJSON does.
        std::vector<std::size_t> drawn;
        for (const auto& line : meridian::polylines(
                 meridian::group(meridian::readFile(outDir / "map.svg"), "track"))) {
            drawn.push_back(line.size());
        }
        EXPECT_EQ(drawn, c.drawn);
    }
    quorvel::test::removeTree(dir);
}

// The check every replay run's positions.geojson goes through finds each rule a file may break.
TEST(MapAcrossTheMeridianTest, TheGeoJsonCheckFindsEachBrokenRule) {
    auto collection = [](const json& geometry) {
        return json{
            {"type", "FeatureCollection"},
            {"features",
             json::array(
                 {{{"type", "Feature"}, {"properties", json::object()}, {"geometry", geometry}}})}};
    };
    const json ring = json::parse("[[0,0],[1,0],[1,1],[0,0]]");
    const struct {
        const char* name;
        json document;
        std::string fault;  // empty: none
    } cases[] = {
        {"lines of two positions and more, a closed ring, a point on the meridian",
         collection({{"type", "GeometryCollection"},
                     {"geometries",
                      json::array({{{"type", "MultiLineString"},
                                    {"coordinates", json::parse("[[[179,1],[180,1]],[[-180,1],"
                                                                "[-179,1],[-178,2]]]")}},
                                   {{"type", "Polygon"}, {"coordinates", {ring}}},
                                   {{"type", "Point"}, {"coordinates", {-180, -90}}}})}}),
         ""},
        {"a line of one position",
         collection({{"type", "MultiLineString"},
                     {"coordinates", json::parse("[[[1,1],[2,2]],[[3,3]]]")}}),
         "features[0].geometry.coordinates[1]: a LineString of 1 position(s)"},
        {"a ring not closed",
         collection(
             {{"type", "Polygon"}, {"coordinates", json::parse("[[[0,0],[1,0],[1,1],[0,1]]]")}}),
         "features[0].geometry.coordinates[0]: a linear ring not closed"},
        {"a longitude beyond 180",
         collection(
             {{"type", "LineString"}, {"coordinates", json::parse("[[179.5,0],[180.5,0]]")}}),
         "features[0].geometry.coordinates[1]: longitude outside -180..180"},
        {"a latitude beyond 90", collection({{"type", "Point"}, {"coordinates", {0, 90.5}}}),
         "features[0].geometry.coordinates: latitude outside -90..90"},
        {"a feature without its geometry",
         json{{"type", "FeatureCollection"},
              {"features", json::array({{{"type", "Feature"}, {"properties", nullptr}}})}},
         "features[0]: a Feature without a \"geometry\" member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto faults = quorvel::test::geoJsonFaults(c.document);
        if (c.fault.empty()) {
            EXPECT_TRUE(faults.empty()) << faults.front();
        } else {
            ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
            EXPECT_EQ(faults[0].rfind(c.fault, 0), 0u) << faults[0];
        }
    }
    // The replay writes each coordinate with seven decimals, whatever the other numbers hold.
    const struct {
        const char* name;
        std::string coordinates;
        std::string fault;  // empty: none
    } texts[] = {
        {"seven decimals", "[[[8.5468769,47.3773093],[-0.1000000,0.0000000]]]", ""},
        {"seventeen digits", "[[[8.546876900000001,47.3773093],[8.5468770,47.3773093]]]",
         "a coordinate written 8.546876900000001"},
        {"trailing zeros left out", "[8.545507,47.3677414]", "a coordinate written 8.545507"},
        {"a whole number", "[180,-16.8150000]", "a coordinate written 180,"},
        {"an exponent", "[1.0000000e1,0.0000000]", "a coordinate written 1.0000000e1"},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.name);
        const auto faults = quorvel::test::coordinateTextFaults(
            R"({"features":[{"geometry":{"coordinates":)" + c.coordinates +
            R"(,"type":"MultiLineString"},"properties":{"minutes":1.25,"n":3},"type":"Feature"}]})");
        if (c.fault.empty()) {
            EXPECT_TRUE(faults.empty()) << faults.front();
        } else {
            ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
            EXPECT_EQ(faults[0].rfind(c.fault, 0), 0u) << faults[0];
        }
    }
}
