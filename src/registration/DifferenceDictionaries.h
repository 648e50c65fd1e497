#pragma once
// The difference of two JSON objects that the module sync sends as its PATCH body: only keys of
// the new object, at any depth, and only additions and changes.
//   - a key the old object lacks goes with the new value whole;
//   - a primitive value goes when it differs from the old one (5 and 5.0 are equal; a Boolean
//     equals only a Boolean; a null never equals anything);
//   - an object against an object goes as their difference, when that is not empty;
//   - a list against a list goes whole when the lists differ (order and repetitions aside);
//   - keys beginning with "id" or "_id" are skipped wherever both objects are walked;
//   - an object or a list against a value of another kind goes whole (an object also logs
//     "error downcasting <key>, old: <old value>" on the error channel).
// Nothing that only the old object holds is ever sent.
#include <optional>

#include <nlohmann/json.hpp>

namespace quorvel {

class DifferenceDictionaries {
public:
    DifferenceDictionaries() = default;

    nlohmann::json difference(const nlohmann::json& newObject,
                              const nlohmann::json& oldObject) const;
    /// The new list when the lists differ; nothing when they count as equal (same length, every
    /// element of the new list found in the old one).
    std::optional<nlohmann::json> listDiff(const nlohmann::json& newList,
                                           const nlohmann::json& oldList) const;
};

}  // namespace quorvel
