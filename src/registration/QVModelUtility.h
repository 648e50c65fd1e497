#pragma once
// The store keys of model texts, the conversions between JSON text and objects (`JsonDictionaries`)
// and the module sync, which keeps the backend's copy of the module document in step by sending
// only what changed.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/JsonDictionaries.h"

namespace quorvel {

class QVModelUtility : public JsonDictionaries {
public:
    /// The store keys of model texts.
    enum class ModelType {
        clientApp,
        configuraion,
        device,
        geoLocationStatus,
        hostApp,
        mobile,
        module,
        position,
        sdk
    };
    /// The store key of a model type ("QVModelModule" for `module`, ...).
    static const char* rawValue(ModelType type);

    QVModelUtility() = default;

    /// Stores `json` as plain text under the type's key, replacing the earlier text.
    void storeModel(ModelType type, const std::string& json) const;

    // The module sync (ModuleSync.cpp).
    /// On a registered device, when no other PATCH is in flight: builds the module document,
    /// reads the stored server copy (scrambled under "QVServerStoredModule"; the empty document
    /// when none is stored) and sends their difference, when it is not empty, through
    /// `ModuleRegisteredConn::patchModule`; returns at once.
    void patchModuleDifferences();
    /// The completion of the PATCH: clears `patchInProgress`; an object answered with a status
    /// of 300 or less becomes the stored server copy; other answers leave the copy as it was.
    void callbackPatchModule(const std::optional<nlohmann::json>& json, std::int64_t statusCode);
    /// True while a PATCH of the module document is in flight.
    static inline bool patchInProgress = false;

    /// Primitive equality of the difference: whole numbers by value (5 equals 5.0), other numbers
    /// by value, texts by their characters, Booleans only with Booleans; a null, an object or a
    /// list never equals anything.
    static bool hasSamePrimitiveValue(const nlohmann::json& a, const nlohmann::json& b);
};

}  // namespace quorvel
