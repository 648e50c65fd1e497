#pragma once
// The consent snapshot every position record carries under "consentsMap": the two purposes as the
// store held them when the snapshot was taken, {"customizationAndAdTargeting": Bool,
// "analysis": Bool}.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class ConsentsMapModel : public QVModelValidator {
public:
    enum class Field { customization_and_adtargeting, analisys };
    friend constexpr const char* rawValue(Field field) {
        return field == Field::customization_and_adtargeting ? "customizationAndAdTargeting"
                                                             : "analysis";
    }
    /// The field of a JSON key; nothing for any text but the two keys.
    static std::optional<Field> fieldFromRawValue(std::string_view key);
    static const Model<Field>& model();

    /// A snapshot of the stored consent flags (seeding absent flags as the consent state does).
    ConsentsMapModel();
    /// The two texts stored as they are under the two keys.
    ConsentsMapModel(const std::string& customization, const std::string& analisys);
    /// A snapshot rebuilt from a JSON object: the two keys copied unchanged, others ignored.
    static ConsentsMapModel fromJson(const nlohmann::json& json);
    /// A snapshot rebuilt from JSON text; text that does not parse is logged and gives the
    /// all-false snapshot, as does text holding no object.
    static ConsentsMapModel fromJsonString(const std::optional<std::string>& json);

    const nlohmann::json& values() const { return values_; }
    nlohmann::json& values() { return values_; }
    void setValues(nlohmann::json values) { values_ = std::move(values); }

    std::optional<bool> getCustomization() const;
    std::optional<bool> getAnalisys() const;
    nlohmann::json getJson() const { return values_; }
    std::optional<std::string> serializeJson() const { return serializeJsonInternal(values_); }
    /// True when both keys hold a Boolean.
    bool isValid() const;
    /// The snapshot's stored properties, each named with the kind of value it holds, in
    /// declaration order (listed by hand: C++ has no reflection).
    std::vector<std::pair<std::string, std::string>> getTypeVariables() const;

private:
    struct DefaultsOnly {};
    explicit ConsentsMapModel(DefaultsOnly);
    void initializationValues();
    std::optional<bool> boolAt(Field field) const;

    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
