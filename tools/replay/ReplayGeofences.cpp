/*
 * Reads the scenario's "geofences" list, sets each entry on the framework as a circular geofence
 * tied to the listener class registered here, and keeps what that listener hears in one
 * process-wide JSON array. setScenarioGeofences runs before a launch; takeGeofenceCrossings drains
 * the array after it and stamps each crossing with the launch number. geofenceReport then joins
 * the collected crossings to their circles by id. geofenceSvg, geofenceLegend and geofenceFeatures
 * only read that report, to draw an SVG layer, legend entries and GeoJSON point features.
 */
#include "ReplayGeofences.h"

#include <cmath>
#include <cstdio>

#include <quorvel/quorvel.h>

#include "Launch.h"
#include "ReplayOptions.h"
#include "platform/files/Files.h"
#include "platform/simulator/Scenario.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

// Writes `text` to `error` and returns false, so a check can end with `return fail(...)`; `error`
// must point somewhere.
bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

/// One entry of "geofences"; false (with `error`) when it is malformed.
bool readEntry(const json& entry, const std::string& where, ScenarioGeofence* out,
               std::string* error) {
    if (!entry.is_object()) {
        return fail(error, where + ": expected an object");
    }
    // Presence is tracked apart from the values, since a field's starting value cannot tell a
    // missing key from a given one.
    bool haveLatitude = false, haveLongitude = false, haveRadius = false;
    for (const auto& [key, value] : entry.items()) {
        const std::string name = where + "." + key;
        // The two chained conditionals below pick the field and its flag from the same key, so
        // their key order must stay matched.
        if (key == "latitude" || key == "longitude" || key == "radius") {
            if (!value.is_number()) {
                return fail(error, name + ": expected a number");
            }
            double number = value.get<double>();
            (key == "latitude"    ? out->latitude
             : key == "longitude" ? out->longitude
                                  : out->radius) = number;
            (key == "latitude"    ? haveLatitude
             : key == "longitude" ? haveLongitude
                                  : haveRadius) = true;
        } else if (key == "name") {
            if (!value.is_string()) {
                return fail(error, name + ": expected a text");
            }
            out->name = value.get<std::string>();
        } else if (key == "expiresAt") {
            // A relative offset; setScenarioGeofences adds it to the moment the geofences are set,
            // not to the replay's start.
            auto seconds = offsetOf(value);
            if (!seconds) {
                return fail(error, name + ": expected seconds or \"H:MM:SS\"");
            }
            out->expiresAt = seconds;
        } else {
            // An unknown key fails the whole scenario instead of being ignored.
            return fail(error, name + ": unknown key");
        }
    }
    // "name" is optional, because the caller fills in "geofence N" before reading the entry.
    if (!haveLatitude || !haveLongitude || !haveRadius) {
        return fail(error, where + ": a geofence needs latitude, longitude and radius");
    }
    // What the framework accepts as a geofence.
    if (std::fabs(out->latitude) > 90 || std::fabs(out->longitude) > 180 || out->radius < 0) {
        return fail(error, where +
                               ": expected a latitude within 90, a longitude within 180 and a "
                               "radius of 0 or more");
    }
    return true;
}

/// What the listener heard, until the launch takes it.
json& heardCrossings() {
    static json* crossings = new json(json::array());
    return *crossings;
}

constexpr const char* kCircleColour = "#7b3294";
constexpr const char* kEnterColour = "#1a9641";
constexpr const char* kExitColour = "#d7191c";

/// A triangle at x, y: pointing up for an entry, down for an exit.
std::string triangle(const MapScale& scale, double x, double y, bool enter, double size = 7) {
    const auto& num = scale.number;
    const double tip = enter ? -size : size;
    return "<path d=\"M" + num(x) + "," + num(y + tip) + " L" + num(x - size * 0.87) + "," +
           num(y - tip / 2) + " L" + num(x + size * 0.87) + "," + num(y - tip / 2) +
           " Z\" fill=\"" + (enter ? kEnterColour : kExitColour) +
           "\" stroke=\"#fff\" stroke-width=\"1\"/>";
}

}  // namespace

std::optional<std::vector<ScenarioGeofence>> readScenarioGeofences(
    const std::optional<std::string>& scenarioFile, std::string* error) {
    std::vector<ScenarioGeofence> geofences;
    // No scenario file is a success with no geofences.
    if (!scenarioFile) {
        return geofences;
    }
    auto text = platform::Files::readInputFile(*scenarioFile, platform::kScenarioFileSizeLimit,
                                               "a scenario", error);
    if (!text) {
        return std::nullopt;
    }
    // Parsing without exceptions yields a discarded value on bad JSON; it is not an object, so the
    // next check reports it.
    json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object()) {
        *error = *scenarioFile + ": cannot be read as a scenario";
        return std::nullopt;
    }
    // A scenario without "geofences" is valid and sets none.
    if (!doc.contains("geofences")) {
        return geofences;
    }
    const json& list = doc["geofences"];
    if (!list.is_array()) {
        *error = *scenarioFile + ": geofences: expected a list";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        ScenarioGeofence geofence;
        // The default name is 1-based ("geofence 1" for index 0), while error paths use the
        // 0-based "geofences[0]".
        geofence.name = "geofence " + std::to_string(i + 1);
        std::string why;
        if (!readEntry(list[i], "geofences[" + std::to_string(i) + "]", &geofence, &why)) {
            *error = *scenarioFile + ": " + why;
            return std::nullopt;
        }
        geofences.push_back(geofence);
    }
    return geofences;
}

/// The host's geofence listener: the framework makes one for every crossing it delivers.
class ReplayGeofenceListener : public QVGeofenceListener {
public:
    // The framework builds a fresh listener for each crossing, so nothing is kept in the object
    // and record writes to the shared array.
    void didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) override {
        record(*geofence, "enter");
    }
    void didExitQVGeofence(std::shared_ptr<QVGeofence> geofence) override {
        record(*geofence, "exit");
    }

private:
    // "time" is null when the geofence has no status change, and "lat"/"lng" are null without a
    // last known location; the map functions skip such crossings.
    static void record(const QVGeofence& geofence, const char* event) {
        // The position being judged is already the last known one.
        auto where = Quorvel::sharedInstance()->getLastKnownLocation();
        heardCrossings().push_back(
            {{"time", geofence.lastStatusChange() ? json(wireTime(*geofence.lastStatusChange()))
                                                  : json(nullptr)},
             {"id", geofence.id()},
             {"name", geofence.area()->name() ? json(*geofence.area()->name()) : json(nullptr)},
             {"event", event},
             {"lat", where ? json(where->latitude()) : json(nullptr)},
             {"lng", where ? json(where->longitude()) : json(nullptr)}});
    }
};
// Registers the listener, so platform::classOf<ReplayGeofenceListener>() below can hand the class
// to the framework.
QV_REGISTER_CLASS(ReplayGeofenceListener);

bool setScenarioGeofences(Quorvel& quorvel, const std::optional<std::string>& scenarioFile,
                          std::string* error) {
    auto geofences = readScenarioGeofences(scenarioFile, error);
    if (!geofences) {
        return false;
    }
    // One start time serves every geofence, so an "expiresAt" of 3600 means one hour after this
    // call for each of them.
    const auto start = platform::Clock::now();
    for (const auto& g : *geofences) {
        std::optional<platform::TimePoint> expiry;
        if (g.expiresAt) {
            expiry = start + platform::seconds(*g.expiresAt);
        }
        auto set =
            quorvel.setQVGeofenceWithArea(QVCircularArea(g.latitude, g.longitude, g.radius, g.name),
                                          *platform::classOf<ReplayGeofenceListener>(), expiry);
        // Stops at the first refusal; geofences set before it stay set.
        if (!set) {
            *error = "the framework refused the geofence \"" + g.name + "\"";
            return false;
        }
    }
    return true;
}

json takeGeofenceCrossings(int launch) {
    // Resetting to an empty array after the move means the next launch starts fresh and each
    // crossing is reported only once.
    json crossings = std::move(heardCrossings());
    heardCrossings() = json::array();
    for (auto& crossing : crossings) {
        crossing["launch"] = launch;
    }
    return crossings;
}

json geofenceReport(const std::vector<ScenarioGeofence>& geofences, const json& crossings) {
    // The framework numbers the host's geofences from "1", in the order they were set.
    json circles = json::array();
    for (std::size_t i = 0; i < geofences.size(); ++i) {
        const auto& g = geofences[i];
        // Index 0 becomes id "1". A crossing whose id matches no circle still appears in the
        // top-level "crossings", but in no circle's list.
        const std::string id = std::to_string(i + 1);
        json own = json::array();
        for (const auto& crossing : crossings) {
            if (crossing.value("id", std::string()) == id) {
                own.push_back(crossing);
            }
        }
        circles.push_back(
            {{"id", id},
             {"name", g.name},
             {"lat", g.latitude},
             {"lng", g.longitude},
             {"radius", g.radius},
             {"expiresAfterSeconds", g.expiresAt ? json(*g.expiresAt) : json(nullptr)},
             {"crossings", own}});
    }
    return {{"circles", circles}, {"crossings", crossings}};
}

std::string geofenceSvg(const json& geofences, const MapScale& scale) {
    // With no circles there is no layer at all, even if crossings exist.
    if (!geofences.is_object() || geofences["circles"].empty()) {
        return "";
    }
    const auto& num = scale.number;
    std::string svg = "<g id=\"geofences\">\n";
    for (const auto& circle : geofences["circles"]) {
        const double x = scale.x(circle["lng"].get<double>());
        const double y = scale.y(circle["lat"].get<double>());
        // The radius in pixels has a floor of 2, so a geofence with radius 0 still draws as a
        // circle of r=2.
        const double r = std::max(scale.pixels(circle["radius"].get<double>()), 2.0);
        svg += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" + num(r) + "\" fill=\"" +
               kCircleColour + "\" fill-opacity=\"0.08\" stroke=\"" + kCircleColour +
               "\" stroke-width=\"2\" stroke-dasharray=\"6,4\"/>\n";
        // 0.71 is about cos 45°, which puts the name at the circle's upper-right edge.
        scale.label(x + r * 0.71, y - r * 0.71, circle.value("name", std::string()), kCircleColour);
    }
    for (const auto& crossing : geofences["crossings"]) {
        // A crossing heard without a last known location has no place on the map.
        if (!crossing["lat"].is_number() || !crossing["lng"].is_number()) {
            continue;
        }
        svg += triangle(scale, scale.x(crossing["lng"].get<double>()),
                        scale.y(crossing["lat"].get<double>()), crossing["event"] == "enter") +
               "\n";
    }
    svg += "</g>\n";
    return svg;
}

std::vector<std::pair<std::string, std::string>> geofenceLegend(const json& geofences,
                                                                const MapScale& scale) {
    if (!geofences.is_object() || geofences["circles"].empty()) {
        return {};
    }
    // Any event other than "enter" counts as an exit. The counts include crossings without a
    // position, which the map does not draw.
    std::size_t enters = 0;
    std::size_t exits = 0;
    for (const auto& crossing : geofences["crossings"]) {
        (crossing["event"] == "enter" ? enters : exits)++;
    }
    // Pairs of SVG symbol and caption; for example, 2 circles and 3 entries give "geofence (2)"
    // and "geofence entered (3)".
    return {
        {std::string("<circle cx=\"9\" cy=\"0\" r=\"7\" fill=\"none\" stroke=\"") + kCircleColour +
             "\" stroke-width=\"2\" stroke-dasharray=\"3,2\"/>",
         "geofence (" + std::to_string(geofences["circles"].size()) + ")"},
        {triangle(scale, 9, 0, true, 6), "geofence entered (" + std::to_string(enters) + ")"},
        {triangle(scale, 9, 0, false, 6), "geofence left (" + std::to_string(exits) + ")"},
    };
}

json geofenceFeatures(const json& geofences) {
    json features = json::array();
    if (!geofences.is_object()) {
        return features;
    }
    // Coordinates go as [lng, lat], the order GeoJSON uses.
    auto point = [](const json& item, json properties) {
        return json{{"type", "Feature"},
                    {"properties", std::move(properties)},
                    {"geometry", {{"type", "Point"}, {"coordinates", {item["lng"], item["lat"]}}}}};
    };
    for (const auto& circle : geofences["circles"]) {
        features.push_back(point(circle, {{"kind", "geofence"},
                                          {"id", circle["id"]},
                                          {"name", circle["name"]},
                                          {"radius", circle["radius"]}}));
    }
    // As in geofenceSvg, crossings without a position are left out.
    for (const auto& crossing : geofences["crossings"]) {
        if (crossing["lat"].is_number() && crossing["lng"].is_number()) {
            features.push_back(point(crossing, {{"kind", "geofence crossing"},
                                                {"id", crossing["id"]},
                                                {"event", crossing["event"]},
                                                {"time", crossing["time"]}}));
        }
    }
    return features;
}

}  // namespace quorvel::replay
