/*
 * Reads settings from the persistent store first. Bools and doubles are seeded once from the
 * Info.plist; the two OnlyFromUserDefault readers are seeded from the caller's default instead.
 */
#include "storage/BridgeInfoPlistUserDefault.h"

#include "diagnostics/ReaderWriterPlist.h"
#include "storage/PersistentManager.h"

namespace quorvel {

bool BridgeInfoPlistUserDefault::getBool(const std::string& key, bool defaultValue) {
    auto& store = PersistentManager::shared();
    // A stored value wins even when it equals the default or the Info.plist now says otherwise, so
    // a later Info.plist change no longer reaches a seeded key.
    if (store.containsBooleanKey(key)) {
        return store.readBool(key);
    }
    // Only a Boolean (or a number 0 or 1) in the Info.plist seeds the setting.
    if (auto seeded = ReaderWriterPlist::readBooleanIfPresent(key)) {
        store.storeBool(key, *seeded);
        return *seeded;
    }
    return defaultValue;
}

void BridgeInfoPlistUserDefault::setBool(const std::string& key, bool value) {
    PersistentManager::shared().storeBool(key, value);
}

double BridgeInfoPlistUserDefault::getDouble(const std::string& key, double defaultValue) {
    auto& store = PersistentManager::shared();
    if (store.containsDoubleKey(key)) {
        return store.readDouble(key);
    }
    // Unlike in getBool, what counts as a double that can seed the setting is left to
    // ReaderWriterPlist::readDouble.
    if (auto seeded = ReaderWriterPlist::readDouble(key)) {
        store.storeDouble(key, *seeded);
        return *seeded;
    }
    return defaultValue;
}

void BridgeInfoPlistUserDefault::setDouble(const std::string& key, double value) {
    PersistentManager::shared().storeDouble(key, value);
}

bool BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
    const std::string& key, bool defaultValue) {
    auto& store = PersistentManager::shared();
    if (store.containsBooleanKey(key)) {
        return store.readBool(key);
    }
    store.storeBool(key, defaultValue);
    return defaultValue;
}

std::string BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue(
    const std::string& key, const std::string& defaultValue) {
    auto& store = PersistentManager::shared();
    // Presence, not content, decides: a stored empty string is returned as it is, not replaced by
    // the default.
    if (auto stored = store.readString(key)) {
        return *stored;
    }
    store.storeString(key, defaultValue);
    return defaultValue;
}

}  // namespace quorvel
