// A track across the 180th meridian on the replay's map and in its GeoJSON: the map spans the
// crossing (not the rest of the world) with a scale bar of the track's size, and the GeoJSON line
// is cut at the meridian into parts whose coordinates stay within -180..180. A track beside the
// meridian that does not cross it is written as it always was.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SvgText.h"
#include "support/ProgramRun.h"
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
        const auto run = quorvel::test::runProgram(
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
