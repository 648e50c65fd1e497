/*
 * Converts a position into the value handed out, with latitude, longitude, time, motion activity,
 * visit duration and optional accuracy. Two outputs are built: a dictionary with the time as a
 * date, and JSON with the time as a wire timestamp. The JSON feeds description and serialization.
 * decodeFromJson reads that JSON form back.
 */
#include "positions/QVLocation.h"

#include <algorithm>

#include "base/QVModelValidator.h"
#include "diagnostics/QVDateFormatter.h"
#include "json/JsonText.h"
#include "positions/PositionModel.h"

namespace quorvel {

// The duration is worked in epoch seconds and clamped at zero. For example, time 1000 and
// confirmedAt 1360 give 360. A confirmedAt of 900 gives 0, not -100.
QVLocation::QVLocation(double latitude, double longitude, platform::TimePoint time,
                       std::string motionActivity, platform::TimePoint confirmedAt,
                       std::optional<double> accuracy)
    : latitude_(latitude),
      longitude_(longitude),
      time_(time),
      confirmedAt_(confirmedAt),
      motionActivity_(std::move(motionActivity)),
      visitDuration_(
          std::max(0.0, platform::toEpochSeconds(confirmedAt) - platform::toEpochSeconds(time))),
      accuracy_(accuracy) {}

// The record's position time is passed as both time and confirmedAt, so the duration subtraction
// is always 0. A record with no readable time uses the distant past for both.
QVLocation::QVLocation(const PositionModel& locationModel)
    : QVLocation(locationModel.getLat(), locationModel.getLng(),
                 locationModel.getDateFromTimestamp().value_or(platform::distantPast()),
                 locationModel.getMotionActivity(),
                 locationModel.getDateFromTimestamp().value_or(platform::distantPast()),
                 locationModel.getAccuracy()) {}

// confirmedAt_ is used only to work out visitDuration_ and appears in neither output. Accuracy is
// added only when present, so the key is absent rather than null.
std::map<std::string, QVLocation::Value> QVLocation::getQVLocation() const {
    std::map<std::string, Value> out{{"latitude", latitude_},
                                     {"longitude", longitude_},
                                     {"time", time_},
                                     {"motionActivity", motionActivity_},
                                     {"visitDuration", visitDuration_}};
    if (accuracy_) {
        out.emplace("accuracy", *accuracy_);
    }
    return out;
}

// Same keys as getQVLocation, but "time" goes through QVDateFormatter::stringFromDate so the
// object can be written as JSON text.
nlohmann::json QVLocation::getDescriptionQVLocation() const {
    nlohmann::json out = {{"latitude", latitude_},
                          {"longitude", longitude_},
                          {"time", QVDateFormatter::stringFromDate(time_)},
                          {"visitDuration", visitDuration_},
                          {"motionActivity", motionActivity_}};
    if (accuracy_) {
        out["accuracy"] = *accuracy_;
    }
    return out;
}

std::string QVLocation::description() const {
    return QVModelValidator::serializeJsonInternal(getDescriptionQVLocation())
        .value_or("Empty location...");
}

std::optional<std::string> QVLocation::serializeJsonInternal() const {
    return json_text::writeLogged(getDescriptionQVLocation(),
                                  "QVLocation - invalid json to convert",
                                  "Failed to convert to string: ");
}

std::shared_ptr<QVLocation> QVLocation::deserializeJsonInternal(const std::string& jsonString) {
    auto object = json_text::parseObjectLogged(jsonString, "QVLocation");
    // A failed parse (already logged) and an object that decodeFromJson rejects both give nullptr.
    return object ? decodeFromJson(*object) : nullptr;
}

std::shared_ptr<QVLocation> QVLocation::decodeFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return nullptr;
    }
    // Each key must hold a JSON number. A number stored as text counts as missing.
    auto number = [&json](const char* key) -> std::optional<double> {
        auto found = json.find(key);
        if (found == json.end() || !found->is_number()) {
            return std::nullopt;
        }
        return found->get<double>();
    };
    auto text = [&json](const char* key) -> std::optional<std::string> {
        auto found = json.find(key);
        if (found == json.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    auto latitude = number("latitude");
    auto longitude = number("longitude");
    auto time = text("time");
    auto motionActivity = text("motionActivity");
    auto accuracy = number("accuracy");
    // Accuracy is optional in the constructor but required here. An object without "accuracy", as
    // written for a value with none, decodes to nothing.
    if (!latitude || !longitude || !time || !motionActivity || !accuracy) {
        return nullptr;
    }
    // The one parsed time serves as both time and confirmedAt. A decoded value therefore has visit
    // duration 0, whatever "visitDuration" the text held.
    platform::TimePoint date = QVDateFormatter::dateUTCFromString(*time);
    return std::make_shared<QVLocation>(*latitude, *longitude, date, *motionActivity, date,
                                        *accuracy);
}

}  // namespace quorvel
