/*
 * Maps each model type to its store key and writes model texts under those keys in the shared
 * persistent store. A process-reset hook clears the in-flight PATCH flag, so a new launch can
 * start a module sync.
 */
#include "registration/QVModelUtility.h"

#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"

namespace quorvel {

namespace {
// A new launch has no module PATCH in flight.
[[maybe_unused]] const bool patchResetRegistered = [] {
    // The hook is registered once, during static initialisation, and runs at every process reset
    // of any depth. A PATCH whose answer never came therefore cannot block the next launch's sync.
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
    // This line is reached only for a value outside the listed enumerators.
    return "";
}

// A type always maps to the same key, so each call replaces that type's earlier text.
void QVModelUtility::storeModel(ModelType type, const std::string& json) const {
    PersistentManager::shared().storeString(rawValue(type), json);
}
}  // namespace quorvel
