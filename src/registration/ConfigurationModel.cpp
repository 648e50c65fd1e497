#include "registration/ConfigurationModel.h"

#include "facade/Costants.h"
#include "facade/Label.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

const QVModelValidator::Model<TrackingModel::Field>& TrackingModel::model() {
    static const Model<Field> kModel{{Field::active, AllowedTypes::bool_}};
    return kModel;
}

TrackingModel::TrackingModel() {
    applyDefaults(values_, model());
    values_[rawValue(Field::active)] =
        BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
}

TrackingModel::TrackingModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

const QVModelValidator::Model<ConfigurationModel::Field>& ConfigurationModel::model() {
    static const Model<Field> kModel{{Field::tracking, AllowedTypes::string2AnyObject},
                                     {Field::label, AllowedTypes::string}};
    return kModel;
}

ConfigurationModel::ConfigurationModel() {
    applyDefaults(values_, model());
    if (auto label = Label().getLabelSession()) {
        values_[rawValue(Field::label)] = *label;
    }
    values_[rawValue(Field::tracking)] = TrackingModel().getJson();
}

ConfigurationModel::ConfigurationModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    if (!json) {
        values_[rawValue(Field::tracking)] = TrackingModel(std::nullopt).getJson();
        return;
    }
    copyDeclaredKeys(values_, json, model());
}

}  // namespace quorvel
