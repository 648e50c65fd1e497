/*
 * Holds a position id and its confirmation time as text, reads them from JSON text and writes them
 * back as JSON in two forms. fromJsonString starts from an empty record and fills only the keys
 * that hold text. getJson and getCompleteJson both refuse to answer while either field is empty.
 * serializeJson builds on getCompleteJson.
 */
#include "positions/PatchLocation.h"

#include "diagnostics/Log.h"
#include "json/JsonDictionaries.h"
#include "json/JsonText.h"

namespace quorvel {

PatchLocation::PatchLocation(std::string id, std::string confirmedAt)
    : id_(std::move(id)), confirmedAt_(std::move(confirmedAt)) {}

PatchLocation PatchLocation::fromJsonString(const std::string& jsonString) {
    // Both fields start empty, so text that yields no object returns a record that every JSON form
    // below refuses.
    PatchLocation patch("", "");
    if (auto object = JsonDictionaries().deserializeJson(jsonString)) {
        auto id = object->find("id");
        // A key holding a number or null is skipped rather than converted, so that field stays
        // empty.
        if (id != object->end() && id->is_string()) {
            patch.id_ = id->get<std::string>();
        }
        auto confirmedAt = object->find("confirmedAt");
        if (confirmedAt != object->end() && confirmedAt->is_string()) {
            patch.confirmedAt_ = confirmedAt->get<std::string>();
        }
    }
    return patch;
}

std::optional<nlohmann::json> PatchLocation::getJson() const {
    if (id_.empty() || confirmedAt_.empty()) {
        return std::nullopt;
    }
    // The id is left out of this form.
    return nlohmann::json{{"confirmedAt", confirmedAt_}};
}

std::optional<nlohmann::json> PatchLocation::getCompleteJson() const {
    if (id_.empty() || confirmedAt_.empty()) {
        return std::nullopt;
    }
    return nlohmann::json{{"id", id_}, {"confirmedAt", confirmedAt_}};
}

std::optional<std::string> PatchLocation::serializeJson() const {
    auto complete = getCompleteJson();
    if (!complete) {
        // Both fields are logged, including whichever one is empty, so the line shows which one
        // blocked the write.
        Log::logErrors("serializeJson error - id: " + id_ + " - confirmed at: " + confirmedAt_);
        return std::nullopt;
    }
    return json_text::writeLogged(*complete, "patchLoc - invalid json to convert",
                                  "patchLoc to convert to string: ");
}

std::string PatchLocation::descripition() const {
    return "id: " + id_ + " - confirmed at: " + confirmedAt_;
}

}  // namespace quorvel
