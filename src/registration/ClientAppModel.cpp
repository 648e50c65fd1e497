#include "registration/ClientAppModel.h"

namespace quorvel {

const QVModelValidator::Model<ClientAppModel::Field>& ClientAppModel::model() {
    static const Model<Field> kModel{{Field::id, AllowedTypes::string},
                                     {Field::bundleId, AllowedTypes::string}};
    return kModel;
}

ClientAppModel::ClientAppModel(const nlohmann::json& json) {
    applyDefaults(values_, model());
    values_.erase(rawValue(Field::id));
    copyDeclaredKeys(values_, json, model());
}

}  // namespace quorvel
