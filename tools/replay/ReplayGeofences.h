#pragma once
// Geofences in a replay: a scenario may list circles that the host sets at its first launch,
//
//   "geofences": [{"name": "office", "latitude": 45.07, "longitude": 7.68, "radius": 150,
//                  "expiresAt": "2:00:00"}]            // optional, from the start of the replay
//
// the host's geofence listener records every crossing it hears (time, geofence, enter or exit,
// where the device was), report.json lists the circles and their crossings, and map.svg draws
// them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {
class Quorvel;
}

namespace quorvel::replay {

struct ScenarioGeofence {
    std::string name;
    double latitude = 0;
    double longitude = 0;
    double radius = 0;
    /// Seconds from the start of the replay.
    std::optional<double> expiresAt;
};

/// The geofences of a scenario file: none without a file or without "geofences". Nothing, with
/// `error`, when the file does not read or the list is malformed.
std::optional<std::vector<ScenarioGeofence>> readScenarioGeofences(
    const std::optional<std::string>& scenarioFile, std::string* error);

/// Sets the scenario's geofences through the facade, the expiries counted from now, with the
/// replay's listener class. False (with `error`) when the framework refuses one.
bool setScenarioGeofences(Quorvel& quorvel, const std::optional<std::string>& scenarioFile,
                          std::string* error);

/// The crossings heard since the last call: {"time", "id", "name", "event" ("enter" or "exit"),
/// "lat", "lng" (the position that crossed), "launch"}.
nlohmann::json takeGeofenceCrossings(int launch);

/// The report's "geofences": every circle with its crossings, and the crossings in order.
nlohmann::json geofenceReport(const std::vector<ScenarioGeofence>& geofences,
                              const nlohmann::json& crossings);

/// How the map draws: longitude and latitude to the drawing's x and y, metres to pixels, and
/// the map's forms of a number and of a text in the drawing.
struct MapScale {
    std::function<double(double)> x;
    std::function<double(double)> y;
    std::function<double(double)> pixels;
    std::function<std::string(double)> number;
    std::function<std::string(const std::string&)> text;
    /// Asks for a label of `text` beside (x, y) in `colour`; the map places it among the others.
    std::function<void(double, double, const std::string&, const std::string&)> label;
};
/// The map's layer of geofence circles (dashed, named) and crossings (triangles: up for an
/// entry, down for an exit), from the report's "geofences"; empty for no geofences.
std::string geofenceSvg(const nlohmann::json& geofences, const MapScale& scale);
/// Legend rows (symbol, text) for that layer; none for no geofences.
std::vector<std::pair<std::string, std::string>> geofenceLegend(const nlohmann::json& geofences,
                                                                const MapScale& scale);
/// GeoJSON features of that layer: a point per circle (with its radius) and per crossing.
nlohmann::json geofenceFeatures(const nlohmann::json& geofences);

}  // namespace quorvel::replay
