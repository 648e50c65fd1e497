/*
 * Builds motion records, reads them from their stored and upload JSON forms, and writes them back
 * out. It also keeps one record cached under a store key. Both readers start from a default record
 * and share read, so missing or ill-typed members leave defaults in place. toJson rounds the score
 * and prefers a hand-built string that matches the writer's key order. ActivityInfoPersistence
 * loads lazily from PersistentManager and writes through on each set.
 */
#include "positions/ActivityInfo.h"

#include <cmath>
#include <map>

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "json/JSONConverter.h"
#include "platform/location/Location.h"
#include "positions/DecimalText.h"
#include "storage/PersistentManager.h"

namespace quorvel {

ActivityInfo::ActivityInfo(QVMotionType activity, platform::TimePoint startingDate, double value,
                           bool isLast)
    : activity_(activity), startingDate_(startingDate), value_(value), isLast_(isLast) {}

ActivityInfo::ActivityInfo(const std::string& activity, platform::TimePoint startingDate,
                           double value, bool isLast)
    : ActivityInfo(QVMotionType::build(activity), startingDate, value, isLast) {}

ActivityInfo::ActivityInfo()
    : ActivityInfo(QVMotionType::unknown, platform::distantPast(), -1.0, false) {}

std::shared_ptr<ActivityInfo> ActivityInfo::fromJson(const std::string& json) {
    // The default constructor is private, so std::make_shared cannot reach it and the pointer is
    // built from new.
    std::shared_ptr<ActivityInfo> record(new ActivityInfo());
    auto object = JSONConverter::deserialize<std::map<std::string, nlohmann::json>>(json);
    // A parse failure still returns a record, never null, holding all the defaults.
    if (!object) {
        Log::logErrors("ERROR deserializing activityInfo.json: " + json);
        return record;
    }
    // The parsed map is turned back into a JSON object so both forms share the same reader.
    record->read(nlohmann::json(*object), "activity", "value", "startingDate");
    return record;
}

std::shared_ptr<ActivityInfo> ActivityInfo::fromElement(const nlohmann::json& element) {
    std::shared_ptr<ActivityInfo> record(new ActivityInfo());
    if (element.is_object()) {
        record->read(element, "type", "confidence", "startedAt");
    }
    return record;
}

void ActivityInfo::read(const nlohmann::json& object, const char* typeKey, const char* valueKey,
                        const char* dateKey) {
    auto type = object.find(typeKey);
    // Without the type key, nothing else is read either, even members that are present.
    if (type == object.end()) {
        return;
    }
    // A type of the wrong kind keeps unknown, yet the other members are still read.
    if (type->is_string()) {
        activity_ = QVMotionType::build(type->get<std::string>());
    }
    auto value = object.find(valueKey);
    if (value != object.end() && value->is_number()) {
        value_ = value->get<double>();
    }
    auto date = object.find(dateKey);
    if (date != object.end() && date->is_string()) {
        startingDate_ = QVDateFormatter::dateUTCFromString(date->get<std::string>());
    }
    // isLast has the same key in both forms.
    auto last = object.find("isLast");
    if (last != object.end() && last->is_boolean()) {
        isLast_ = last->get<bool>();
    }
}

std::optional<std::string> ActivityInfo::toJson() const {
    const double value = truncate(value_);
    // A finite score is needed for the fast path; other values go straight to the converter path
    // below.
    if (std::isfinite(value)) {
        // The text the JSON writer gives for the object below (members in key order), written
        // without building the object; a text it cannot write takes the path below.
        try {
            // Keys appear in alphabetical order (activity, isLast, startingDate, value) to match
            // the object path. dump throws on strings that are not valid UTF-8, which sends them
            // to the object path.
            return "{\"activity\":" + nlohmann::json(activity_.getDescription()).dump() +
                   ",\"isLast\":" + (isLast_ ? "true" : "false") + ",\"startingDate\":" +
                   nlohmann::json(QVDateFormatter::stringFromDate(startingDate_)).dump() +
                   ",\"value\":" + nlohmann::json(value).dump() + "}";
        } catch (const nlohmann::json::exception&) {
        }
    }
    nlohmann::json stored = {{"activity", activity_.getDescription()},
                             {"value", truncate(value_)},
                             {"startingDate", QVDateFormatter::stringFromDate(startingDate_)},
                             {"isLast", isLast_}};
    return JSONConverter::serialize(stored);
}

nlohmann::json ActivityInfo::buildModelToPush() const {
    // The upload form carries the raw score, not the rounded one.
    return {{"startedAt", QVDateFormatter::stringFromDate(startingDate_)},
            {"type", activity_.getDescription()},
            {"confidence", value_},
            {"isLast", isLast_}};
}

std::string ActivityInfo::description() const {
    return "activity: " + activity_.getDescription() +
           ", startingDate: " + platform::formatDateDescription(startingDate_) +
           ", value: " + decimalText(value_) + ", isLast: " + (isLast_ ? "true" : "false");
}

double ActivityInfo::truncate(double x) {
    // For example, 0.123456789012345 scales to 1234567890.12345, rounds to 1234567890 and returns
    // 0.123456789.
    const double scaled = x * 1e10;
    if (!std::isfinite(scaled)) {
        // Beyond what ten decimals can change (or not a number at all): kept as it is.
        return x;
    }
    return std::round(scaled) / 1e10;
}

bool ActivityInfo::equalsTo(const ActivityInfo& b) const {
    // Score and isLast play no part in equality.
    return startingDate_ == b.startingDate_ && activity_ == b.activity_;
}

ActivityInfoPersistence::ActivityInfoPersistence(std::string key, std::string failureMessage)
    : key_(std::move(key)), failureMessage_(std::move(failureMessage)) {}

std::shared_ptr<ActivityInfo> ActivityInfoPersistence::get() {
    // A missing key leaves record_ null, so the store is read again on every call until something
    // is found.
    if (!record_) {
        if (auto text = PersistentManager::shared().readString(key_)) {
            record_ = ActivityInfo::fromJson(*text);
        }
    }
    return record_;
}

void ActivityInfoPersistence::set(std::shared_ptr<ActivityInfo> record) {
    // The cache takes the record even when it cannot be written.
    record_ = record;
    if (!record) {
        PersistentManager::shared().removeString(key_);
    } else if (auto text = record->toJson()) {
        PersistentManager::shared().storeString(key_, *text);
    } else if (!failureMessage_.empty()) {
        Log::logErrors(failureMessage_ + record->description());
    }
}

}  // namespace quorvel
