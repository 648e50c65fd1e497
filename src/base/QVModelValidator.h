#pragma once
// The base of every JSON model. A model declares a `Field` enumeration whose texts are its JSON
// keys (`rawValue(Field)`, found by argument-dependent lookup), a constant `model` map from field
// to allowed type, and a `values` object that is the model's JSON object itself. The base gives
// the default value of each allowed type, the type test, and the writing of an object as compact
// JSON text; the protected helpers carry the steps every model shares.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/JsonDictionaries.h"

namespace quorvel {

class QVModelValidator {
public:
    /// Allowed value types of a model key. `int_`, `bool_` and `double_` carry a trailing
    /// underscore because the plain words are reserved in C++.
    enum class AllowedTypes {
        string,
        int_,
        bool_,
        double_,
        string2AnyObject,
        objectList,
        stringList,
        motionActivity,
    };

    QVModelValidator() = default;
    virtual ~QVModelValidator() = default;

    /// The value a field of `type` starts with: "" · 0 (an integer, also for `double_`) · false ·
    /// {} (also for `objectList`) · [] · "unknown".
    static nlohmann::json getDefaultValueType(AllowedTypes type);
    /// False for an object and a list; true for everything else, null and nothing (a null pointer)
    /// included.
    static bool isPrimitive(const nlohmann::json* value);
    static bool isPrimitive(const nlohmann::json& value) { return isPrimitive(&value); }
    /// Whether `value` fits `type`: a text; a whole number; a Boolean (a Boolean only, never a
    /// number); any number; an object (both object types); a list of texts; one of the motion
    /// texts "unknown", "notMoving", "walking", "running", "cycling", "automotive".
    static bool typeChecking(const nlohmann::json& value, AllowedTypes type);
    /// `dict` as compact JSON text, or nothing: a value JSON cannot carry logs "posModel - invalid
    /// json to convert", a writer failure "Failed to convert to string: " + the reason, both on the
    /// error channel.
    static std::optional<std::string> serializeJsonInternal(const nlohmann::json& dict);

protected:
    template <typename Field>
    using Model = std::map<Field, AllowedTypes>;

    /// The text under `key` of `values`; nothing when the key is absent or holds no text.
    static std::optional<std::string> textAt(const nlohmann::json& values, const char* key) {
        auto found = values.find(key);
        if (found == values.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    }

    /// Stores the default of every declared field under its key.
    template <typename Field>
    static void applyDefaults(nlohmann::json& values, const Model<Field>& model) {
        for (const auto& [field, type] : model) {
            values[rawValue(field)] = getDefaultValueType(type);
        }
    }

    /// Copies, unchanged, the value of every declared field that `input` holds (null included);
    /// other keys of `input` are ignored. Nothing happens when `input` is not an object.
    template <typename Field>
    static void copyDeclaredKeys(nlohmann::json& values, const nlohmann::json& input,
                                 const Model<Field>& model) {
        if (!input.is_object()) {
            return;
        }
        for (const auto& entry : model) {
            auto found = input.find(rawValue(entry.first));
            if (found != input.end()) {
                values[rawValue(entry.first)] = *found;
            }
        }
    }

    /// Reads JSON text into the declared fields: no text keeps the defaults; text that does not
    /// parse is logged on the behaviour channel and keeps the defaults; a list keeps the defaults.
    template <typename Field>
    static void copyDeclaredKeys(nlohmann::json& values, const std::optional<std::string>& text,
                                 const Model<Field>& model) {
        if (auto object = JsonDictionaries().deserializeJson(text)) {
            copyDeclaredKeys(values, *object, model);
        }
    }

    /// The first declared field, in the model's order, that is missing from `values` or fails the
    /// type test; nothing when every field passes.
    template <typename Field>
    static std::optional<Field> firstInvalidField(const nlohmann::json& values,
                                                  const Model<Field>& model) {
        for (const auto& [field, type] : model) {
            auto found = values.find(rawValue(field));
            if (found == values.end() || !typeChecking(*found, type)) {
                return field;
            }
        }
        return std::nullopt;
    }
};

}  // namespace quorvel
