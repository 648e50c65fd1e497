/*
 * Keeps the process-wide consent map and the stored flags in step. The state is built once from
 * the store. Each change goes to the map first and then to the store, one purpose at a time.
 */
#include "consents/ConsentsStatus.h"

#include "base/Costants.h"
#include "platform/runtime/ProcessState.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

ConsentsStatus& ConsentsStatus::shared() {
    static platform::ProcessSlot<ConsentsStatus> slot;
    return *slot.get([] { return new ConsentsStatus; });
}

ConsentsStatus::StoredFlags ConsentsStatus::readStoredFlags() {
    // The older single flag is read first because it is the default for both purpose flags: if it
    // is stored true and neither purpose flag is stored, both purposes read true.
    bool single = BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_STATUS, false);
    StoredFlags flags;
    flags.customization = BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_CUSTOMIZATION, single);
    flags.analysis = BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_ANALISYS, single);
    return flags;
}

ConsentsStatus::ConsentsStatus() {
    StoredFlags flags = readStoredFlags();
    consents = std::make_shared<ConsentsMap>(flags.customization, flags.analysis);
}

void ConsentsStatus::setValue(bool value, ConsentItem key) {
    consents->setValue(value, key);
    // Any key other than customization is stored under the analysis flag.
    BridgeInfoPlistUserDefault::setBool(key == ConsentItem::customization
                                            ? Costants::CONSENTS_CUSTOMIZATION
                                            : Costants::CONSENTS_ANALISYS,
                                        value);
}

void ConsentsStatus::setConsents(const std::map<ConsentItem, bool>& given) {
    // Each given purpose is written to memory and store together; a purpose that is not given
    // keeps its entry, so memory never disagrees with the stored flag.
    for (const auto& [key, value] : given) {
        setValue(value, key);
    }
}

bool ConsentsStatus::getValue(ConsentItem key) const {
    return consents->get(key);
}

// With no entries in the map, no purpose is granted, so uploads are gated off.
bool ConsentsStatus::atLeastOneOfTheConsensIsTrue() const {
    return consents->containsValue(true);
}

std::map<std::string, bool> ConsentsStatus::getStringDictionary() const {
    std::map<std::string, bool> out;
    for (ConsentItem key : consents->getAllKey()) {
        out[key.description()] = consents->get(key);
    }
    return out;
}

}  // namespace quorvel
