/*
 * Builds GroupModel values over a JSON object. Each instance starts from the defaults its model
 * declares, then the five-text constructor or one of the two JSON readers fills the declared keys.
 * Keys outside the model never enter values_.
 */
#include "host_services/GroupModel.h"

namespace quorvel {

// Linear, exact and case-sensitive match over the five raw keys, so "ID" or "Id" gives nothing.
std::optional<GroupModel::Field> GroupModel::fieldFromRawValue(std::string_view key) {
    for (Field field : allValues) {
        if (key == rawValue(field)) {
            return field;
        }
    }
    return std::nullopt;
}

const QVModelValidator::Model<GroupModel::Field>& GroupModel::model() {
    // A function-local static, built once on the first call and shared by every group; labels is
    // the only field declared as a list.
    static const Model<Field> kModel{{Field::id, AllowedTypes::string},
                                     {Field::createdAt, AllowedTypes::string},
                                     {Field::name, AllowedTypes::string},
                                     {Field::description, AllowedTypes::string},
                                     {Field::labels, AllowedTypes::stringList}};
    return kModel;
}

GroupModel::GroupModel() {
    initializationValues();
}

// Delegating to the default constructor applies the defaults first; the five assignments then
// overwrite every declared key.
GroupModel::GroupModel(const std::string& id, const std::string& createAt, const std::string& name,
                       const std::string& description, const std::string& labels)
    : GroupModel() {
    values_[rawValue(Field::id)] = id;
    values_[rawValue(Field::createdAt)] = createAt;
    values_[rawValue(Field::name)] = name;
    values_[rawValue(Field::description)] = description;
    values_[rawValue(Field::labels)] = labels;
}

GroupModel GroupModel::fromJson(const nlohmann::json& json) {
    GroupModel group;
    copyDeclaredKeys(group.values_, json, model());
    return group;
}

GroupModel GroupModel::fromJsonString(const std::string& json) {
    GroupModel group;
    // The text goes through the optional-text form of copyDeclaredKeys; when it does not parse,
    // the group keeps the defaults set by the default constructor.
    copyDeclaredKeys(group.values_, std::optional<std::string>(json), model());
    return group;
}

void GroupModel::initializationValues() {
    applyDefaults(values_, model());
}

}  // namespace quorvel
