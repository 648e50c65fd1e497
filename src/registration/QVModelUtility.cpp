#include "registration/QVModelUtility.h"

#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"
#include "registration/JsonText.h"
#include "storage/PersistentManager.h"

namespace quorvel {

namespace {
// A new launch has no module PATCH in flight.
[[maybe_unused]] const bool processResetRegistered = [] {
    platform::atEveryProcessReset(
        [](platform::ResetDepth) { QVModelUtility::patchInProgress = false; });
    return true;
}();
}  // namespace

const char* QVModelUtility::rawValue(ModelType type) {
    switch (type) {
        case ModelType::clientApp:
            return "QVModelClientApp";
        case ModelType::configuraion:
            return "QVModelConfiguration";
        case ModelType::device:
            return "QVModelDevice";
        case ModelType::geoLocationStatus:
            return "QVModelGeoLocationStatus";
        case ModelType::hostApp:
            return "QVModelHostApp";
        case ModelType::mobile:
            return "QVModelMobile";
        case ModelType::module:
            return "QVModelModule";
        case ModelType::position:
            return "QVModelPosition";
        case ModelType::sdk:
            return "QVModelSdk";
    }
    return "";
}

void QVModelUtility::storeModel(ModelType type, const std::string& json) const {
    PersistentManager::shared().storeString(rawValue(type), json);
}

std::optional<std::string> QVModelUtility::serializeDictToJson(const nlohmann::json& dict) const {
    json_text::WriteResult result = json_text::write(dict);
    if (result.invalid) {
        Log::logErrors(
            "Failed to convert to string: the value holds a number that is not finite "
            "or nests too deep");
    } else if (!result.text) {
        Log::logErrors("Failed to convert to string: " + result.error);
    }
    return std::move(result.text);
}

std::optional<nlohmann::json> QVModelUtility::deserializeJson(
    const std::optional<std::string>& text) const {
    if (!text) {
        return std::nullopt;
    }
    json_text::ParseResult parsed = json_text::parse(*text);
    if (!parsed.value) {
        Log::logBehaviour("Failed to load json: " + parsed.error + " - original: " + *text);
        return std::nullopt;
    }
    if (!parsed.value->is_object()) {
        return std::nullopt;
    }
    return std::move(parsed.value);
}

}  // namespace quorvel
