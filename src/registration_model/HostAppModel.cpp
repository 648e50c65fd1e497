/*
 * Builds the host-app section either from the main bundle or from stored JSON text. Both
 * constructors start from the same defaults, so they agree on which keys exist before anything is
 * filled in.
 */
#include "registration_model/HostAppModel.h"

#include "platform/bundle/Bundle.h"

namespace quorvel {

const QVModelValidator::Model<HostAppModel::Field>& HostAppModel::model() {
    static const Model<Field> kModel{{Field::id, AllowedTypes::string},
                                     {Field::bundleId, AllowedTypes::string},
                                     {Field::versionName, AllowedTypes::string},
                                     {Field::buildVersion, AllowedTypes::string},
                                     {Field::clientAppId, AllowedTypes::string}};
    return kModel;
}

void HostAppModel::initializationValues() {
    applyDefaults(values_, model());
    // id and clientAppId are declared in the model but removed from the defaults, so a section
    // starts without them and the device-built one never gets them.
    values_.erase(rawValue(Field::id));
    values_.erase(rawValue(Field::clientAppId));
}

HostAppModel::HostAppModel() {
    initializationValues();
    const platform::Bundle& bundle = platform::Bundle::main();
    if (auto identifier = bundle.bundleIdentifier()) {
        values_[rawValue(Field::bundleId)] = *identifier;
    } else {
        // A missing identifier removes the key instead of keeping the empty default, unlike the
        // two version entries below.
        values_.erase(rawValue(Field::bundleId));
    }
    // An entry the Info.plist does not hold as text keeps the default, the empty text.
    if (auto version = bundle.shortVersion()) {
        values_[rawValue(Field::versionName)] = *version;
    }
    if (auto build = bundle.buildVersion()) {
        values_[rawValue(Field::buildVersion)] = *build;
    }
}

HostAppModel::HostAppModel(const std::optional<std::string>& json) {
    initializationValues();
    copyDeclaredKeys(values_, json, model());
}

}  // namespace quorvel
