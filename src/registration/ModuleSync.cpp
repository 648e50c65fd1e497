// The module sync: the difference between the module document and the stored server copy, sent
// as a PATCH of the device's module; the backend's answer becomes the stored server copy.
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "json/JsonText.h"
#include "registration/DifferenceDictionaries.h"
#include "registration/ModuleModel.h"
#include "registration/QVModelUtility.h"
#include "registration_model/ModuleKeys.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

void QVModelUtility::patchModuleDifferences() {
    Log::logModule("module sync - difference requested");
    // Registration is checked before the in-progress flag, so an unregistered module neither sends
    // anything nor touches the flag.
    if (!ModuleKeys().isModuleRegistered()) {
        Log::logBehaviour("moduleUtility - module not registered yet, aborting operation");
        return;
    }
    if (patchInProgress) {
        Log::logBehaviour("qvModelUt - already patching...");
        return;
    }
    // The flag is set before any work and cleared on each early return below; while it is set,
    // later requests on this object return at once.
    patchInProgress = true;

    const nlohmann::json current = ModuleModel().getJson();
    std::optional<std::string> storedText = Encryption().decryptFromData(
        PersistentManager::shared().readData(Costants::SERVER_STORED_MODULE));
    // When no stored text comes back, fromJsonString gives the document of defaults, so the first
    // sync sends whatever differs from those defaults.
    const nlohmann::json stored = ModuleModel::fromJsonString(storedText).getJson();
    const nlohmann::json difference = DifferenceDictionaries().difference(current, stored);
    Log::logModule("current module: " +
                   current.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Log::logModule("stored module: " +
                   stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    Log::logModule("difference: " +
                   difference.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    // The difference goes through a text round trip; if serializing or parsing fails, an error is
    // logged and the sync ends with the flag cleared.
    std::optional<nlohmann::json> patch = deserializeJson(serializeDictToJson(difference));
    if (!patch) {
        Log::logErrors("qvModel - ERROR: deserialize patch!!!");
        patchInProgress = false;
        return;
    }
    Log::logModule("difference read back: " + patch->dump());
    // An empty difference means the stored copy already matches, so no request is made.
    if (patch->empty()) {
        Log::logBehaviour("patch is empty =O");
        patchInProgress = false;
        return;
    }
    ModuleRegisteredConn::sharedInstance().patchModule(
        *patch, [self = *this](std::optional<nlohmann::json> reply, std::int64_t status) mutable {
            self.callbackPatchModule(reply, status);
        });
}

void QVModelUtility::callbackPatchModule(const std::optional<nlohmann::json>& json,
                                         std::int64_t statusCode) {
    patchInProgress = false;
    // Only a status above STATUS_CODE_300 is treated as failure; it is logged on both channels and
    // the stored copy is kept.
    if (statusCode > CostantsApi::STATUS_CODE_300) {
        const std::string line =
            "qvModelUt - returned code " + std::to_string(statusCode) + " for call patch module";
        Log::logBehaviour(line);
        Log::logErrors(line);
        return;
    }
    // A missing or non-object reply leaves the stored copy unchanged.
    if (!json || !json->is_object()) {
        return;
    }
    // The answer as the backend gave it (the PATCH carries no call id, so the transport adds
    // none); members only the stored copy holds are never sent by the next sync.
    const std::string answer = "module stored by the server: " +
                               json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Log::logConnection(answer);
    Log::logModule(answer);
    // The reply is stored encrypted under SERVER_STORED_MODULE, the same entry the next sync
    // decrypts as its base; if serialization fails, nothing is stored.
    if (auto text = serializeDictToJson(*json)) {
        PersistentManager::shared().storeData(Costants::SERVER_STORED_MODULE,
                                              Encryption().encryptToData(*text));
    }
}

bool QVModelUtility::hasSamePrimitiveValue(const nlohmann::json& a, const nlohmann::json& b) {
    // Containers never count as equal here; difference recurses into objects and uses listDiff for
    // lists instead.
    if (a.is_object() || a.is_array() || b.is_object() || b.is_array()) {
        return false;
    }
    // When a reads as a whole number, b must read as the same whole number; otherwise numbers are
    // compared as doubles.
    if (auto whole = json_text::wholeNumber(a)) {
        auto other = json_text::wholeNumber(b);
        return other && *other == *whole;
    }
    if (a.is_number()) {
        return b.is_number() && a.get<double>() == b.get<double>();
    }
    if (a.is_string()) {
        return b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    }
    if (a.is_boolean()) {
        return b.is_boolean() && a.get<bool>() == b.get<bool>();
    }
    // Any other kind, null included, never equals anything, not even another null.
    return false;
}

}  // namespace quorvel
