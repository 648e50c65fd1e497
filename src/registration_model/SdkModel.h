#pragma once
// The "sdk" section of the module document: the framework's own version, {"versionName": text,
// "versionCode": whole number}, read from the framework's bundle at every build of the section.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class SdkModel : public QVModelValidator {
public:
    enum class Field { versionName, versionCode };
    friend constexpr const char* rawValue(Field field) {
        return field == Field::versionName ? "versionName" : "versionCode";
    }
    static const Model<Field>& model();

    /// The running framework's version ("0" when its bundle has none) and build (0 when missing).
    SdkModel();
    /// The section read from JSON text; no text gives "" and 0.
    explicit SdkModel(const std::optional<std::string>& jsonString);

    std::optional<std::string> getVersion() const { return textAt(values_, "versionName"); }
    std::optional<std::int64_t> getBuild() const;
    const nlohmann::json& getJson() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
