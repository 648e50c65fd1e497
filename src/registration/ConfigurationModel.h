#pragma once
// The "configuration" section of the module document: how the framework is set up on this device,
// read afresh from the settings, the store and the platform at every build.
//
//   {"tracking": {"active", "autoStarted", "granularity", "consentMap": {...}},
//    "motionActivity": {"requested", "granted", "registrations": [{"activity", "classes"}]},
//    "push": {"enabled", "backgroundEnabled", "token"},
//    "label": text, "backgroundFetch": Bool}
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

/// The tracking block: the tracking switch, "autoStarted" (always false), the starting
/// granularity in whole metres and the consent snapshot.
class TrackingModel : public QVModelValidator {
public:
    enum class Field { active, autoStarted, granularity, consentsMap };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::active:
                return "active";
            case Field::autoStarted:
                return "autoStarted";
            case Field::granularity:
                return "granularity";
            case Field::consentsMap:
                return "consentMap";
        }
        return "";
    }
    static const Model<Field>& model();

    /// The block of the current settings.
    TrackingModel();
    /// The block read from JSON text; no text gives the defaults.
    explicit TrackingModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

    /// The whole metres of a starting granularity: truncated toward zero; a value that is not a
    /// number gives 0 and one beyond the 64-bit range the nearest end of it.
    static std::int64_t wholeMetres(double granularity);

private:
    nlohmann::json values_ = nlohmann::json::object();
};

/// The motion block: whether the permission was asked for, whether the device offers motion
/// data, and the host classes registered per motion type.
class MotionActivityModel : public QVModelValidator {
public:
    enum class Field { requested, granted, registrations };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::requested:
                return "requested";
            case Field::granted:
                return "granted";
            case Field::registrations:
                return "registrations";
        }
        return "";
    }
    static const Model<Field>& model();

    MotionActivityModel();
    /// The block read from JSON text; no text gives the defaults ("registrations" an empty
    /// object).
    explicit MotionActivityModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

/// The push block: whether a push token is stored, whether the host declares the background mode
/// "remote-notification", and the token.
class PushModel : public QVModelValidator {
public:
    enum class Field { enabled, backgroundEnabled, token };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::enabled:
                return "enabled";
            case Field::backgroundEnabled:
                return "backgroundEnabled";
            case Field::token:
                return "token";
        }
        return "";
    }
    static const Model<Field>& model();

    PushModel();
    explicit PushModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

class ConfigurationModel : public QVModelValidator {
public:
    enum class Field { tracking, motionActivity, push, label, backgroundFetch };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::tracking:
                return "tracking";
            case Field::motionActivity:
                return "motionActivity";
            case Field::push:
                return "push";
            case Field::label:
                return "label";
            case Field::backgroundFetch:
                return "backgroundFetch";
        }
        return "";
    }
    static const Model<Field>& model();

    /// The section of the current settings.
    ConfigurationModel();
    /// The section read from JSON text; no text gives the section of defaults (each block read
    /// from no text).
    explicit ConfigurationModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    void initializationDefaultValues();
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
