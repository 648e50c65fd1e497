#pragma once
// The location the host receives: in every tracking-listener delivery, as the last known location
// and in location-history answers. Its visit duration is worked out once, at construction, as the
// confirmation time minus the position time, never negative.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class PositionModel;

class QVLocation : public platform::Object {
public:
    /// The class name the host's object runtime knows this class by.
    static constexpr const char* runtimeClassName = "_TtC7Quorvel10QVLocation";

    /// A value of the host dictionary `getQVLocation()`: a number, a text or a date.
    using Value = std::variant<double, std::string, platform::TimePoint>;

    QVLocation(double latitude, double longitude, platform::TimePoint time,
               std::string motionActivity, platform::TimePoint confirmedAt,
               std::optional<double> accuracy);
    /// A value of a position record, timed (and confirmed) at the record's position time, or the
    /// distant past when it has none; the visit duration is therefore 0.
    explicit QVLocation(const PositionModel& locationModel);

    double latitude() const { return latitude_; }
    void setLatitude(double latitude) { latitude_ = latitude; }
    double longitude() const { return longitude_; }
    void setLongitude(double longitude) { longitude_ = longitude; }
    platform::TimePoint time() const { return time_; }
    void setTime(platform::TimePoint time) { time_ = time; }
    const std::string& motionActivity() const { return motionActivity_; }
    void setMotionActivity(std::string motionActivity) {
        motionActivity_ = std::move(motionActivity);
    }
    double visitDuration() const { return visitDuration_; }
    void setVisitDuration(double seconds) { visitDuration_ = seconds; }
    std::optional<double> accuracy() const { return accuracy_; }
    void setAccuracy(std::optional<double> accuracy) { accuracy_ = accuracy; }

    /// {"latitude", "longitude", "time" (a date), "motionActivity", "visitDuration", "accuracy"
    /// (absent when the accuracy is)}.
    virtual std::map<std::string, Value> getQVLocation() const;
    /// The JSON text of the description dictionary ("time" as a wire timestamp), or
    /// "Empty location..." when it cannot be written.
    virtual std::string description() const;
    /// The same JSON text, or nothing when it cannot be written.
    virtual std::optional<std::string> serializeJsonInternal() const;
    /// A value read back from JSON text; nothing (logged) when the text holds no object or the
    /// object misses a key.
    static std::shared_ptr<QVLocation> deserializeJsonInternal(const std::string& jsonString);
    /// A value of an object holding "latitude", "longitude" and "accuracy" numbers, a "time" text
    /// and a "motionActivity" text; nothing when one is missing or of another kind.
    static std::shared_ptr<QVLocation> decodeFromJson(const nlohmann::json& json);

private:
    nlohmann::json getDescriptionQVLocation() const;

    double latitude_;
    double longitude_;
    platform::TimePoint time_;
    platform::TimePoint confirmedAt_;
    std::string motionActivity_;
    double visitDuration_ = 0;
    std::optional<double> accuracy_;
};

}  // namespace quorvel
