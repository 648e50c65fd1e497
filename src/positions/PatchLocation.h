#pragma once
// The confirmation update of a position the backend already holds: its id and its new
// confirmation time, both as text (the empty text: not set).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

class PatchLocation {
public:
    PatchLocation(std::string id, std::string confirmedAt);
    /// Reads {"id": text, "confirmedAt": text}; absent keys, keys of another kind and text that
    /// holds no object leave the fields empty (unparsable text is logged).
    static PatchLocation fromJsonString(const std::string& jsonString);
    virtual ~PatchLocation() = default;

    const std::string& id() const { return id_; }
    void setId(std::string id) { id_ = std::move(id); }
    const std::string& confirmedAt() const { return confirmedAt_; }
    void setConfirmedAt(std::string confirmedAt) { confirmedAt_ = std::move(confirmedAt); }

    /// {"confirmedAt"}, or nothing when either field is empty.
    virtual std::optional<nlohmann::json> getJson() const;
    /// {"id", "confirmedAt"}, or nothing when either field is empty.
    virtual std::optional<nlohmann::json> getCompleteJson() const;
    /// Compact JSON text of `getCompleteJson()`, or nothing (logged).
    virtual std::optional<std::string> serializeJson() const;
    /// "id: " + id + " - confirmed at: " + confirmedAt.
    virtual std::string descripition() const;

private:
    std::string id_;
    std::string confirmedAt_;
};

}  // namespace quorvel
