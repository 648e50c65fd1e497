/*
 * Checks the GeoJSON files a replay run writes and builds input tracks for it. GeoJsonRules walks
 * a parsed document recursively and adds one message per broken rule, each prefixed with a path
 * such as "features[0].geometry.coordinates[2]". CoordinateText reads the raw text through SAX
 * events, because parsed numbers no longer show how they were written. expectValidGeoJson runs
 * both and reports non-fatal test failures. runReplay runs the replay program and checks each
 * output folder it names or newly creates.
 */
#include "support/ReplayOutputs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "platform/simulator/Track.h"

namespace quorvel::test {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class GeoJsonRules {
public:
    // One message per broken rule, in the order the walk found them; empty when the document
    // passes.
    std::vector<std::string> faults;

    // A FeatureCollection checks each of its features, a Feature checks itself, and any other type
    // is checked as a geometry.
    void object(const json& value, const std::string& where) {
        if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
            fault(where, "not a GeoJSON object with a \"type\"");
            return;
        }
        const std::string type = value["type"];
        if (type == "FeatureCollection") {
            if (!value.contains("features") || !value["features"].is_array()) {
                fault(where, "a FeatureCollection without a \"features\" array");
                return;
            }
            for (std::size_t i = 0; i < value["features"].size(); ++i) {
                // The index follows the root's empty path directly, giving "features[0]" without a
                // leading dot.
                feature(value["features"][i], where + "features[" + std::to_string(i) + "]");
            }
        } else if (type == "Feature") {
            feature(value, where);
        } else {
            geometry(value, where);
        }
    }

private:
    void fault(const std::string& where, const std::string& what) {
        // An empty path stands for the whole document.
        faults.push_back((where.empty() ? std::string("the document") : where) + ": " + what);
    }

    void feature(const json& value, const std::string& where) {
        if (!value.is_object() || value.value("type", json()) != "Feature") {
            fault(where, "not a Feature");
            return;
        }
        if (!value.contains("geometry")) {
            fault(where, "a Feature without a \"geometry\" member");
            return;
        }
        // A missing or wrong properties member is reported but does not stop the geometry check
        // below.
        if (!value.contains("properties") ||
            !(value["properties"].is_object() || value["properties"].is_null())) {
            fault(where, "a Feature without a \"properties\" object or null");
        }
        // A null geometry is allowed and not walked further.
        if (!value["geometry"].is_null()) {
            geometry(value["geometry"], where + ".geometry");
        }
    }

    void geometry(const json& value, const std::string& where) {
        // A value that is not an object gives an empty type, which falls through to the "not a
        // geometry" fault.
        const std::string type = value.is_object() ? value.value("type", std::string()) : "";
        if (type == "GeometryCollection") {
            if (!value.contains("geometries") || !value["geometries"].is_array()) {
                fault(where, "a GeometryCollection without a \"geometries\" array");
                return;
            }
            for (std::size_t i = 0; i < value["geometries"].size(); ++i) {
                // Collections can nest, each level adding to the path.
                geometry(value["geometries"][i], where + ".geometries[" + std::to_string(i) + "]");
            }
            return;
        }
        static const std::set<std::string> kinds = {
            "Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon"};
        if (kinds.count(type) == 0) {
            // The dump is cut to 80 characters to keep the message short for a large value.
            fault(where, "not a geometry: " + value.dump().substr(0, 80));
            return;
        }
        if (!value.contains("coordinates") || !value["coordinates"].is_array()) {
            fault(where, "a " + type + " without a \"coordinates\" array");
            return;
        }
        const json& c = value["coordinates"];
        const std::string at = where + ".coordinates";
        if (type == "Point") {
            position(c, at);
        } else if (type == "MultiPoint") {
            each(c, at, [this](const json& p, const std::string& w) { position(p, w); });
        } else if (type == "LineString") {
            line(c, at);
        } else if (type == "MultiLineString") {
            each(c, at, [this](const json& l, const std::string& w) { line(l, w); });
        } else if (type == "Polygon") {
            polygon(c, at);
        } else {
            // The remaining kind is MultiPolygon, an array of polygons.
            each(c, at, [this](const json& p, const std::string& w) { polygon(p, w); });
        }
    }

    template <typename Check>
    void each(const json& list, const std::string& where, Check check) {
        if (!list.is_array()) {
            fault(where, "not an array");
            return;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            check(list[i], where + "[" + std::to_string(i) + "]");
        }
    }

    void position(const json& p, const std::string& where) {
        if (!p.is_array() || p.size() < 2 || p.size() > 3 ||
            !std::all_of(p.begin(), p.end(), [](const json& v) { return v.is_number(); })) {
            fault(where, "a position is two or three numbers, not " + p.dump().substr(0, 80));
            return;
        }
        const double lng = p[0].get<double>();
        const double lat = p[1].get<double>();
        // Both range checks run, so one position can add two faults.
        if (!(lng >= -180 && lng <= 180)) {
            fault(where, "longitude outside -180..180: " + p.dump());
        }
        if (!(lat >= -90 && lat <= 90)) {
            fault(where, "latitude outside -90..90: " + p.dump());
        }
    }

    void line(const json& positions, const std::string& where) {
        if (!positions.is_array()) {
            fault(where, "a line's coordinates are not an array");
            return;
        }
        // A short line is reported, yet each of its positions is still checked.
        if (positions.size() < 2) {
            fault(where, "a LineString of " + std::to_string(positions.size()) +
                             " position(s): it needs two or more: " + positions.dump());
        }
        each(positions, where, [this](const json& p, const std::string& w) { position(p, w); });
    }

    void polygon(const json& rings, const std::string& where) {
        each(rings, where, [this](const json& ring, const std::string& w) {
            // Example of a ring that passes: [[0,0],[1,0],[1,1],[0,0]], four positions ending
            // where it starts.
            if (!ring.is_array() || ring.size() < 4) {
                fault(w, "a linear ring needs four or more positions: " + ring.dump());
                return;
            }
            each(ring, w, [this](const json& p, const std::string& pw) { position(p, pw); });
            if (ring.front() != ring.back()) {
                fault(w, "a linear ring not closed (its last position is not its first)");
            }
        });
    }
};

/// Reads a JSON text event by event, keeping the text of every number inside a "coordinates"
/// value that is not written with seven decimals.
class CoordinateText : public nlohmann::json_sax<json> {
public:
    // One message per coordinate number not written with seven decimals, or "not JSON" when
    // parsing stopped.
    std::vector<std::string> faults;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    // Integers have no decimal point, so any integer inside coordinates is reported.
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    // The float comes with its text as written in the document, which is what the decimal count
    // needs.
    bool number_float(number_float_t, const string_t& text) override { return number(text); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        value();
        ++depth_;
        return true;
    }
    bool key(string_t& key) override {
        // Every other event clears this flag, so only a value that directly follows the
        // "coordinates" key can start the tracked region.
        coordinatesNext_ = key == "coordinates";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // Only the outermost array after "coordinates" is recorded, at the depth before it opens;
        // nested arrays leave the record alone.
        if (coordinatesNext_ && !insideFrom_) {
            insideFrom_ = depth_;
        }
        coordinatesNext_ = false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        // Closing that array brings the depth back to the recorded value and ends the region.
        if (insideFrom_ && *insideFrom_ == depth_) {
            insideFrom_.reset();
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        faults.push_back("not JSON");
        // Returning false stops the parse.
        return false;
    }

private:
    bool value() {
        coordinatesNext_ = false;
        return true;
    }
    bool number(const std::string& text) {
        value();
        if (insideFrom_ && !sevenDecimals(text)) {
            faults.push_back("a coordinate written " + text + ", not with seven decimals");
        }
        return true;
    }
    static bool sevenDecimals(const std::string& text) {
        std::size_t at = text.rfind('.');
        const std::size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
        auto digits = [&text](std::size_t from, std::size_t to) {
            return from < to && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                                            text.begin() + static_cast<std::ptrdiff_t>(to),
                                            [](char c) { return c >= '0' && c <= '9'; });
        };
        // Example: "8.5500000" and "-47.3700000" pass, with digits before the point and seven
        // after; "8.55", "8.55000000" and "1e-7" fail.
        return at != std::string::npos && text.size() - at == 8 && digits(digitsFrom, at) &&
               digits(at + 1, text.size());
    }

    std::size_t depth_ = 0;
    bool coordinatesNext_ = false;
    std::optional<std::size_t> insideFrom_;  // the depth the "coordinates" value opened at
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty string, which then fails as "not JSON".
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<fs::path> replayOutFolders(const fs::path& directory) {
    std::set<fs::path> found;
    std::error_code error;
    // An error, such as a missing folder, ends the scan quietly with what was found so far.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().rfind("replay-out-", 0) == 0) {
            found.insert(it->path());
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> geoJsonFaults(const json& document) {
    GeoJsonRules rules;
    rules.object(document, "");
    return rules.faults;
}

std::vector<std::string> coordinateTextFaults(const std::string& text) {
    CoordinateText reader;
    // The faults are gathered in the reader; the parse result itself is not needed.
    json::sax_parse(text, &reader);
    return reader.faults;
}

void expectValidGeoJson(const std::string& path) {
    const std::string text = readAll(path);
    // With exceptions off, a parse error yields a discarded value instead of throwing.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        ADD_FAILURE() << path << ": not JSON";
        return;
    }
    for (const auto& fault : geoJsonFaults(document)) {
        ADD_FAILURE() << path << " breaks GeoJSON's rules: " << fault;
    }
    const auto faults = coordinateTextFaults(text);
    if (!faults.empty()) {
        // Coordinate faults can be many, so only their count and the first are reported.
        ADD_FAILURE() << path << ": " << faults.size() << " coordinates not written with seven "
                      << "decimals, the first: " << faults.front();
    }
}

ProgramRun runReplay(const std::vector<std::string>& args, const std::string& out,
                     const std::string& err, const std::string& directory,
                     const std::vector<std::string>& environment) {
    const fs::path here = directory.empty() ? fs::current_path() : fs::path(directory);
    std::vector<fs::path> folders;
    // Index 0 is the program and the last argument can carry no value, hence the bounds; every
    // "--out" value is taken.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--out") {
            folders.push_back(here / args[i + 1]);  // an absolute path stays as it is
        }
    }
    // With no "--out", the replay-out- folders are listed before the run, so that only folders
    // appearing during it are checked afterwards.
    const auto before = folders.empty() ? replayOutFolders(here) : std::set<fs::path>();
    ProgramRun run = runProgram(args, out, err, directory, environment);
    if (folders.empty()) {
        for (const auto& folder : replayOutFolders(here)) {
            if (before.count(folder) == 0) {
                folders.push_back(folder);
            }
        }
    }
    for (const auto& folder : folders) {
        std::error_code error;
        // A folder without positions.geojson is skipped, not reported.
        if (fs::exists(folder / "positions.geojson", error)) {
            expectValidGeoJson((folder / "positions.geojson").string());
        }
    }
    return run;
}

std::string straightTrack(const std::string& directory, const std::string& name, int seconds,
                          double speed) {
    std::string text = "time,lat,lon\n";
    const auto start = *platform::parseIsoTime("2024-05-01T08:00:00Z");
    // Metres per degree of longitude at the track's latitude, about 111320 × 0.677 ≈ 75400, so at
    // speed 10 each second adds about 0.000133 degrees.
    const double metresPerDegree = 111320.0 * std::cos(47.37 * M_PI / 180.0);
    // i runs up to seconds inclusive, so seconds = 60 writes 61 rows, one per second.
    for (int i = 0; i <= seconds; ++i) {
        char at[64];
        // The latitude is fixed text and the longitude is written with seven decimals.
        std::snprintf(at, sizeof at, ",47.37,%.7f\n", 8.55 + speed * i / metresPerDegree);
        text += platform::formatIsoMillis(start + std::chrono::seconds(i)) + at;
    }
    const std::string path = (fs::path(directory) / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace quorvel::test
