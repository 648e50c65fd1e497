#pragma once
// The "geoLocationStatus" section of the module document: whether location services are on and
// which location authorisation the host application holds, read from the platform at the moment
// the section is built:
//   {"enabled": Bool, "permission": {"inUse": Bool, "always": Bool, "denied": Bool}}
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class GeoLocationStatusModel : public QVModelValidator {
public:
    enum class Field { enabled, permission, permissionInUse, permissionAlways, permissionDenied };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::enabled:
                return "enabled";
            case Field::permission:
                return "permission";
            case Field::permissionInUse:
                return "inUse";
            case Field::permissionAlways:
                return "always";
            case Field::permissionDenied:
                return "denied";
        }
        return "";
    }
    /// "enabled" and "permission" only; the other three name the keys inside "permission".
    static const Model<Field>& model();

    /// The permission object on its own: three Booleans, all false by default.
    class PermissionModel : public QVModelValidator {
    public:
        enum class Field { inUse, always, denied };
        friend constexpr const char* rawValue(Field field) {
            switch (field) {
                case Field::inUse:
                    return "inUse";
                case Field::always:
                    return "always";
                case Field::denied:
                    return "denied";
            }
            return "";
        }
        static const Model<Field>& model();
        explicit PermissionModel(const std::optional<std::string>& json);
        const nlohmann::json& getJson() const { return values_; }

    private:
        nlohmann::json values_ = nlohmann::json::object();
    };

    /// The section of this moment.
    GeoLocationStatusModel();
    /// The section read from JSON text; no text gives "enabled" false and the three permission
    /// flags false.
    explicit GeoLocationStatusModel(const std::optional<std::string>& json);
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
