/*
 * Holds the consent snapshot as a JSON object whose two keys are filled in over the model's
 * defaults. Every constructor and factory goes first through the DefaultsOnly constructor, so the
 * defaults are in place before the stored flags, the given texts or the JSON's keys overwrite
 * them. The typed getters read through boolAt, which gives nothing for a missing or non-Boolean
 * value.
 */
#include "consents/ConsentsMapModel.h"

#include "consents/ConsentsStatus.h"

namespace quorvel {

std::optional<ConsentsMapModel::Field> ConsentsMapModel::fieldFromRawValue(std::string_view key) {
    // The comparison is exact: "analysis" gives Field::analisys, while "Analysis" gives nothing.
    for (Field field : {Field::customization_and_adtargeting, Field::analisys}) {
        if (key == rawValue(field)) {
            return field;
        }
    }
    return std::nullopt;
}

const QVModelValidator::Model<ConsentsMapModel::Field>& ConsentsMapModel::model() {
    // Built once, on the first call; both keys are declared Boolean.
    static const Model<Field> kModel{{Field::customization_and_adtargeting, AllowedTypes::bool_},
                                     {Field::analisys, AllowedTypes::bool_}};
    return kModel;
}

ConsentsMapModel::ConsentsMapModel(DefaultsOnly) {
    initializationValues();
}

ConsentsMapModel::ConsentsMapModel() : ConsentsMapModel(DefaultsOnly{}) {
    // The flags come straight from the store through the static readStoredFlags, not from
    // ConsentsStatus::shared(), so taking a snapshot does not build the shared state.
    ConsentsStatus::StoredFlags flags = ConsentsStatus::readStoredFlags();
    values_[rawValue(Field::customization_and_adtargeting)] = flags.customization;
    values_[rawValue(Field::analisys)] = flags.analysis;
}

ConsentsMapModel::ConsentsMapModel(const std::string& customization, const std::string& analisys)
    : ConsentsMapModel(DefaultsOnly{}) {
    // Texts stay texts: with "true" passed here, getCustomization() gives nothing, because boolAt
    // accepts only a JSON Boolean.
    values_[rawValue(Field::customization_and_adtargeting)] = customization;
    values_[rawValue(Field::analisys)] = analisys;
}

ConsentsMapModel ConsentsMapModel::fromJson(const nlohmann::json& json) {
    ConsentsMapModel snapshot{DefaultsOnly{}};
    copyDeclaredKeys(snapshot.values_, json, model());
    return snapshot;
}

ConsentsMapModel ConsentsMapModel::fromJsonString(const std::optional<std::string>& json) {
    ConsentsMapModel snapshot{DefaultsOnly{}};
    copyDeclaredKeys(snapshot.values_, json, model());
    return snapshot;
}

void ConsentsMapModel::initializationValues() {
    applyDefaults(values_, model());
}

std::optional<bool> ConsentsMapModel::boolAt(Field field) const {
    auto found = values_.find(rawValue(field));
    if (found == values_.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

std::optional<bool> ConsentsMapModel::getCustomization() const {
    return boolAt(Field::customization_and_adtargeting);
}

std::optional<bool> ConsentsMapModel::getAnalisys() const {
    return boolAt(Field::analisys);
}

std::vector<std::pair<std::string, std::string>> ConsentsMapModel::getTypeVariables() const {
    return {{"model", "Dictionary<ConsentsMapModel.Field, QVModelValidator.AllowedTypes>"},
            {"values", "Dictionary<String, Any>"}};
}

bool ConsentsMapModel::isValid() const {
    return !firstInvalidField(values_, model()).has_value();
}

}  // namespace quorvel
