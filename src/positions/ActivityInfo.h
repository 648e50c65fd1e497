#pragma once
// One motion detection: a motion type, when the activity started, a score and whether it is the
// newest record of the activity upload queue. Records are shared by reference between the
// engines, the fusion and the upload queue (std::shared_ptr): a change made by one holder is seen
// by all of them.
//
// Two JSON forms:
// - stored form, kept by every holder in the store: {"activity": description, "value": score
//   rounded to 10 decimals, "startingDate": wire timestamp, "isLast": Bool};
// - upload form, one item of the motion-activity upload: {"startedAt": wire timestamp, "type":
//   description, "confidence": score unrounded, "isLast": Bool}.
// Reading either never fails: without the type member everything keeps its default (unknown,
// distant past, -1.0, false); a member of the wrong kind keeps its own default.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "positions/QVMotionType.h"

namespace quorvel {

class ActivityInfo {
public:
    ActivityInfo(QVMotionType activity, platform::TimePoint startingDate, double value,
                 bool isLast = false);
    /// The type named by `activity` (QVMotionType::build: unrecognised texts give unknown).
    ActivityInfo(const std::string& activity, platform::TimePoint startingDate, double value,
                 bool isLast = false);

    /// A record read from its stored form. Text that is no JSON object gives the defaults and
    /// "ERROR deserializing activityInfo.json: " + the text on the error channel.
    static std::shared_ptr<ActivityInfo> fromJson(const std::string& json);
    /// A record read from its upload form (an item the backend echoes).
    static std::shared_ptr<ActivityInfo> fromElement(const nlohmann::json& element);

    QVMotionType activity() const { return activity_; }
    void setActivity(QVMotionType activity) { activity_ = activity; }
    platform::TimePoint startingDate() const { return startingDate_; }
    void setStartingDate(platform::TimePoint date) { startingDate_ = date; }
    double value() const { return value_; }
    void setValue(double value) { value_ = value; }
    bool isLast() const { return isLast_; }
    void setIsLast(bool isLast) { isLast_ = isLast; }

    /// The stored form as compact JSON text, or nothing when the score is not a finite number
    /// (the converter logs it).
    std::optional<std::string> toJson() const;
    /// The upload form.
    nlohmann::json buildModelToPush() const;
    /// "activity: walking, startingDate: 2026-03-02 09:00:00 +0000, value: 0.8, isLast: false".
    std::string description() const;
    /// `x` rounded to 10 decimal places, halves away from zero.
    static double truncate(double x);
    /// Same starting date (exactly) and same type.
    bool equalsTo(const ActivityInfo& b) const;

private:
    ActivityInfo();
    /// Reads the four members named as given; without `typeKey` nothing is read.
    void read(const nlohmann::json& object, const char* typeKey, const char* valueKey,
              const char* dateKey);

    QVMotionType activity_;
    platform::TimePoint startingDate_;
    double value_;
    bool isLast_;
};

/// A record held under one String key of the store, in its stored form: loaded on first read and
/// kept, written through on every set; setting none removes the key. A record without stored form
/// is kept in memory only (the key keeps its earlier text), logged with `failureMessage` + the
/// record's text when one is given.
class ActivityInfoPersistence {
public:
    ActivityInfoPersistence(std::string key, std::string failureMessage = "");

    std::shared_ptr<ActivityInfo> get();
    void set(std::shared_ptr<ActivityInfo> record);

private:
    std::string key_;
    std::string failureMessage_;
    std::shared_ptr<ActivityInfo> record_;
};

}  // namespace quorvel
