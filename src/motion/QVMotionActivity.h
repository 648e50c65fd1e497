#pragma once
// The activity value the host receives: the started and the finished activity of every change,
// and the current activity. Its end time is absent while the activity lasts.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"
#include "positions/QVMotionType.h"

namespace quorvel {

class QVMotionActivity : public platform::Object {
public:
    QVMotionActivity(QVMotionType type, platform::TimePoint startTime,
                     std::optional<platform::TimePoint> endTime = std::nullopt);

    QVMotionType type() const { return type_; }
    void setType(QVMotionType type) { type_ = type; }
    platform::TimePoint startTime() const { return startTime_; }
    void setStartTime(platform::TimePoint startTime) { startTime_ = startTime; }
    std::optional<platform::TimePoint> endTime() const { return endTime_; }
    void setEndTime(std::optional<platform::TimePoint> endTime) { endTime_ = endTime; }

    /// "type: <description> start date: <wire timestamp>", then ", end date: <date>" in the
    /// platform's default date text when an end time is present.
    virtual std::string description() const;

    /// {"activityType": integer, "startTime": wire timestamp, "endTime": only when present}.
    virtual nlohmann::json encodeToJson() const;
    /// An activity of such an object; nothing when "activityType" is missing, not a whole number
    /// or not a motion type, or "startTime" is missing or not text.
    static std::shared_ptr<QVMotionActivity> decodeFromJson(const nlohmann::json& json);
    /// The JSON text of `encodeToJson()`, or nothing (logged).
    virtual std::optional<std::string> serializeJsonInternal() const;
    /// An activity read back from JSON text, or nothing (logged).
    static std::shared_ptr<QVMotionActivity> deserializeJsonInternal(const std::string& jsonString);

private:
    QVMotionType type_;
    platform::TimePoint startTime_;
    std::optional<platform::TimePoint> endTime_;
};

}  // namespace quorvel
