/*
 * Converts the host-facing activity value to text and JSON and back. description and encodeToJson
 * write the start, and the end when there is one, through QVDateFormatter. decodeFromJson reads
 * such an object back and rejects one without a valid motion type or a text start. The two
 * Internal methods wrap these with JSON text through json_text's logged helpers.
 */
#include "motion/QVMotionActivity.h"

#include "diagnostics/QVDateFormatter.h"
#include "json/JsonText.h"
#include "platform/location/Location.h"

namespace quorvel {

QVMotionActivity::QVMotionActivity(QVMotionType type, platform::TimePoint startTime,
                                   std::optional<platform::TimePoint> endTime)
    : type_(type), startTime_(startTime), endTime_(endTime) {}

std::string QVMotionActivity::description() const {
    std::string text = "type: " + type_.getDescription() +
                       " start date: " + QVDateFormatter::stringFromDate(startTime_);
    if (endTime_) {
        text += ", end date: " + platform::formatDateDescription(*endTime_);
    }
    return text;
}

nlohmann::json QVMotionActivity::encodeToJson() const {
    nlohmann::json json = {{"activityType", type_.rawValue()},
                           {"startTime", QVDateFormatter::stringFromDate(startTime_)}};
    if (endTime_) {
        json["endTime"] = QVDateFormatter::stringFromDate(*endTime_);
    }
    return json;
}

std::shared_ptr<QVMotionActivity> QVMotionActivity::decodeFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return nullptr;
    }
    auto typeValue = json.find("activityType");
    auto startValue = json.find("startTime");
    if (typeValue == json.end() || startValue == json.end() || !startValue->is_string()) {
        return nullptr;
    }
    // The type must pass json_text::wholeNumber and then QVMotionType::fromRawValue; a fractional
    // or out-of-range value gives nothing.
    auto raw = json_text::wholeNumber(*typeValue);
    auto type = raw ? QVMotionType::fromRawValue(*raw) : std::nullopt;
    if (!type) {
        return nullptr;
    }
    std::optional<platform::TimePoint> endTime;
    auto endValue = json.find("endTime");
    // An "endTime" that is not text is ignored rather than rejected, so the activity is read as
    // still lasting.
    if (endValue != json.end() && endValue->is_string()) {
        endTime = QVDateFormatter::dateUTCFromString(endValue->get<std::string>());
    }
    return std::make_shared<QVMotionActivity>(
        *type, QVDateFormatter::dateUTCFromString(startValue->get<std::string>()), endTime);
}

std::optional<std::string> QVMotionActivity::serializeJsonInternal() const {
    return json_text::writeLogged(encodeToJson(), "QVMotionActivity - invalid json to convert",
                                  "Failed to convert to string: ");
}

std::shared_ptr<QVMotionActivity> QVMotionActivity::deserializeJsonInternal(
    const std::string& jsonString) {
    auto object = json_text::parseObjectLogged(jsonString, "QVMotionActivity");
    // A text that does not parse as a JSON object gives nothing and is never decoded.
    return object ? decodeFromJson(*object) : nullptr;
}

}  // namespace quorvel
