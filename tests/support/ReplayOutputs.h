#pragma once
// The replay host run from a test, its outputs checked on the way: every positions.geojson a run
// writes must keep GeoJSON's rules (RFC 7946), whatever the test goes on to look at. And a
// synthetic track to feed it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ProgramRun.h"

namespace quorvel::test {

/// Where a GeoJSON document breaks RFC 7946's rules for the geometries it holds: a LineString of
/// fewer than two positions, a Polygon ring of fewer than four or not closed, a position that is
/// not two or three numbers, a longitude outside -180..180 or a latitude outside -90..90, a
/// Feature without a geometry member, a FeatureCollection without its features. One text per
/// fault, naming where it is ("features[3].geometry.coordinates[1]: ..."); none when it keeps them.
std::vector<std::string> geoJsonFaults(const nlohmann::json& document);

/// Where the text of a replay's positions.geojson writes a coordinate otherwise than with seven
/// decimals ("8.5468769", "-0.1000000"): one text per number of a "coordinates" value that is
/// not, naming it; none when every one is.
std::vector<std::string> coordinateTextFaults(const std::string& text);

/// runProgram() for the replay host (`args` starts with its path), then geoJsonFaults() and
/// coordinateTextFaults() of every positions.geojson the run wrote: in the folder of its "--out",
/// else in each "replay-out-*" folder of `directory` the run made. Each fault fails the calling
/// test.
ProgramRun runReplay(const std::vector<std::string>& args, const std::string& out = "",
                     const std::string& err = "", const std::string& directory = "",
                     const std::vector<std::string>& environment = {});

/// geoJsonFaults() and coordinateTextFaults() of the file `path`, each failing the calling test (a
/// file that does not parse as JSON fails it too).
void expectValidGeoJson(const std::string& path);

/// A replay track (CSV) written to `name` in `directory`: eastwards along the parallel at 47.37
/// from 8.55 on 2024-05-01 08:00 UTC, a point a second, `seconds` long at `speed` m/s. Returns its
/// path.
std::string straightTrack(const std::string& directory, const std::string& name, int seconds,
                          double speed);

}  // namespace quorvel::test
