/*
 * Assembles the module document from its section models: the default constructor reads each
 * section live and adds the stored ids, while the two factories start from the same defaults and
 * then either copy declared keys from stored or backend JSON or fill every section with its own
 * no-text defaults. A private tag constructor supplies the shared starting point for all three.
 */
#include "registration/ModuleModel.h"

#include "base/Costants.h"
#include "consents/DeviceAnalisys.h"
#include "registration/ConfigurationModel.h"
#include "registration/GeoLocationStatusModel.h"
#include "registration_model/DeviceModel.h"
#include "registration_model/HostAppModel.h"
#include "registration_model/SdkModel.h"
#include "storage/PersistentManager.h"

namespace quorvel {

const QVModelValidator::Model<ModuleModel::Field>& ModuleModel::model() {
    static const Model<Field> kModel{{Field::id, AllowedTypes::string},
                                     {Field::hostApp, AllowedTypes::string},
                                     {Field::sdk, AllowedTypes::string},
                                     {Field::device, AllowedTypes::string},
                                     {Field::configuration, AllowedTypes::string},
                                     {Field::geoLocationStatus, AllowedTypes::string},
                                     {Field::oldId, AllowedTypes::string},
                                     {Field::customId, AllowedTypes::string},
                                     {Field::sdkGeneratedId, AllowedTypes::string}};
    return kModel;
}

ModuleModel::ModuleModel(DefaultsOnly) {
    applyDefaults(values_, model());
    // The defaults drop "id" and "oldId", so a built document carries "oldId" only when one is
    // stored and "id" only when it is copied in from JSON.
    values_.erase(rawValue(Field::id));
    values_.erase(rawValue(Field::oldId));
}

ModuleModel::ModuleModel() : ModuleModel(DefaultsOnly{}) {
    values_[rawValue(Field::hostApp)] = HostAppModel().getJson();
    values_[rawValue(Field::sdk)] = SdkModel().getJson();
    values_[rawValue(Field::configuration)] = ConfigurationModel().getJson();
    values_[rawValue(Field::device)] = DeviceModel().getJson();
    values_[rawValue(Field::geoLocationStatus)] = GeoLocationStatusModel().getJson();
    auto& store = PersistentManager::shared();
    // "oldId" and "customId" are added only when the store holds them; otherwise "oldId" stays
    // absent and "customId" keeps its model default.
    if (auto oldId = store.readString(Costants::OLD_CLIENT_ID)) {
        values_[rawValue(Field::oldId)] = *oldId;
    }
    if (auto customId = store.readString(Costants::CUSTOM_ID)) {
        values_[rawValue(Field::customId)] = *customId;
    }
    values_[rawValue(Field::sdkGeneratedId)] = deviceAnalisys().getSdkGeneratedId();
}

ModuleModel ModuleModel::fromJsonString(const std::optional<std::string>& json) {
    ModuleModel document{DefaultsOnly{}};
    if (!json) {
        // With no text every section is filled from its model's no-text defaults, which gives the
        // sync its comparison base when nothing is stored; "customId" and "sdkGeneratedId" keep
        // the model defaults.
        document.values_[rawValue(Field::hostApp)] = HostAppModel(std::nullopt).getJson();
        document.values_[rawValue(Field::sdk)] = SdkModel(std::nullopt).getJson();
        document.values_[rawValue(Field::device)] = DeviceModel(std::nullopt).getJson();
        document.values_[rawValue(Field::geoLocationStatus)] =
            GeoLocationStatusModel(std::nullopt).getJson();
        document.values_[rawValue(Field::configuration)] =
            ConfigurationModel(std::nullopt).getJson();
        return document;
    }
    copyDeclaredKeys(document.values_, json, model());
    return document;
}

ModuleModel ModuleModel::fromJson(const nlohmann::json& json) {
    ModuleModel document{DefaultsOnly{}};
    // Starts from the same defaults as fromJsonString given text, but takes an object that is
    // already parsed.
    copyDeclaredKeys(document.values_, json, model());
    return document;
}

}  // namespace quorvel
