#pragma once
// The replay's pictures: positions.geojson (the true track, where the device stayed, the fixes
// the framework tracked, the positions it delivered to the host and those the backend holds) and
// map.svg, the same drawn on a local equirectangular projection with a scale bar and a legend.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/location/Track.h"

namespace quorvel::replay {

struct MapInput {
    const platform::Track& track;
    /// Items {"time", "lat", "lng", ...} as the launches and the backend report them.
    nlohmann::json tracked;
    nlohmann::json delivered;
    nlohmann::json sent;
    std::string title;
    /// The report's "geofences" (circles and crossings); null for none.
    nlohmann::json geofences = nullptr;
};

/// Where the device stayed: at least `minimumSeconds` within `radius` metres of where it arrived.
struct Stay {
    platform::Coordinate2D center;
    platform::TimePoint from;
    platform::TimePoint to;
};
std::vector<Stay> staysOf(const platform::Track& track, double radius = 100.0,
                          double minimumSeconds = 300.0);

nlohmann::json positionsGeoJson(const MapInput& input);
std::string mapSvg(const MapInput& input);

}  // namespace quorvel::replay
