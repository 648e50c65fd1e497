/*
 * Builds the device document used in registration: the model name, whether the device is a
 * simulator, the advertising identifier, the OS version and a list of installed apps. A validator
 * model declares the allowed JSON type of each field, and the OS part has its own one-field model.
 * The default constructor fills the values from the running device. The text constructor starts
 * from defaults and copies the text's declared keys over them. An absent text gives a document
 * with an empty list and an os object holding the OS model's defaults.
 */
#include "registration_model/DeviceModel.h"

#include <map>

#include "platform/app/Application.h"
#include "registration_model/ModuleKeys.h"

namespace quorvel {

namespace {

/// Machine identifiers and their model names; an identifier not listed is its own name.
const std::map<std::string, std::string>& modelNames() {
    // Several identifiers share one name, such as the three iPhone 4 variants. The map is built
    // once, on first use.
    static const std::map<std::string, std::string> kNames{
        {"iPod5,1", "iPod Touch 5"},     {"iPod7,1", "iPod Touch 6"},    {"iPhone3,1", "iPhone 4"},
        {"iPhone3,2", "iPhone 4"},       {"iPhone3,3", "iPhone 4"},      {"iPhone4,1", "iPhone 4s"},
        {"iPhone5,1", "iPhone 5"},       {"iPhone5,2", "iPhone 5"},      {"iPhone5,3", "iPhone 5c"},
        {"iPhone5,4", "iPhone 5c"},      {"iPhone6,1", "iPhone 5s"},     {"iPhone6,2", "iPhone 5s"},
        {"iPhone7,2", "iPhone 6"},       {"iPhone7,1", "iPhone 6 Plus"}, {"iPhone8,1", "iPhone 6s"},
        {"iPhone8,2", "iPhone 6s Plus"}, {"iPhone9,1", "iPhone 7"},      {"iPhone9,3", "iPhone 7"},
        {"iPhone9,2", "iPhone 7 Plus"},  {"iPhone9,4", "iPhone 7 Plus"}, {"iPhone8,4", "iPhone SE"},
        {"iPad2,1", "iPad 2"},           {"iPad2,2", "iPad 2"},          {"iPad2,3", "iPad 2"},
        {"iPad2,4", "iPad 2"},           {"iPad3,1", "iPad 3"},          {"iPad3,2", "iPad 3"},
        {"iPad3,3", "iPad 3"},           {"iPad3,4", "iPad 4"},          {"iPad3,5", "iPad 4"},
        {"iPad3,6", "iPad 4"},           {"iPad4,1", "iPad Air"},        {"iPad4,2", "iPad Air"},
        {"iPad4,3", "iPad Air"},         {"iPad5,3", "iPad Air 2"},      {"iPad5,4", "iPad Air 2"},
        {"iPad2,5", "iPad Mini"},        {"iPad2,6", "iPad Mini"},       {"iPad2,7", "iPad Mini"},
        {"iPad4,4", "iPad Mini 2"},      {"iPad4,5", "iPad Mini 2"},     {"iPad4,6", "iPad Mini 2"},
        {"iPad4,7", "iPad Mini 3"},      {"iPad4,8", "iPad Mini 3"},     {"iPad4,9", "iPad Mini 3"},
        {"iPad5,1", "iPad Mini 4"},      {"iPad5,2", "iPad Mini 4"},     {"iPad6,3", "iPad Pro"},
        {"iPad6,4", "iPad Pro"},         {"iPad6,7", "iPad Pro"},        {"iPad6,8", "iPad Pro"},
        {"AppleTV5,3", "Apple TV"},      {"i386", "Simulator"},          {"x86_64", "Simulator"},
    };
    return kNames;
}

}  // namespace

// applyDefaults and copyDeclaredKeys both take this list of fields and types.
const QVModelValidator::Model<DeviceModel::Field>& DeviceModel::model() {
    static const Model<Field> kModel{{Field::model, AllowedTypes::string},
                                     {Field::emulated, AllowedTypes::bool_},
                                     {Field::osProvidedId, AllowedTypes::string},
                                     {Field::os, AllowedTypes::string2AnyObject},
                                     {Field::installedApps, AllowedTypes::stringList}};
    return kModel;
}

const QVModelValidator::Model<DeviceModel::OSModel::Field>& DeviceModel::OSModel::model() {
    static const Model<Field> kModel{{Field::versionName, AllowedTypes::string}};
    return kModel;
}

// Defaults are applied first, so the declared keys of the text are laid over them.
DeviceModel::OSModel::OSModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

void DeviceModel::initializationValues() {
    applyDefaults(values_, model());
    // osProvidedId is dropped after the defaults, so a document read from text holds it only when
    // the text does.
    values_.erase(rawValue(Field::osProvidedId));
}

void DeviceModel::initializationEmptyValues() {
    applyDefaults(values_, model());
    // Used only for an absent text: the list and the os object are set explicitly, the os object
    // from the OS model's own defaults.
    values_[rawValue(Field::installedApps)] = nlohmann::json::array();
    values_[rawValue(Field::os)] = OSModel(std::nullopt).getJson();
}

std::string DeviceModel::modelName(const std::string& machineIdentifier) {
    auto found = modelNames().find(machineIdentifier);
    // An identifier that is not listed passes through unchanged: "iPhone9,3" gives "iPhone 7",
    // while an unknown identifier gives itself.
    return found == modelNames().end() ? machineIdentifier : found->second;
}

DeviceModel::DeviceModel() {
    // Defaults come first, so each field set below overwrites its default, and installedApps
    // always starts as an empty list here.
    initializationValues();
    auto& application = platform::Application::shared();
    values_[rawValue(Field::model)] = modelName(application.device().machineIdentifier);
    values_[rawValue(Field::emulated)] = ModuleKeys::isSimulator();
    values_[rawValue(Field::osProvidedId)] = application.advertisingIdentifier();
    // The os value is an object with the single OS_VERSION_NAME key, which is the shape
    // getOsVersion reads back.
    values_[rawValue(Field::os)] = {{OS_VERSION_NAME, application.device().systemVersion}};
    values_[rawValue(Field::installedApps)] = nlohmann::json::array();
}

DeviceModel::DeviceModel(const std::optional<std::string>& json) {
    // An absent text takes the empty-document path. A present text starts from the defaults
    // without osProvidedId and copies the text's declared keys over them.
    if (!json) {
        initializationEmptyValues();
        return;
    }
    initializationValues();
    copyDeclaredKeys(values_, json, model());
}

std::optional<std::string> DeviceModel::getOsVersion() const {
    auto os = values_.find(rawValue(Field::os));
    // A missing os value, or one that is not an object, gives nothing instead of being read.
    // textAt then reads the version from the object.
    if (os == values_.end() || !os->is_object()) {
        return std::nullopt;
    }
    return textAt(*os, OS_VERSION_NAME);
}

}  // namespace quorvel
