// The replay's map as a renderer draws it: every text of map.svg (title, labels, legend, scale) is
// drawn alone by rsvg-convert, and the ink it leaves must lie inside the picture and clear of every
// other text's ink, each label of a mark beside that mark; the legend drawn alone lies inside the
// picture too.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "SvgText.h"
#include "platform/clock/Clock.h"
#include "platform/simulator/Track.h"
#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// Named: the test files of this folder may be built as one translation unit.
namespace rendered {

std::string readFile(const fs::path& path) {
    return quorvel::test::readFile(path.string());
}

/// An RGBA picture.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint8_t alpha(std::uint32_t x, std::uint32_t y) const {
        return rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
    }
};

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

/// Decodes the 8-bit RGBA, non-interlaced PNG rsvg-convert writes; nothing for anything else.
std::optional<Picture> decodePng(const std::string& png) {
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return std::nullopt;
    }
    Picture picture;
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = bigEndian(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) {
            return std::nullopt;
        }
        if (type == "IHDR") {
            picture.width = bigEndian(png, at + 8);
            picture.height = bigEndian(png, at + 12);
            if (png[at + 16] != 8 || png[at + 17] != 6 || png[at + 20] != 0) {
                return std::nullopt;  // not 8-bit RGBA, or interlaced
            }
        } else if (type == "IDAT") {
            compressed += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
    std::vector<std::uint8_t> raw((stride + 1) * picture.height);
    uLongf size = raw.size();
    if (picture.width == 0 ||
        ::uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                     compressed.size()) != Z_OK ||
        size != raw.size()) {
        return std::nullopt;
    }
    picture.rgba.assign(stride * picture.height, 0);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &picture.rgba[y * stride];
        const std::uint8_t* up = y > 0 ? &picture.rgba[(y - 1) * stride] : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= 4 ? out[i - 4] : 0;
            const int b = up != nullptr ? up[i] : 0;
            const int c = i >= 4 && up != nullptr ? up[i - 4] : 0;
            int predicted = 0;
            switch (filter) {
                case 0:
                    break;
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4: {
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    return std::nullopt;
            }
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
    }
    return picture;
}

/// A box in the picture's coordinates: left, top, right, bottom (ink from left to right - 1).
struct Box {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool overlaps(const Box& o) const {
        return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
    }
};

std::string describe(const Box& b) {
    std::ostringstream text;
    text << "[" << b.left << ", " << b.top << " .. " << b.right << ", " << b.bottom << "]";
    return text.str();
}

using quorvel::test::svgAttribute;

class MapPicture {
public:
    MapPicture(const fs::path& svgFile, const fs::path& work) : work_(work) {
        svg_ = readFile(svgFile);
        const std::string root = svg_.substr(
            svg_.find("<svg"), svg_.find('>', svg_.find("<svg")) - svg_.find("<svg") + 1);
        width_ = std::stod(svgAttribute(root, "width"));
        height_ = std::stod(svgAttribute(root, "height"));
        fontFamily_ = svgAttribute(root, "font-family");
        fontSize_ = svgAttribute(root, "font-size");
    }

    double width() const { return width_; }
    double height() const { return height_; }

    /// Every <text> element of the drawing, as written. Each must stand in the picture's own
    /// coordinates (in no transformed group), as this test draws it alone.
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (auto at = svg_.find("<text"); at != std::string::npos;
             at = svg_.find("<text", at + 1)) {
            all.push_back(svg_.substr(at, svg_.find("</text>", at) + 7 - at));
            const auto group = svg_.rfind("<g", at);
            const auto closed = svg_.rfind("</g>", at);
            EXPECT_FALSE(group != std::string::npos &&
                         (closed == std::string::npos || closed < group) &&
                         svg_.compare(group, 13, "<g transform=") == 0)
                << all.back() << " stands in a transformed group";
        }
        return all;
    }

    /// The element between "<g id=\"ID\">" and its "</g>\n" (groups inside it end with "</g>"
    /// without a line feed).
    std::string group(const std::string& id) const {
        const auto at = svg_.find("<g id=\"" + id + "\">");
        if (at == std::string::npos) {
            return {};
        }
        return svg_.substr(at, svg_.find("</g>\n", at) + 5 - at);
    }

    /// Draws `element` alone in the window (left, top, w, h) of the picture at `zoom`; the box of
    /// its ink in the picture's coordinates, or nothing when it left none. `touchesEdge` tells
    /// whether the ink reaches the window's border (the window was too small to see all of it).
    std::optional<Box> ink(const std::string& element, double left, double top, double w, double h,
                           bool* touchesEdge, double zoom = 1.0) {
        const fs::path svg = work_ / "alone.svg";
        const fs::path png = work_ / "alone.png";
        std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w * zoom
                           << "\" height=\"" << h * zoom << "\" viewBox=\"" << left << " " << top
                           << " " << w << " " << h << "\" font-family=\"" << fontFamily_
                           << "\" font-size=\"" << fontSize_ << "\">" << element << "</svg>\n";
        fs::remove(png);
        const std::string command =
            "rsvg-convert -o '" + png.string() + "' '" + svg.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "rsvg-convert (scripts/deps.sh installs it) failed on " << element;
            return std::nullopt;
        }
        auto picture = decodePng(readFile(png));
        if (!picture) {
            ADD_FAILURE() << "rsvg-convert wrote no readable PNG for " << element;
            return std::nullopt;
        }
        std::optional<Box> box;
        *touchesEdge = false;
        for (std::uint32_t y = 0; y < picture->height; ++y) {
            for (std::uint32_t x = 0; x < picture->width; ++x) {
                if (picture->alpha(x, y) == 0) {
                    continue;
                }
                *touchesEdge = *touchesEdge || x == 0 || y == 0 || x + 1 == picture->width ||
                               y + 1 == picture->height;
                const Box pixel{left + x / zoom, top + y / zoom, left + (x + 1) / zoom,
                                top + (y + 1) / zoom};
                if (!box) {
                    box = pixel;
                } else {
                    box->left = std::min(box->left, pixel.left);
                    box->top = std::min(box->top, pixel.top);
                    box->right = std::max(box->right, pixel.right);
                    box->bottom = std::max(box->bottom, pixel.bottom);
                }
            }
        }
        return box;
    }

private:
    fs::path work_;
    std::string svg_;
    double width_ = 0;
    double height_ = 0;
    std::string fontFamily_;
    std::string fontSize_;
};

/// The gap between two boxes (0 when they touch or overlap).
double apart(const Box& a, const Box& b) {
    const double dx = std::max({0.0, a.left - b.right, b.left - a.right});
    const double dy = std::max({0.0, a.top - b.bottom, b.top - a.bottom});
    return std::hypot(dx, dy);
}

/// A label stands beside its mark: its ink at most this far from the mark's outline, in pixels.
constexpr double kBeside = 15;

/// Checks that every label of an hour mark or of the track's ends stands beside its mark: the
/// label's ink (`inks`, the texts as drawn) and the mark's outline at most kBeside apart. The
/// marks follow the track (`track`): one at each full hour, or every 6 hours beyond a day and a
/// half, and a square at each end.
void checkLabelsBesideTheirMarks(const std::string& svg,
                                 const std::vector<std::pair<std::string, Box>>& inks,
                                 const std::string& track) {
    std::string error;
    const auto read = quorvel::platform::readTrackFile(track, &error);
    ASSERT_TRUE(read) << error;
    // The marks, by the text of their labels.
    std::map<std::string, Box> marks;
    const auto hours = svg.find("<g id=\"hours\">");
    ASSERT_NE(hours, std::string::npos);
    auto circle = svg.find("<circle", hours);
    const double start = quorvel::platform::toEpochSeconds(read->startTime());
    const double end = quorvel::platform::toEpochSeconds(read->endTime());
    const double step = end - start > 36 * 3600.0 ? 6 * 3600.0 : 3600.0;
    for (double h = std::ceil(start / step) * step; h <= end; h += step) {
        ASSERT_LT(circle, svg.find("</g>", hours)) << "a mark for each hour";
        const std::string tag = svg.substr(circle, svg.find("/>", circle) - circle);
        const double cx = std::stod(svgAttribute(tag, "cx"));
        const double cy = std::stod(svgAttribute(tag, "cy"));
        const double r = std::stod(svgAttribute(tag, "r"));
        const auto f = quorvel::platform::Clock::utcFields(quorvel::platform::fromEpochSeconds(h));
        char text[32];
        if (step > 3600.0) {
            std::snprintf(text, sizeof text, "%02d-%02dT%02dh", f.month, f.day, f.hour);
        } else {
            std::snprintf(text, sizeof text, "%02dh", f.hour);
        }
        marks[text] = Box{cx - r, cy - r, cx + r, cy + r};
        circle = svg.find("<circle", circle + 1);
    }
    std::size_t at = 0;
    for (const char* end : {"start", "end"}) {
        at = svg.find("width=\"10\" height=\"10\" fill=\"#222\"", at);
        ASSERT_NE(at, std::string::npos) << "the " << end << " of the track";
        const std::string tag = svg.substr(svg.rfind("<rect", at), at - svg.rfind("<rect", at));
        const double x = std::stod(svgAttribute(tag, "x"));
        const double y = std::stod(svgAttribute(tag, "y"));
        marks[end] = Box{x, y, x + 10, y + 10};
        ++at;
    }
    std::size_t checked = 0;
    for (const auto& [text, ink] : inks) {
        if (text.find("class=\"label\"") == std::string::npos) {
            continue;
        }
        const auto from = text.find('>') + 1;
        const auto mark = marks.find(text.substr(from, text.find('<', from) - from));
        if (mark == marks.end()) {
            continue;  // a stay's length or a geofence's name
        }
        ++checked;
        EXPECT_LE(apart(ink, mark->second), kBeside)
            << text << " at " << describe(ink) << ", its mark at " << describe(mark->second);
    }
    EXPECT_GE(checked, 3u) << "the track's ends and an hour at least";
}

/// Checks the rendered map: every text inside the picture and clear of every other text, the
/// legend inside the picture, and the labels of the marks along `track` beside them. Answers how
/// many texts it looked at.
std::size_t checkRenderedMap(const fs::path& svgFile, const fs::path& work,
                             const std::string& track) {
    MapPicture map(svgFile, work);
    std::vector<std::pair<std::string, Box>> inks;
    for (const auto& text : map.texts()) {
        const double x = std::stod(svgAttribute(text, "x"));
        const double y = std::stod(svgAttribute(text, "y"));
        const std::string size = svgAttribute(text, "font-size");
        const double em = size.empty() ? 12.0 : std::stod(size);
        // A window far larger than the text can be: a glyph is never wider than 1.2 em.
        const std::size_t characters = text.size() - text.find('>');
        const double w = 40 + 1.2 * em * static_cast<double>(characters);
        bool touchesEdge = false;
        auto box = map.ink(text, x - 20, y - 2 * em, w, 3 * em, &touchesEdge);
        if (!box) {
            ADD_FAILURE() << "no ink for " << text;
            continue;
        }
        EXPECT_FALSE(touchesEdge) << "the window around " << text << " is too small";
        EXPECT_TRUE(box->left >= 0 && box->top >= 0 && box->right <= map.width() &&
                    box->bottom <= map.height())
            << text << " at " << describe(*box) << " leaves the picture of " << map.width() << " x "
            << map.height();
        for (const auto& [other, otherBox] : inks) {
            EXPECT_FALSE(box->overlaps(otherBox))
                << text << " at " << describe(*box) << " overlaps " << other << " at "
                << describe(otherBox);
        }
        inks.emplace_back(text, *box);
    }
    checkLabelsBesideTheirMarks(readFile(svgFile), inks, track);
    // The legend alone, on a canvas reaching far beyond the picture on every side.
    const std::string legend = map.group("legend");
    EXPECT_FALSE(legend.empty());
    const double margin = 400;
    bool touchesEdge = false;
    auto box = map.ink(legend, -margin, -margin, map.width() + 2 * margin,
                       map.height() + 2 * margin, &touchesEdge, 0.5);
    EXPECT_TRUE(box.has_value());
    if (box) {
        EXPECT_TRUE(box->left >= 0 && box->top >= 0 && box->right <= map.width() &&
                    box->bottom <= map.height())
            << "the legend at " << describe(*box) << " leaves the picture of " << map.width()
            << " x " << map.height();
    }
    return inks.size();
}

struct MapCase {
    const char* name;
    /// A recorded track, or "" for the city day repeated `days` times.
    const char* track;
    int days;
    /// A scenario, or "".
    const char* scenario;
};

void PrintTo(const MapCase& c, std::ostream* out) {
    *out << c.name;
}

class MapRenderTest : public ::testing::TestWithParam<MapCase> {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-map-render"); }
    void TearDown() override { quorvel::test::removeTree(dir_); }
    fs::path dir_;
};

/// The city day `days` times, a day apart.
std::string repeatedCityDay(const fs::path& dir, int days) {
    std::string error;
    auto day = quorvel::platform::readTrackFile(quorvel::test::trackPath("city-phone-fixes-9h.csv"),
                                                &error);
    EXPECT_TRUE(day) << error;
    const fs::path path = dir / "days.csv";
    std::ofstream out(path);
    out << "time,lat,lon,accuracy\n";
    for (int d = 0; day && d < days; ++d) {
        for (const auto& p : day->points()) {
            out << quorvel::platform::formatIsoMillis(p.time + std::chrono::hours(24 * d)) << ","
                << std::to_string(p.coordinate.latitude) << ","
                << std::to_string(p.coordinate.longitude) << ","
                << p.horizontalAccuracy.value_or(65.0) << "\n";
        }
    }
    return path.string();
}

}  // namespace rendered

using rendered::MapCase;
using rendered::MapRenderTest;

TEST_P(MapRenderTest, EveryTextLiesInsideThePictureAndClearOfTheOthers) {
    const MapCase& c = GetParam();
    std::vector<std::string> args = {QUORVEL_REPLAY_EXECUTABLE};
    const std::string track = *c.track != '\0' ? quorvel::test::trackPath(c.track)
                                               : rendered::repeatedCityDay(dir_, c.days);
    args.push_back(track);
    if (*c.scenario != '\0') {
        std::ofstream(dir_ / "scenario.json") << c.scenario;
        args.push_back("--scenario");
        args.push_back((dir_ / "scenario.json").string());
    }
    args.push_back("--out");
    args.push_back((dir_ / "out").string());
    const auto run =
        quorvel::test::runReplay(args, (dir_ / "stdout").string(), (dir_ / "stderr").string());
    ASSERT_EQ(run.status, 0) << rendered::readFile(dir_ / "stdout")
                             << rendered::readFile(dir_ / "stderr");
    const std::size_t texts = rendered::checkRenderedMap(dir_ / "out" / "map.svg", dir_, track);
    EXPECT_GE(texts, 12u) << "title, scale, legend rows and labels";
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, MapRenderTest,
    ::testing::Values(MapCase{"city", "city-phone-fixes-9h.csv", 0, ""},
                      MapCase{"hike", "hike-mixed-timestamps-4h.gpx", 0, ""},
                      MapCase{"alpine", "alpine-hike-10h.gpx", 0, ""},
                      // Three days over the same places: more labels than room.
                      MapCase{"cityThreeDays", "", 3, ""},
                      // Named geofences, labelled on the map.
                      MapCase{"geofences", "city-phone-fixes-9h.csv", 0,
                              R"({"geofences": [
                  {"name": "the start of the day", "latitude": 47.370851,
                   "longitude": 8.549575, "radius": 200},
                  {"name": "office", "latitude": 47.3773093, "longitude": 8.5468769,
                   "radius": 150}]})"}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });
