#pragma once
// The "configuration" section of the module document: how the framework is set up on this device,
// read afresh from the settings at every build.
//
// stand-in until the owning subsystem lands: the section carries only the tracking block with the
// tracking switch ({"tracking": {"active"}}) and the session label ("label"); the granularity,
// the consent snapshot, the motion, push and background-fetch values are not sent yet.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "registration/QVModelValidator.h"

namespace quorvel {

/// The tracking block: {"active": the tracking switch "QVTrackingEnabledUpdate"}.
class TrackingModel : public QVModelValidator {
public:
    enum class Field { active };
    friend constexpr const char* rawValue(Field) { return "active"; }
    static const Model<Field>& model();

    /// The block of the current settings.
    TrackingModel();
    /// The block read from JSON text; no text gives {"active": false}.
    explicit TrackingModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

class ConfigurationModel : public QVModelValidator {
public:
    enum class Field { tracking, label };
    friend constexpr const char* rawValue(Field field) {
        return field == Field::tracking ? "tracking" : "label";
    }
    static const Model<Field>& model();

    /// The section of the current settings: the tracking block and the session label ("" when
    /// none is stored).
    ConfigurationModel();
    /// The section read from JSON text; no text gives the tracking block read from no text and
    /// an empty label.
    explicit ConfigurationModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
