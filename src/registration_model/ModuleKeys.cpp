/*
 * Stores and reads the module's registration state through the shared persistent store. The client
 * id, the client secret and the registered mobile key go through the encryption helper as pairs of
 * a value key and an encryption key. The client id and secret are cached per instance after the
 * first read that finds them, and this instance's setters and deletes update that cache; other
 * instances' caches are not touched. Unregistering clears the credentials, the device id and both
 * token dictionaries in one call.
 */
#include "registration_model/ModuleKeys.h"

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/app/Application.h"
#include "platform/credentials/ProtectedValues.h"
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
    // Short-circuits: a missing client id returns false without decrypting the secret or reading
    // the device id.
    return getClientId() && getClientSecret() && getModuleId();
}

std::optional<std::string> ModuleKeys::getClientId() {
    // Only a present value is cached; a read that found nothing is tried again at the next call.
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
    deleteClientId();
    deleteClientSecret();
    deleteModuleId();
    // Both token keys are passed in one call, so the freed-space erase runs at most once.
    removeTokens({Costants::TOKEN_CLIENT, Costants::TOKEN_MOBILE_KEY});
}

bool ModuleKeys::isTokenInTheClear(const std::string& key) {
    auto stored = PersistentManager::shared().readDictionary(key);
    // True only when something is stored and it is not a sealed string: a non-string value, or a
    // string that isSealed rejects, counts as clear.
    return stored && !(stored->is_string() &&
                       platform::ProtectedValues::isSealed(stored->get_ref<const std::string&>()));
}

void ModuleKeys::removeTokens(std::initializer_list<std::string> keys) {
    auto& store = PersistentManager::shared();
    // A token an earlier version kept in the clear leaves no bytes in the store's files.
    bool clearText = false;
    for (const std::string& key : keys) {
        // The short-circuit stops checking later keys once one is found clear, but every key is
        // still removed.
        clearText = clearText || isTokenInTheClear(key);
        store.removeDictionary(key);
    }
    // The erase runs after all removals, so the freed space covers every removed token.
    if (clearText) {
        store.eraseFreedSpace();
    }
}

void ModuleKeys::registerModule(const std::string& clientId, const std::string& clientSecret) {
    setClientId(clientId);
    setClientSecret(clientSecret);
}

// The caches follow this instance's own writes and removals: an instance kept for a long time
// (the connection's) never answers credentials the store no longer holds.
void ModuleKeys::setClientId(const std::string& clientId) {
    Encryption().setEncriptedValue(clientId, Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    clientId_ = clientId;
}

void ModuleKeys::setClientSecret(const std::string& clientSecret) {
    Encryption().setEncriptedValue(clientSecret, Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    clientSecret_ = clientSecret;
}

void ModuleKeys::deleteClientId() {
    auto& store = PersistentManager::shared();
    // Both keys given to setEncriptedValue are removed, then the cache is reset, so a later
    // getClientId reads the store again.
    store.removeData(Costants::MODULE_CLIENT_ID_ENCRIPTION);
    store.removeString(Costants::MODULE_CLIENT_ID);
    clientId_.reset();
}

void ModuleKeys::deleteClientSecret() {
    auto& store = PersistentManager::shared();
    store.removeData(Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    store.removeString(Costants::MODULE_CLIENT_SECRET);
    clientSecret_.reset();
}

void ModuleKeys::setModuleId(const std::string& moduleId) {
    PersistentManager::shared().storeString(Costants::DEVICE_ID, moduleId);
}

void ModuleKeys::deleteModuleId() {
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
}

bool ModuleKeys::isSimulator() {
    return platform::Application::shared().device().isSimulator;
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
