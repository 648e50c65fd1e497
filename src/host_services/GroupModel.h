#pragma once
// One project group as the backend's group lookup returns it: {"id", "createdAt", "name",
// "description", "labels"}. Only its id is read; the other members are kept as they came.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class GroupModel : public QVModelValidator {
public:
    enum class Field { id, createdAt, name, description, labels };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::id:
                return "id";
            case Field::createdAt:
                return "createdAt";
            case Field::name:
                return "name";
            case Field::description:
                return "description";
            case Field::labels:
                return "labels";
        }
        return "";
    }
    /// The five fields in the order above.
    static constexpr Field allValues[] = {Field::id, Field::createdAt, Field::name,
                                          Field::description, Field::labels};
    /// The field of a JSON key; nothing for any other text.
    static std::optional<Field> fieldFromRawValue(std::string_view key);
    static const Model<Field>& model();

    /// The five texts stored as they are under their keys (the labels text included).
    GroupModel(const std::string& id, const std::string& createAt, const std::string& name,
               const std::string& description, const std::string& labels);
    /// The declared members of `json` copied unchanged (no type check); others are ignored.
    static GroupModel fromJson(const nlohmann::json& json);
    /// The group of a JSON text; text that does not parse is logged on the behaviour channel and
    /// keeps the initial values, as does text holding no object.
    static GroupModel fromJsonString(const std::string& json);

    const nlohmann::json& values() const { return values_; }
    nlohmann::json& values() { return values_; }
    void setValues(nlohmann::json values) { values_ = std::move(values); }

    /// True when every declared key holds a value of its declared type.
    bool isValid() const { return !firstInvalidField(values_, model()).has_value(); }
    /// The id when "id" holds a text; nothing otherwise.
    std::optional<std::string> getId() const { return textAt(values_, "id"); }

private:
    GroupModel();
    void initializationValues();

    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
