#pragma once
// The module document: the JSON description of the device registration that the backend keeps
// under its "modules" resource. Enrolment sends it as the body of its POST; the module sync
// builds it afresh, reads the stored server copy with it and sends the difference.
//
//   {"id": the device id (only in documents read from the backend), "hostApp": {...},
//    "sdk": {...}, "device": {...}, "configuration": {...}, "geoLocationStatus": {...},
//    "oldId": the client id of an earlier installation (only when one is stored),
//    "customId": text, "sdkGeneratedId": the per-installation id}
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class ModuleModel : public QVModelValidator {
public:
    enum class Field {
        id,
        hostApp,
        sdk,
        device,
        configuration,
        geoLocationStatus,
        oldId,
        customId,
        sdkGeneratedId
    };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::id:
                return "id";
            case Field::hostApp:
                return "hostApp";
            case Field::sdk:
                return "sdk";
            case Field::device:
                return "device";
            case Field::configuration:
                return "configuration";
            case Field::geoLocationStatus:
                return "geoLocationStatus";
            case Field::oldId:
                return "oldId";
            case Field::customId:
                return "customId";
            case Field::sdkGeneratedId:
                return "sdkGeneratedId";
        }
        return "";
    }
    static const Model<Field>& model();

    /// The document assembled from the device, the settings and the store.
    ModuleModel();
    /// The document read from JSON text: the declared keys as the text holds them (a section the
    /// text lacks, or every section of a text that does not parse, is the empty text). No text
    /// gives the empty document: each section as its model reads it from no text.
    static ModuleModel fromJsonString(const std::optional<std::string>& json);
    /// The document read from a backend object: its declared keys copied unchanged.
    static ModuleModel fromJson(const nlohmann::json& json);

    /// "id" when it is a text.
    std::optional<std::string> getId() const { return textAt(values_, "id"); }
    const nlohmann::json& getJson() const { return values_; }
    std::optional<std::string> serializeJson() const { return serializeJsonInternal(values_); }

private:
    struct DefaultsOnly {};
    explicit ModuleModel(DefaultsOnly);
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
