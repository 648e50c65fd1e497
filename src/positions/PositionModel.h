#pragma once
// The position record that carries one position through the whole pipeline: tracking builds it
// from a platform location, the motion stage writes its motion type, the visit engine and the
// uploader keep, store and send it, the forwarder and the host receive it. Its whole state is one
// JSON object (`values`) that is at once the record in memory, the item uploaded to the backend
// and, written as text, what the store keeps. Readers never fail: a key that is absent or holds a
// value of another kind reads as the fallback of its reader.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"
#include "platform/clock/Clock.h"
#include "positions/QVMotionType.h"

namespace quorvel {

namespace platform {
class Location;
}
class QVLocation;

class PositionModel : public QVModelValidator {
public:
    /// Keys of the record; `speedCurrent`, `speedAverage`, `speedFuture`, `batteryLevel` and
    /// `batteryCharging` name keys inside the "speed" and "battery" objects.
    enum class Field {
        id,
        timestamp,
        confirmedAt,
        lat,
        lng,
        accuracy,
        isLast,
        isPassive,
        provider,
        speed,
        speedCurrent,
        speedAverage,
        speedFuture,
        motionActivity,
        battery,
        batteryLevel,
        batteryCharging,
        bearing,
        verticalAccuracy,
        altitude,
        consentsMap,
    };
    friend const char* rawValue(Field field);
    /// The sixteen top-level keys and the type each must hold.
    static const Model<Field>& model();
    /// The sixteen top-level keys, in their listing order ("id" to "consentsMap").
    static const std::vector<Field>& allValues();

    /// The speed sub-record {"current", "average", "future"}, metres per second (−1: none).
    class SpeedModel : public QVModelValidator {
    public:
        enum class Field { current, average, future };
        friend const char* rawValue(Field field);
        static const Model<Field>& model();
        static const std::vector<Field>& allValues();

        SpeedModel(double currentSpeed, double averageSpeed, double futureSpeed);
        /// The given object replaces the values wholesale.
        static SpeedModel fromJson(const nlohmann::json& json);

        const nlohmann::json& values() const { return values_; }
        void setValues(nlohmann::json values) { values_ = std::move(values); }
        const nlohmann::json& getJson() const { return values_; }
        bool isValid() const { return !firstInvalidField(values_, model()).has_value(); }

    private:
        SpeedModel();
        nlohmann::json values_ = nlohmann::json::object();
    };

    /// The battery sub-record {"level": whole percent, "charging": Bool}.
    class BatteryModel : public QVModelValidator {
    public:
        enum class Field { level, isCharging };
        friend const char* rawValue(Field field);
        static const Model<Field>& model();
        static const std::vector<Field>& allValues();

        /// Reads the device's battery: the level in single precision ×100, truncated (unknown,
        /// negative or not finite: 0); charging true while charging or full, false when unplugged
        /// or unknown. The device's monitoring switch is left as it was.
        BatteryModel();
        /// The given object replaces the values wholesale.
        static BatteryModel fromJson(const nlohmann::json& json);

        const nlohmann::json& values() const { return values_; }
        void setValues(nlohmann::json values) { values_ = std::move(values); }
        const nlohmann::json& getJson() const { return values_; }
        bool isValid() const { return !firstInvalidField(values_, model()).has_value(); }

    private:
        struct DefaultsOnly {};
        explicit BatteryModel(DefaultsOnly);
        nlohmann::json values_ = nlohmann::json::object();
    };

    // --- Construction ------------------------------------------------------------------------
    /// A record of a platform location with the given flag, motion text and speeds.
    PositionModel(const platform::Location& location, bool isLast,
                  const std::string& motionActivity, double speedCurrent, double speedAverage,
                  double speedFuture);
    /// The record the tracker builds for every accepted location: not last, motion "unknown",
    /// current speed the location's own, future speed −1.
    PositionModel(const platform::Location& location, double avgSpeed);
    /// A record of a JSON object: the declared keys it holds are copied unchanged, others ignored.
    static PositionModel fromJson(const nlohmann::json& json);
    /// The same for a dictionary handed over by the platform (a JSON object; anything else gives
    /// the initial values).
    static PositionModel fromJsonDictionary(const nlohmann::json& dictionary);
    /// A record of stored text; text that is not a JSON object gives the initial values.
    static PositionModel fromJsonString(const std::string& jsonString);
    /// The one reading of a stored position record: a JSON object with a finite "lat" in
    /// [-90, 90], "lng" in [-180, 180], a wire "timestamp" and a "confirmedAt" that is a wire
    /// timestamp, or absent or empty (the record then has none of its own: it is confirmed at its
    /// own time). Nothing otherwise, with an error line (the record's defaults would make up a
    /// place at 0,0 timed now, or a confirmation read as now). Every key stays: one the text lacks
    /// has its initial value.
    static std::optional<PositionModel> fromStoredText(const std::string& jsonString);
    /// The same reading for a holder that never reads the confirmation: its "confirmedAt" stays
    /// as stored, whatever it holds.
    static std::optional<PositionModel> fromStoredPlaceAndTime(const std::string& jsonString);
    /// Whether a JSON object holds such a place and position time.
    static bool hasPlaceAndTime(const nlohmann::json& json);
    /// Whether "confirmedAt" reads as the stored reading wants it: a wire timestamp, or no
    /// confirmation of its own (absent, empty or not a text: confirmed at the position's time).
    bool hasReadableConfirmation() const;
    /// A record with equal values (declared keys only) and `sending` false.
    PositionModel copy() const;

    // --- Forms ---------------------------------------------------------------------------------
    const nlohmann::json& values() const { return values_; }
    nlohmann::json& values() { return values_; }
    void setValues(nlohmann::json values) { values_ = std::move(values); }
    /// The upload item: the values themselves.
    const nlohmann::json& getJson() const { return values_; }
    /// The forwarding item {"deviceId", "location": {"latitude", "longitude", "accuracy", "time"},
    /// "custom"}; "time" (seconds since 1970) only when "timestamp" holds text; "custom" null
    /// when none is given.
    nlohmann::json getJsonCustomForward(const std::string& deviceId,
                                        const std::optional<nlohmann::json>& custom) const;
    /// The storage text: compact JSON of the values, or nothing (logged) when they cannot be
    /// written.
    std::optional<std::string> serializeJson() const;
    /// The host value.
    QVLocation getQVLocation() const;
    /// The platform location rebuilt from the record (whole-second time; fallbacks of the
    /// readers).
    platform::Location getLocation() const;
    /// The storage text, or "Empty PositionModel".
    std::string description() const;
    /// "Timestamp: ... - ConfirmAt:... - lat: ... lon: ... - acc: ...", or "" when the record has
    /// no time.
    std::string descriptionShort() const;

    // --- Readers and writers -----------------------------------------------------------------
    void setIsLast(bool isLast);
    bool getSending() const { return sending_; }
    void setSending(bool sending) { sending_ = sending; }
    std::optional<std::string> getId() const;
    /// Stores a text as "id"; nothing leaves "id" as it was.
    void setId(const std::optional<std::string>& id);
    /// "motionActivity" when it holds text, else "unknown".
    std::string getMotionActivity() const;
    void setMotionActivity(const std::string& motionActivity);
    void setMotionType(QVMotionType type);
    void setConfirmedAt(platform::TimePoint date);
    void setConfirmedAt(const std::string& date);
    std::optional<std::string> getTimestamp() const;
    /// "timestamp" parsed as a wire timestamp (an unparsable text reads as now, logged); nothing
    /// when it holds no text.
    std::optional<platform::TimePoint> getDateFromTimestamp() const;
    platform::TimePoint getDateFromTimestampUnwrapped() const;
    /// "confirmedAt" parsed like "timestamp" when it holds text, else `getDateFromTimestamp()`.
    std::optional<platform::TimePoint> getConfirmedAt() const;
    double getLat() const;               // 1000.0 when not a number
    double getLng() const;               // 1000.0 when not a number
    double getAccuracy() const;          // −1.0 when not a number
    double getCurrentSpeed() const;      // −1.0 when absent; sign kept
    double getAvgSpeed() const;          // −1.0 when absent; absolute value
    double getCourse() const;            // −1.0 when not a number
    double getVerticalAccuracy() const;  // −1.0 when not a number
    double getAltitude() const;          // −1.0 when not a number

    // --- Computations --------------------------------------------------------------------------
    /// Relative change of this average speed over the other's; the largest finite double when
    /// the other's is −1.
    double getSpeedIncrease(const PositionModel& position) const;
    /// Haversine distance in metres on a sphere of radius 6371 km.
    double getDistance(const PositionModel& from) const;
    /// Equal position times (both absent included).
    bool equalsTo(const PositionModel& other) const;
    static double ToRadians(double degrees);
    /// Every declared key present with its allowed type, and the speed, battery and consent
    /// objects valid; the first failing key is logged.
    bool isValid() const;

private:
    PositionModel();
    void initializationValues();
    std::optional<double> numberAt(Field field) const;
    std::optional<std::string> textAt(Field field) const;
    std::optional<double> nestedNumber(Field object, const char* key) const;

    nlohmann::json values_ = nlohmann::json::object();
    bool sending_ = false;
    /// The last storage text written and the values it was written from: the upload queue stores
    /// every record it holds at each change, and a record unchanged since is not written again.
    struct Written {
        nlohmann::json values;
        std::string text;
    };
    mutable std::shared_ptr<const Written> written_;
};

}  // namespace quorvel
