/*
 * Keeps one flag per ConsentItem in an ordered map. A missing key reads as false, and keys come
 * back in ConsentItem order: customization, then analisys.
 */
#include "consents/ConsentsMap.h"

#include <algorithm>

namespace quorvel {

ConsentsMap::ConsentsMap(bool customization, bool analysis)
    : consents_{{ConsentItem::customization, customization}, {ConsentItem::analisys, analysis}} {}

bool ConsentsMap::containsValue(bool value) const {
    bool anyGranted = std::any_of(consents_.begin(), consents_.end(),
                                  [](const auto& entry) { return entry.second; });
    // The map is reduced to whether any purpose is granted, and that result is compared with
    // value. With customization true and analisys false, containsValue(true) is true and
    // containsValue(false) is false.
    return anyGranted == value;
}

bool ConsentsMap::get(ConsentItem key) const {
    auto found = consents_.find(key);
    return found != consents_.end() && found->second;
}

void ConsentsMap::setValue(bool value, ConsentItem key) {
    consents_[key] = value;
}

void ConsentsMap::setConsents(std::map<ConsentItem, bool> consents) {
    // The whole map is replaced, so a purpose absent from `consents` then reads as false.
    consents_ = std::move(consents);
}

std::vector<ConsentItem> ConsentsMap::getAllKey() const {
    std::vector<ConsentItem> keys;
    keys.reserve(consents_.size());
    for (const auto& entry : consents_) {
        keys.push_back(entry.first);
    }
    return keys;
}

}  // namespace quorvel
