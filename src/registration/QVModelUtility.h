#pragma once
// Conversions between JSON text and JSON objects used outside the models' own reading and
// writing: the module sync turns its difference document into text and back with them, and the
// position record reads its stored text through `deserializeJson`.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

class QVModelUtility {
  public:
    QVModelUtility() = default;
    virtual ~QVModelUtility() = default;

    /// `dict` as compact JSON text, or nothing with "Failed to convert to string: " + the reason on
    /// the error channel when it holds a value JSON cannot carry.
    std::optional<std::string> serializeDictToJson(const nlohmann::json& dict) const;
    /// The object that `text` holds. Nothing, silently, for no text and for a list; nothing, with
    /// "Failed to load json: " + the reason + " - original: " + the text on the behaviour channel,
    /// for text that does not parse.
    std::optional<nlohmann::json> deserializeJson(const std::optional<std::string>& text) const;

    // The module sync (ModuleSync.cpp: stand-in until the owning subsystem lands).
    /// Sends the difference between the current module document and the stored server copy as a
    /// PATCH, when there is one and no other PATCH is in flight; returns at once.
    void patchModuleDifferences();
    /// True while a PATCH of the module document is in flight.
    static inline bool patchInProgress = false;
};

}  // namespace quorvel
