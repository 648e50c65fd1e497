#pragma once
// The replay's pictures: positions.geojson (the true track, where the device stayed, the stays the
// framework released, and one feature per position with the stages it reached: tracked, delivered
// to the host, held by the backend) and map.svg, the same drawn on a local equirectangular
// projection with hour marks, a scale bar and a legend.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DayReport.h"
#include "JsonLines.h"
#include "platform/simulator/Track.h"

namespace quorvel::replay {

struct MapInput {
    const platform::Track& track;
    /// Where the device stayed on the track (trackStays()).
    const std::vector<platform::TrackStay>& stays;
    /// Items {"time", "lat", "lng", ...} as the launches and the backend report them.
    JsonLines tracked;
    JsonLines delivered;
    JsonLines sent;
    /// The stays the framework released.
    std::vector<ReleasedStay> released;
    std::string title;
    /// Items {"lat", "lng"} the host endpoint received (empty without forwarding).
    nlohmann::json forwarded = nlohmann::json::array();
    /// The report's "geofences" (circles and crossings); null for none.
    nlohmann::json geofences = nullptr;
};

/// positions.geojson's text (a FeatureCollection, without a line feed at the end), handed to
/// `write` piece by piece.
void writePositionsGeoJson(const MapInput& input,
                           const std::function<void(const std::string&)>& write);
/// map.svg's text, handed to `write` piece by piece.
void writeMapSvg(const MapInput& input, const std::function<void(const std::string&)>& write);

}  // namespace quorvel::replay
