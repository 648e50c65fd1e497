/*
 * Computes the PATCH body as the recursive difference of two JSON objects: difference walks the
 * new object key by key, recurses into nested objects and hands list pairs to listDiff, which
 * compares them as unordered collections.
 */
#include "registration/DifferenceDictionaries.h"

#include <algorithm>

#include "base/QVModelValidator.h"
#include "diagnostics/Log.h"
#include "registration/QVModelUtility.h"

namespace quorvel {

nlohmann::json DifferenceDictionaries::difference(const nlohmann::json& newObject,
                                                  const nlohmann::json& oldObject) const {
    nlohmann::json result = nlohmann::json::object();
    if (!newObject.is_object()) {
        // A new side that is not an object yields this empty object, which the sync treats as
        // nothing to send.
        return result;
    }
    for (const auto& [key, value] : newObject.items()) {
        // A prefix test: rfind at position 0 matches only at the start, so "id", "idx" and
        // "_id_old" are all skipped, while "uuid" is not.
        if (key.rfind("id", 0) == 0 || key.rfind("_id", 0) == 0) {
            continue;
        }
        // When the old side is not an object, every remaining key of the new side goes whole.
        auto old = oldObject.is_object() ? oldObject.find(key) : oldObject.end();
        if (!oldObject.is_object() || old == oldObject.end()) {
            result[key] = value;
            continue;
        }
        if (QVModelValidator::isPrimitive(value)) {
            if (!QVModelUtility::hasSamePrimitiveValue(value, *old)) {
                result[key] = value;
            }
        } else if (value.is_object()) {
            if (!old->is_object()) {
                // A copy holding another kind (a section the backend keeps as text, say) would
                // otherwise hold this key back for as long as it stays so: send it whole.
                Log::logErrors("error downcasting " + key + ", old: " + old->dump());
                result[key] = value;
                continue;
            }
            // Example: new {"b":{"c":"x","d":"y"}} against old {"b":{"c":"x","d":"z"}} gives
            // {"b":{"d":"y"}}; an empty inner result leaves "b" out entirely.
            nlohmann::json inner = difference(value, *old);
            if (!inner.empty()) {
                result[key] = std::move(inner);
            }
        } else if (!old->is_array()) {
            result[key] = value;
        } else if (auto list = listDiff(value, *old)) {
            result[key] = std::move(*list);
        }
    }
    return result;
}

std::optional<nlohmann::json> DifferenceDictionaries::listDiff(
    const nlohmann::json& newList, const nlohmann::json& oldList) const {
    // Same length and every new element found in the old list counts as equal, so [1,1,2] against
    // [1,2,2] sends nothing; each find is a linear scan of the old list.
    if (newList.size() != oldList.size()) {
        return newList;
    }
    for (const auto& element : newList) {
        if (std::find(oldList.begin(), oldList.end(), element) == oldList.end()) {
            return newList;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel
