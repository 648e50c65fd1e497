/*
 * Builds the location section either live from the platform location manager or from stored JSON
 * text, with a nested permission model that supplies the three-flag defaults; model() declares
 * only the two top-level keys that defaults and copying act on.
 */
#include "registration/GeoLocationStatusModel.h"

#include "platform/location/LocationManager.h"

namespace quorvel {

const QVModelValidator::Model<GeoLocationStatusModel::Field>& GeoLocationStatusModel::model() {
    static const Model<Field> kModel{{Field::enabled, AllowedTypes::bool_},
                                     {Field::permission, AllowedTypes::string2AnyObject}};
    return kModel;
}

const QVModelValidator::Model<GeoLocationStatusModel::PermissionModel::Field>&
GeoLocationStatusModel::PermissionModel::model() {
    static const Model<Field> kModel{{Field::inUse, AllowedTypes::bool_},
                                     {Field::always, AllowedTypes::bool_},
                                     {Field::denied, AllowedTypes::bool_}};
    return kModel;
}

GeoLocationStatusModel::PermissionModel::PermissionModel(const std::optional<std::string>& json) {
    // Defaults are applied first and declared keys from the text are copied over them, so a key
    // the text lacks keeps its default.
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

GeoLocationStatusModel::GeoLocationStatusModel() {
    using platform::AuthorizationStatus;
    applyDefaults(values_, model());
    values_[rawValue(Field::enabled)] = platform::LocationManager::locationServicesEnabled();
    const AuthorizationStatus status = platform::LocationManager::authorizationStatus();
    // The platform status maps to three flags: AuthorizedAlways gives inUse and always true,
    // AuthorizedWhenInUse only inUse, Denied only denied, and any other status all three false.
    values_[rawValue(Field::permission)] = {
        {rawValue(Field::permissionInUse), status == AuthorizationStatus::AuthorizedAlways ||
                                               status == AuthorizationStatus::AuthorizedWhenInUse},
        {rawValue(Field::permissionAlways), status == AuthorizationStatus::AuthorizedAlways},
        {rawValue(Field::permissionDenied), status == AuthorizationStatus::Denied}};
}

GeoLocationStatusModel::GeoLocationStatusModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    if (!json) {
        // With no text, the default of "permission" is replaced by the nested model's defaults, so
        // the section keeps its three-flag shape.
        values_[rawValue(Field::permission)] = PermissionModel(std::nullopt).getJson();
        return;
    }
    copyDeclaredKeys(values_, json, model());
}

}  // namespace quorvel
