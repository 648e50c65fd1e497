/*
 * Reads and writes the registration credentials: the client id, the client secret and the
 * registered mobile key go through Encryption with a pair of store keys each, the device id sits
 * in the store as a plain string, and the mobile key from the plist is read through
 * ReaderWriterPlist. The client id and secret are cached in the instance after their first present
 * read, so later calls on the same instance skip decryption.
 */
#include "registration/ModuleKeys.h"

#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "facade/Costants.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"

namespace quorvel {

std::optional<std::string> ModuleKeys::getAppMobileKeyFromPlist() const {
    return ReaderWriterPlist::readString(Costants::MOBILE_KEY);
}

std::optional<std::string> ModuleKeys::getModuleId() const {
    return PersistentManager::shared().readString(Costants::DEVICE_ID);
}

bool ModuleKeys::isModuleRegistered() {
    // The && chain stops at the first missing value, so without a client id neither the secret nor
    // the device id is read.
    return getClientId() && getClientSecret() && getModuleId();
}

std::optional<std::string> ModuleKeys::getClientId() {
    // Only a present value is cached; while decryption gives nothing, each call tries again.
    if (!clientId_) {
        clientId_ = Encryption().getDecriptedValue(Costants::MODULE_CLIENT_ID,
                                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    }
    return clientId_;
}

std::optional<std::string> ModuleKeys::getClientSecret() {
    if (!clientSecret_) {
        clientSecret_ = Encryption().getDecriptedValue(Costants::MODULE_CLIENT_SECRET,
                                                       Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    }
    return clientSecret_;
}

void ModuleKeys::unRegisterModule() {
    Log::logBehaviour("mkeys - unregistering module...");
    auto& store = PersistentManager::shared();
    // Each credential is removed as both its string entry and its data entry, the two keys that
    // registerModule passes for it.
    store.removeString(Costants::MODULE_CLIENT_ID);
    store.removeData(Costants::MODULE_CLIENT_ID_ENCRIPTION);
    store.removeString(Costants::MODULE_CLIENT_SECRET);
    store.removeData(Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    store.removeString(Costants::DEVICE_ID);
    store.removeDictionary(Costants::TOKEN_CLIENT);
    store.removeDictionary(Costants::TOKEN_MOBILE_KEY);
}

void ModuleKeys::registerModule(const std::string& clientId, const std::string& clientSecret) {
    // Writes only the two credentials; the device id is set separately through setModuleId, and
    // isModuleRegistered stays false until both are done.
    Encryption().setEncriptedValue(clientId, Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    Encryption().setEncriptedValue(clientSecret, Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
}

void ModuleKeys::setModuleId(const std::string& moduleId) {
    PersistentManager::shared().storeString(Costants::DEVICE_ID, moduleId);
}

void ModuleKeys::setAppMobileKeyRegistered(const std::string& mobileKey) {
    Encryption().setEncriptedValue(mobileKey, Costants::MOBILE_KEY_REGISTERED,
                                   Costants::MOBILE_KEY_REGISTERED_ENCRIPTION);
}

std::optional<std::string> ModuleKeys::getAppMobileKeyRegistered() {
    return Encryption().getDecriptedValue(Costants::MOBILE_KEY_REGISTERED,
                                          Costants::MOBILE_KEY_REGISTERED_ENCRIPTION);
}

}  // namespace quorvel
