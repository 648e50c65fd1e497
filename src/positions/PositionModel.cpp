/*
 * Defines the position record, whose entire state is one JSON object keyed by the Field names. A
 * record comes from a platform location, from JSON or from stored text; each path starts from the
 * model's defaults, with "id" removed. The speed and battery sub-records and the consent map are
 * embedded as nested objects. Typed readers pull numbers and text out of that object and fall back
 * when a key is absent or of another kind. isValid and the stored-text readers check the same
 * object against the declared model, and serializeJson caches its last text per value set.
 */
#include "positions/PositionModel.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "consents/ConsentsMapModel.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "json/JsonText.h"
#include "platform/app/Application.h"
#include "platform/location/Location.h"
#include "positions/DecimalText.h"
#include "positions/QVLocation.h"

namespace quorvel {

// --- Keys ----------------------------------------------------------------------------------------

const char* rawValue(PositionModel::Field field) {
    using F = PositionModel::Field;
    // speedCurrent, speedAverage, speedFuture, batteryLevel and batteryCharging map to keys inside
    // the nested "speed" and "battery" objects, not to top-level keys.
    switch (field) {
        case F::id:
            return "id";
        case F::timestamp:
            return "timestamp";
        case F::confirmedAt:
            return "confirmedAt";
        case F::lat:
            return "lat";
        case F::lng:
            return "lng";
        case F::accuracy:
            return "accuracy";
        case F::isLast:
            return "isLast";
        case F::isPassive:
            return "isPassive";
        case F::provider:
            return "provider";
        case F::speed:
            return "speed";
        case F::speedCurrent:
            return "current";
        case F::speedAverage:
            return "average";
        case F::speedFuture:
            return "future";
        case F::motionActivity:
            return "motionActivity";
        case F::battery:
            return "battery";
        case F::batteryLevel:
            return "level";
        case F::batteryCharging:
            return "charging";
        case F::bearing:
            return "bearing";
        case F::verticalAccuracy:
            return "verticalAccuracy";
        case F::altitude:
            return "altitude";
        case F::consentsMap:
            return "consentsMap";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "";
}

const char* rawValue(PositionModel::SpeedModel::Field field) {
    using F = PositionModel::SpeedModel::Field;
    switch (field) {
        case F::current:
            return "current";
        case F::average:
            return "average";
        case F::future:
            return "future";
    }
    return "";
}

const char* rawValue(PositionModel::BatteryModel::Field field) {
    // Any value other than level maps to "charging".
    return field == PositionModel::BatteryModel::Field::level ? "level" : "charging";
}

const QVModelValidator::Model<PositionModel::Field>& PositionModel::model() {
    // The model lists only the sixteen top-level keys. The nested speed and battery keys are
    // checked by their own models in isValid.
    static const Model<Field> kModel{
        {Field::id, AllowedTypes::string},
        {Field::timestamp, AllowedTypes::string},
        {Field::confirmedAt, AllowedTypes::string},
        {Field::lat, AllowedTypes::double_},
        {Field::lng, AllowedTypes::double_},
        {Field::accuracy, AllowedTypes::double_},
        {Field::isLast, AllowedTypes::bool_},
        {Field::isPassive, AllowedTypes::bool_},
        {Field::provider, AllowedTypes::string},
        {Field::speed, AllowedTypes::string2AnyObject},
        {Field::motionActivity, AllowedTypes::motionActivity},
        {Field::battery, AllowedTypes::string2AnyObject},
        {Field::bearing, AllowedTypes::double_},
        {Field::verticalAccuracy, AllowedTypes::double_},
        {Field::altitude, AllowedTypes::double_},
        {Field::consentsMap, AllowedTypes::string2AnyObject},
    };
    return kModel;
}

const QVModelValidator::Model<PositionModel::SpeedModel::Field>&
PositionModel::SpeedModel::model() {
    static const Model<Field> kModel{{Field::current, AllowedTypes::double_},
                                     {Field::average, AllowedTypes::double_},
                                     {Field::future, AllowedTypes::double_}};
    return kModel;
}

const QVModelValidator::Model<PositionModel::BatteryModel::Field>&
PositionModel::BatteryModel::model() {
    static const Model<Field> kModel{{Field::level, AllowedTypes::int_},
                                     {Field::isCharging, AllowedTypes::bool_}};
    return kModel;
}

// --- Sub-records ---------------------------------------------------------------------------------

PositionModel::SpeedModel::SpeedModel() {
    // The defaults give every speed key a value before the constructor below overwrites all three.
    applyDefaults(values_, model());
}

PositionModel::SpeedModel::SpeedModel(double currentSpeed, double averageSpeed, double futureSpeed)
    : SpeedModel() {
    values_[rawValue(Field::average)] = averageSpeed;
    values_[rawValue(Field::current)] = currentSpeed;
    values_[rawValue(Field::future)] = futureSpeed;
}

PositionModel::SpeedModel PositionModel::SpeedModel::fromJson(const nlohmann::json& json) {
    SpeedModel speed;
    // Replaces the defaults wholesale, so a key the given object lacks is absent afterwards rather
    // than defaulted.
    speed.values_ = json;
    return speed;
}

PositionModel::BatteryModel::BatteryModel(DefaultsOnly) {
    // The DefaultsOnly form skips the device reading, so fromJson below can rebuild a record
    // without touching the battery.
    applyDefaults(values_, model());
}

PositionModel::BatteryModel::BatteryModel() : BatteryModel(DefaultsOnly{}) {
    auto& application = platform::Application::shared();
    auto& device = application.device();
    // Monitoring is switched on only for these two readings and then put back as it was, so a
    // host that monitors the battery itself keeps its setting.
    const bool wasMonitoring = device.batteryMonitoringEnabled;
    device.batteryMonitoringEnabled = true;
    const float level = application.batteryLevel();
    const platform::BatteryState state = application.batteryState();
    device.batteryMonitoringEnabled = wasMonitoring;

    // The percent is computed in single precision, as the device reports the level.
    const float percent = level * 100.0f;
    int wholePercent = 0;
    if (std::isfinite(percent) && percent > 0.0f) {
        // For example, a level of 0.567 gives 56.7 and then 56. A level of −1 gives −100, which
        // fails the > 0 test and stays 0. A NaN level also stays 0. A level of 1.0 or more is
        // capped at 100.
        wholePercent = percent >= 100.0f ? 100 : static_cast<int>(percent);
    }
    values_[rawValue(Field::level)] = wholePercent;
    // With an unknown state the "charging" key keeps the value applyDefaults gave it.
    if (state != platform::BatteryState::Unknown) {
        values_[rawValue(Field::isCharging)] = state != platform::BatteryState::Unplugged;
    }
}

PositionModel::BatteryModel PositionModel::BatteryModel::fromJson(const nlohmann::json& json) {
    BatteryModel battery{DefaultsOnly{}};
    battery.values_ = json;
    return battery;
}

// --- Construction --------------------------------------------------------------------------------

PositionModel::PositionModel() {
    initializationValues();
}

void PositionModel::initializationValues() {
    applyDefaults(values_, model());
    // A new record has no "id" until setId stores one, so getId reads nothing.
    values_.erase(rawValue(Field::id));
    // Also clears the sending flag.
    sending_ = false;
}

PositionModel::PositionModel(const platform::Location& location, bool isLast,
                             const std::string& motionActivity, double speedCurrent,
                             double speedAverage, double speedFuture)
    : PositionModel() {
    values_[rawValue(Field::timestamp)] = QVDateFormatter::stringFromDate(location.timestamp());
    // A fresh fix counts as confirmed at its own time. Later confirmations overwrite only
    // "confirmedAt".
    values_[rawValue(Field::confirmedAt)] = QVDateFormatter::stringFromDate(location.timestamp());
    values_[rawValue(Field::lat)] = location.coordinate().latitude;
    values_[rawValue(Field::lng)] = location.coordinate().longitude;
    values_[rawValue(Field::accuracy)] = location.horizontalAccuracy();
    values_[rawValue(Field::isLast)] = isLast;
    values_[rawValue(Field::isPassive)] = false;
    // NaN compares false, so a fix without a usable accuracy is "network".
    values_[rawValue(Field::provider)] = location.horizontalAccuracy() < 20.0 ? "gps" : "network";
    values_[rawValue(Field::bearing)] = location.course();
    values_[rawValue(Field::verticalAccuracy)] = location.verticalAccuracy();
    values_[rawValue(Field::altitude)] = location.altitude();
    values_[rawValue(Field::motionActivity)] = motionActivity;
    values_[rawValue(Field::speed)] = SpeedModel(speedCurrent, speedAverage, speedFuture).getJson();
    // Each construction reads the device battery anew and embeds the current consent map as an
    // object.
    values_[rawValue(Field::battery)] = BatteryModel().getJson();
    values_[rawValue(Field::consentsMap)] = ConsentsMapModel().getJson();
}

PositionModel::PositionModel(const platform::Location& location, double avgSpeed)
    : PositionModel(location, false, QVMotionType(QVMotionType::unknown).getDescription(),
                    location.speed(), avgSpeed, -1.0) {}

PositionModel PositionModel::fromJson(const nlohmann::json& json) {
    PositionModel record;
    // Starts from the initial values, so a declared key the object lacks keeps its default, "id"
    // stays absent unless given, and undeclared keys are dropped.
    copyDeclaredKeys(record.values_, json, model());
    return record;
}

PositionModel PositionModel::fromJsonDictionary(const nlohmann::json& dictionary) {
    return fromJson(dictionary);
}

const std::vector<PositionModel::Field>& PositionModel::allValues() {
    static const std::vector<Field> values{
        Field::id,       Field::timestamp,        Field::lat,       Field::lng,
        Field::accuracy, Field::isLast,           Field::isPassive, Field::provider,
        Field::speed,    Field::motionActivity,   Field::battery,   Field::confirmedAt,
        Field::bearing,  Field::verticalAccuracy, Field::altitude,  Field::consentsMap};
    return values;
}

const std::vector<PositionModel::SpeedModel::Field>& PositionModel::SpeedModel::allValues() {
    static const std::vector<Field> values{Field::current, Field::average, Field::future};
    return values;
}

const std::vector<PositionModel::BatteryModel::Field>& PositionModel::BatteryModel::allValues() {
    static const std::vector<Field> values{Field::level, Field::isCharging};
    return values;
}

PositionModel PositionModel::fromJsonString(const std::string& jsonString) {
    PositionModel record;
    // The text form goes through the same key copy, so text that is not a JSON object leaves the
    // initial values untouched.
    copyDeclaredKeys(record.values_, std::optional<std::string>(jsonString), model());
    return record;
}

bool PositionModel::hasPlaceAndTime(const nlohmann::json& json) {
    if (!json.is_object()) {
        return false;
    }
    auto coordinate = [&](const char* key, double limit) {
        auto found = json.find(key);
        if (found == json.end() || !found->is_number()) {
            return false;
        }
        const double value = found->get<double>();
        // For example, a "lat" of 91 or an integer "lng" of −181 fails, while an integer "lat" of
        // 45 passes, because any JSON number is read as double.
        return std::isfinite(value) && std::fabs(value) <= limit;
    };
    auto timestamp = json.find(rawValue(Field::timestamp));
    return coordinate("lat", 90.0) && coordinate("lng", 180.0) && timestamp != json.end() &&
           timestamp->is_string() &&
           QVDateFormatter::isWireTimestamp(timestamp->get<std::string>());
}

namespace {

const std::string kUnreadableStoredPosition =
    "positionmodel - a stored position without a valid lat, lng or timestamp is left out";

}  // namespace

std::optional<PositionModel> PositionModel::fromStoredPlaceAndTime(const std::string& jsonString) {
    json_text::ParseResult parsed = json_text::parse(jsonString);
    // Text that does not parse and a parsed value without a usable place and time both give
    // nothing, with one and the same error line.
    if (!parsed.value || !hasPlaceAndTime(*parsed.value)) {
        Log::logErrors(kUnreadableStoredPosition);
        return std::nullopt;
    }
    return fromJson(*parsed.value);
}

std::optional<PositionModel> PositionModel::fromStoredText(const std::string& jsonString) {
    auto record = fromStoredPlaceAndTime(jsonString);
    if (!record) {
        return std::nullopt;
    }
    // The confirmation check runs on the built record, so a "confirmedAt" the text lacked has
    // already taken its initial value here.
    if (!record->hasReadableConfirmation()) {
        Log::logErrors(kUnreadableStoredPosition);
        return std::nullopt;
    }
    return record;
}

bool PositionModel::hasReadableConfirmation() const {
    // Absent, its initial empty text or no text: the position is confirmed at its own time
    // (getConfirmedAt).
    auto text = textAt(Field::confirmedAt);
    // A "confirmedAt" holding a number or other non-text also passes, because textAt reports it as
    // absent.
    return !text || text->empty() || QVDateFormatter::isWireTimestamp(*text);
}

PositionModel PositionModel::copy() const {
    // Going through fromJson drops undeclared keys, resets the sending flag and leaves the cached
    // storage text behind.
    return fromJson(values_);
}

// --- Readers -------------------------------------------------------------------------------------

std::optional<double> PositionModel::numberAt(Field field) const {
    auto found = values_.find(rawValue(field));
    // Integer and floating JSON numbers are both accepted and returned as double.
    if (found == values_.end() || !found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
}

std::optional<std::string> PositionModel::textAt(Field field) const {
    auto found = values_.find(rawValue(field));
    if (found == values_.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<double> PositionModel::nestedNumber(Field object, const char* key) const {
    auto found = values_.find(rawValue(object));
    if (found == values_.end() || !found->is_object()) {
        return std::nullopt;
    }
    auto inner = found->find(key);
    if (inner == found->end() || !inner->is_number()) {
        return std::nullopt;
    }
    return inner->get<double>();
}

void PositionModel::setIsLast(bool isLast) {
    values_[rawValue(Field::isLast)] = isLast;
}

std::optional<std::string> PositionModel::getId() const {
    return textAt(Field::id);
}

void PositionModel::setId(const std::optional<std::string>& id) {
    // Passing nothing leaves an existing "id" unchanged. There is no way here to remove it.
    if (id) {
        values_[rawValue(Field::id)] = *id;
    }
}

std::string PositionModel::getMotionActivity() const {
    return textAt(Field::motionActivity)
        .value_or(QVMotionType(QVMotionType::unknown).getDescription());
}

void PositionModel::setMotionActivity(const std::string& motionActivity) {
    values_[rawValue(Field::motionActivity)] = motionActivity;
}

void PositionModel::setMotionType(QVMotionType type) {
    setMotionActivity(type.getDescription());
}

void PositionModel::setConfirmedAt(platform::TimePoint date) {
    setConfirmedAt(QVDateFormatter::stringFromDate(date));
}

void PositionModel::setConfirmedAt(const std::string& date) {
    values_[rawValue(Field::confirmedAt)] = date;
}

std::optional<std::string> PositionModel::getTimestamp() const {
    return textAt(Field::timestamp);
}

std::optional<platform::TimePoint> PositionModel::getDateFromTimestamp() const {
    auto text = getTimestamp();
    if (!text) {
        return std::nullopt;
    }
    return QVDateFormatter::dateUTCFromString(*text);
}

platform::TimePoint PositionModel::getDateFromTimestampUnwrapped() const {
    return getDateFromTimestamp().value_or(platform::Clock::now());
}

std::optional<platform::TimePoint> PositionModel::getConfirmedAt() const {
    if (auto text = textAt(Field::confirmedAt)) {
        // Only an empty text takes this branch. Non-empty text that does not parse is handled
        // inside dateUTCFromString.
        if (text->empty()) {
            // No confirmation of its own (the initial value): the position is confirmed at its
            // own time, not now, which would make up a stay lasting until this read.
            Log::logErrors("ERROR string date: ");
            return getDateFromTimestamp();
        }
        return QVDateFormatter::dateUTCFromString(*text);
    }
    return getDateFromTimestamp();
}

double PositionModel::getLat() const {
    // 1000 lies outside any real latitude or longitude, so this fallback is never mistaken for a
    // place.
    return numberAt(Field::lat).value_or(1000.0);
}
double PositionModel::getLng() const {
    return numberAt(Field::lng).value_or(1000.0);
}
double PositionModel::getAccuracy() const {
    return numberAt(Field::accuracy).value_or(-1.0);
}
double PositionModel::getCourse() const {
    return numberAt(Field::bearing).value_or(-1.0);
}
double PositionModel::getVerticalAccuracy() const {
    return numberAt(Field::verticalAccuracy).value_or(-1.0);
}
double PositionModel::getAltitude() const {
    return numberAt(Field::altitude).value_or(-1.0);
}

double PositionModel::getCurrentSpeed() const {
    return nestedNumber(Field::speed, rawValue(Field::speedCurrent)).value_or(-1.0);
}

double PositionModel::getAvgSpeed() const {
    auto average = nestedNumber(Field::speed, rawValue(Field::speedAverage));
    // The sign of a stored average is dropped: for example, −3.5 reads as 3.5.
    return average ? std::fabs(*average) : -1.0;
}

// --- Forms ---------------------------------------------------------------------------------------

nlohmann::json PositionModel::getJsonCustomForward(
    const std::string& deviceId, const std::optional<nlohmann::json>& custom) const {
    nlohmann::json location = {
        {"latitude", getLat()}, {"longitude", getLng()}, {"accuracy", getAccuracy()}};
    if (auto text = getTimestamp()) {
        // Whole seconds since 1970 of the parsed timestamp. Without text the "time" key is omitted
        // rather than set to null.
        location["time"] = platform::toEpochSeconds(QVDateFormatter::dateUTCFromString(*text));
    }
    return {{"deviceId", deviceId},
            {"location", std::move(location)},
            {"custom", custom ? *custom : nlohmann::json(nullptr)}};
}

std::optional<std::string> PositionModel::serializeJson() const {
    // The cache is reused only while the current values write alike to those it was made from. Any
    // change through values() or the setters therefore forces a new write.
    if (written_ && json_text::writtenAlike(written_->values, values_)) {
        return written_->text;
    }
    auto text = serializeJsonInternal(values_);
    if (text) {
        // Only a successful write replaces the cache, so after a failed write the old entry stays.
        // It can match again only once the values return to what they were.
        written_ = std::make_shared<const Written>(Written{values_, *text});
    }
    return text;
}

QVLocation PositionModel::getQVLocation() const {
    // A missing position time or confirmation becomes the distant past, not now. Because
    // getConfirmedAt falls back to the timestamp, a missing confirmation alone still gives the
    // position's time.
    return QVLocation(getLat(), getLng(), getDateFromTimestamp().value_or(platform::distantPast()),
                      getMotionActivity(), getConfirmedAt().value_or(platform::distantPast()),
                      getAccuracy());
}

platform::Location PositionModel::getLocation() const {
    // Without a timestamp the current time is formatted and parsed back, so the rebuilt location
    // carries the wire format's precision.
    std::string timestamp =
        getTimestamp().value_or(QVDateFormatter::stringFromDate(platform::Clock::now()));
    return platform::Location({getLat(), getLng()}, getAltitude(), getAccuracy(),
                              getVerticalAccuracy(), getCourse(), getCurrentSpeed(),
                              QVDateFormatter::dateUTCFromString(timestamp));
}

std::string PositionModel::description() const {
    return serializeJson().value_or("Empty PositionModel");
}

std::string PositionModel::descriptionShort() const {
    auto confirmedAt = getConfirmedAt();
    // getConfirmedAt already falls back to the timestamp, so this empty result comes only when
    // neither key holds text.
    if (!confirmedAt) {
        return "";
    }
    return "Timestamp: " + getTimestamp().value_or("Nil") +
           " - ConfirmAt:" + QVDateFormatter::stringFromDate(*confirmedAt) +
           " - lat: " + decimalText(getLat()) + " lon: " + decimalText(getLng()) +
           " - acc: " + decimalText(getAccuracy());
}

// --- Computations --------------------------------------------------------------------------------

double PositionModel::getSpeedIncrease(const PositionModel& position) const {
    const double other = position.getAvgSpeed();
    if (other == -1.0) {
        // The largest finite double marks a comparison the other position's missing average cannot
        // support.
        return std::numeric_limits<double>::max();
    }
    // For example, an average of 15 against another of 10 gives (15 − 10) / 10 = 0.5.
    return (getAvgSpeed() - other) / other;
}

double PositionModel::ToRadians(double degrees) {
    const double factor = std::numbers::pi / 180.0;
    // For example, 180 degrees gives pi.
    return degrees * factor;
}

double PositionModel::getDistance(const PositionModel& from) const {
    const double lat1 = getLat();
    const double lng1 = getLng();
    const double lat2 = from.getLat();
    const double lng2 = from.getLng();
    const double dLat = ToRadians(lat2 - lat1);
    const double dLng = ToRadians(lng2 - lng1);
    const double sinLat = std::sin(dLat / 2.0);
    const double sinLng = std::sin(dLng / 2.0);
    const double a =
        sinLat * sinLat + std::cos(ToRadians(lat1)) * std::cos(ToRadians(lat2)) * sinLng * sinLng;
    // c is the central angle in radians. Multiplying by 6371 km in metres gives the arc length, so
    // a difference of one degree of latitude comes to about 111,195 m.
    const double c = 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    return c * 6371.0 * 1000.0;
}

bool PositionModel::equalsTo(const PositionModel& other) const {
    // Only position times are compared: two records at different places with the same timestamp
    // count as equal.
    return getDateFromTimestamp() == other.getDateFromTimestamp();
}

bool PositionModel::isValid() const {
    if (auto failed = firstInvalidField(values_, model())) {
        Log::logErrors(std::string("positionmodel - false on ") + rawValue(*failed) + " key");
        return false;
    }
    if (!hasPlaceAndTime(values_)) {
        Log::logErrors("positionmodel - false on lat, lng or timestamp value");
        return false;
    }
    // at() is reached only after the declared-key check above has passed, so each of these lookups
    // finds a key.
    const auto& speed = values_.at(rawValue(Field::speed));
    // A nested value that is not an object is not rechecked here; its type was already judged by
    // the top-level model.
    if (speed.is_object() && !SpeedModel::fromJson(speed).isValid()) {
        return false;
    }
    const auto& battery = values_.at(rawValue(Field::battery));
    if (battery.is_object() && !BatteryModel::fromJson(battery).isValid()) {
        return false;
    }
    const auto& consents = values_.at(rawValue(Field::consentsMap));
    // The consent map is checked by its own model's rules, through a record rebuilt from the
    // stored object.
    if (consents.is_object() && !ConsentsMapModel::fromJson(consents).isValid()) {
        return false;
    }
    return true;
}

}  // namespace quorvel
