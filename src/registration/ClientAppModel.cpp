/*
 * Builds the client-app answer from fixed key defaults, then copies in the answer's declared keys.
 */
#include "registration/ClientAppModel.h"

namespace quorvel {

const QVModelValidator::Model<ClientAppModel::Field>& ClientAppModel::model() {
    static const Model<Field> kModel{{Field::id, AllowedTypes::string},
                                     {Field::bundleId, AllowedTypes::string}};
    return kModel;
}

void ClientAppModel::initializationValues() {
    applyDefaults(values_, model());
    // Removes the default for "id", so only an answer's own "id" fills it.
    values_.erase(rawValue(Field::id));
}

ClientAppModel::ClientAppModel(const nlohmann::json& json) {
    initializationValues();
    copyDeclaredKeys(values_, json, model());
}

}  // namespace quorvel
