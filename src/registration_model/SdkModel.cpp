/*
 * Builds the sdk section from the framework's version and build, or from stored JSON text, after
 * putting in defaults for both declared keys.
 */
#include "registration_model/SdkModel.h"

#include "base/VersionAndBuildUtility.h"
#include "json/JsonText.h"

namespace quorvel {

const QVModelValidator::Model<SdkModel::Field>& SdkModel::model() {
    static const Model<Field> kModel{{Field::versionName, AllowedTypes::string},
                                     {Field::versionCode, AllowedTypes::int_}};
    return kModel;
}

SdkModel::SdkModel() {
    applyDefaults(values_, model());
    values_[rawValue(Field::versionName)] = VersionAndBuildUtility::getFrameworkVersion();
    values_[rawValue(Field::versionCode)] = VersionAndBuildUtility::getFrameworkBuild();
}

SdkModel::SdkModel(const std::optional<std::string>& jsonString) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, jsonString, model());
}

std::optional<std::int64_t> SdkModel::getBuild() const {
    auto found = values_.find(rawValue(Field::versionCode));
    if (found == values_.end()) {
        return std::nullopt;
    }
    // A missing key gives nothing; otherwise the result is whatever json_text::wholeNumber makes
    // of the stored value.
    return json_text::wholeNumber(*found);
}

}  // namespace quorvel
