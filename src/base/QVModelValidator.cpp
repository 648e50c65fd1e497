/*
 * Gives models the default value and the type test for each allowed type, and writes a JSON object
 * as compact text.
 */
#include "base/QVModelValidator.h"

#include "diagnostics/Log.h"
#include "json/JsonText.h"

namespace quorvel {

nlohmann::json QVModelValidator::getDefaultValueType(AllowedTypes type) {
    switch (type) {
        case AllowedTypes::string:
            return "";
        case AllowedTypes::int_:
        case AllowedTypes::double_:
            // Both numeric types start as the integer 0, which also passes the double_ test
            // because that test accepts any number.
            return 0;
        case AllowedTypes::bool_:
            return false;
        case AllowedTypes::string2AnyObject:
        case AllowedTypes::objectList:
            return nlohmann::json::object();
        case AllowedTypes::stringList:
            return nlohmann::json::array();
        case AllowedTypes::motionActivity:
            return "unknown";
    }
    // Reached only for a value outside the declared cases.
    return nullptr;
}

bool QVModelValidator::isPrimitive(const nlohmann::json* value) {
    return value == nullptr || !(value->is_object() || value->is_array());
}

bool QVModelValidator::typeChecking(const nlohmann::json& value, AllowedTypes type) {
    switch (type) {
        case AllowedTypes::string:
            return value.is_string();
        case AllowedTypes::int_:
            // Accepts whatever json_text::wholeNumber yields a value for.
            return json_text::wholeNumber(value).has_value();
        case AllowedTypes::bool_:
            return value.is_boolean();
        case AllowedTypes::double_:
            return value.is_number();
        case AllowedTypes::string2AnyObject:
        case AllowedTypes::objectList:
            return value.is_object();
        case AllowedTypes::stringList:
            if (!value.is_array()) {
                return false;
            }
            // An empty list passes; a single non-text element fails the whole list.
            for (const auto& element : value) {
                if (!element.is_string()) {
                    return false;
                }
            }
            return true;
        case AllowedTypes::motionActivity: {
            if (!value.is_string()) {
                return false;
            }
            const auto& text = value.get_ref<const std::string&>();
            // The match is exact and case-sensitive: "Walking" fails.
            return text == "unknown" || text == "notMoving" || text == "walking" ||
                   text == "running" || text == "cycling" || text == "automotive";
        }
    }
    return false;
}

std::optional<std::string> QVModelValidator::serializeJsonInternal(const nlohmann::json& dict) {
    // Only an object is handed to the writer. A list or a primitive is refused with the same
    // message the writer uses for a value JSON cannot carry.
    if (!dict.is_object()) {
        Log::logErrors("posModel - invalid json to convert");
        return std::nullopt;
    }
    return json_text::writeLogged(dict, "posModel - invalid json to convert",
                                  "Failed to convert to string: ");
}

}  // namespace quorvel
