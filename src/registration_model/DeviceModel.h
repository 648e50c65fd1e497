#pragma once
// The "device" section of the module document: {"model": the device's model name, "emulated":
// whether the system runs in the simulator, "osProvidedId": the platform's advertising
// identifier, "os": {"versionName": the OS version}, "installedApps": always an empty list}.
// Built afresh from the platform's device at every use; the crash reports read the model name
// and the OS version from it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class DeviceModel : public QVModelValidator {
public:
    enum class Field { model, emulated, osProvidedId, os, installedApps };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::model:
                return "model";
            case Field::emulated:
                return "emulated";
            case Field::osProvidedId:
                return "osProvidedId";
            case Field::os:
                return "os";
            case Field::installedApps:
                return "installedApps";
        }
        return "";
    }
    static const Model<Field>& model();
    /// The key of the version inside "os".
    static constexpr const char* OS_VERSION_NAME = "versionName";

    /// The "os" object on its own: {"versionName": text}.
    class OSModel : public QVModelValidator {
    public:
        enum class Field { versionName };
        friend constexpr const char* rawValue(Field) { return "versionName"; }
        static const Model<Field>& model();
        explicit OSModel(const std::optional<std::string>& json);
        const nlohmann::json& getJson() const { return values_; }

    private:
        nlohmann::json values_ = nlohmann::json::object();
    };

    /// The section of the running device.
    DeviceModel();
    /// The section read from JSON text (without "osProvidedId" unless the text holds it); no
    /// text gives the empty section ("model" "", "emulated" false, "osProvidedId" "",
    /// "os" {"versionName": ""}, "installedApps" []).
    explicit DeviceModel(const std::optional<std::string>& json);

    /// "model" when it is a text.
    std::optional<std::string> getModel() const { return textAt(values_, "model"); }
    /// "versionName" of "os" when "os" is an object and the version a text.
    std::optional<std::string> getOsVersion() const;
    const nlohmann::json& getJson() const { return values_; }

    /// The model name of a machine identifier ("iPhone7,2" is "iPhone 6"); an identifier the
    /// table does not list is its own name.
    static std::string modelName(const std::string& machineIdentifier);

private:
    void initializationValues();
    void initializationEmptyValues();
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
