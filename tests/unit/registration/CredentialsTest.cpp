// The stored registration credentials: what counts as registered, what unregistering removes, and
// that an instance's cached credentials follow its own writes and removals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using quorvel::ModuleKeys;
using quorvel::PersistentManager;

namespace {

class CredentialsTest : public quorvel::test::PlatformTest {};

TEST_F(CredentialsTest, RegisteredOnlyWithClientIdSecretAndDeviceId) {
    ModuleKeys keys;
    EXPECT_FALSE(keys.isModuleRegistered());
    keys.registerModule("cid", "secret");
    EXPECT_FALSE(keys.isModuleRegistered()) << "no device id yet";
    keys.setModuleId("dev-1");
    EXPECT_TRUE(keys.isModuleRegistered());
    keys.setAppMobileKeyRegistered("mk-1");

    // Stored scrambled only, and read back by a new instance.
    auto& store = PersistentManager::shared();
    EXPECT_FALSE(store.readString("QVModuleClientId"));
    EXPECT_FALSE(store.readString("QVModuleClientSecret"));
    EXPECT_TRUE(store.readData("QVModuleClientIdEn"));
    ModuleKeys fresh;
    EXPECT_EQ(fresh.getClientId(), "cid");
    EXPECT_EQ(fresh.getClientSecret(), "secret");

    // Unregistering removes credentials, device id and tokens; the registered key stays, and
    // the instance that unregistered answers no stale credentials.
    store.storeDictionary("QVTokenClient", {{"access_token", "t"}});
    fresh.unRegisterModule();
    EXPECT_FALSE(store.readDictionary("QVTokenClient"));
    EXPECT_FALSE(fresh.getClientId());
    EXPECT_FALSE(fresh.getClientSecret());
    EXPECT_FALSE(fresh.isModuleRegistered());
    EXPECT_FALSE(ModuleKeys().getModuleId());
    EXPECT_EQ(ModuleKeys().getAppMobileKeyRegistered(), "mk-1");

    // New credentials written through an instance are what it answers at once.
    fresh.setClientId("cid-2");
    fresh.setClientSecret("secret-2");
    EXPECT_EQ(fresh.getClientId(), "cid-2");
    EXPECT_EQ(fresh.getClientSecret(), "secret-2");
    fresh.setModuleId("dev-2");
    EXPECT_TRUE(fresh.isModuleRegistered());
    fresh.deleteModuleId();
    EXPECT_FALSE(fresh.isModuleRegistered());
    EXPECT_FALSE(ModuleKeys::isSimulator());
}

TEST_F(CredentialsTest, UnregisteringLeavesNoByteOfTokensKeptInTheClear) {
    // An earlier version kept each token it was given in the clear, one after another.
    auto& store = PersistentManager::shared();
    for (int i = 0; i < 4; ++i) {
        for (const char* key : {"QVTokenClient", "QVTokenMobileKey"}) {
            store.storeDictionary(
                key, {{"access_token", "clear-" + std::string(key) + std::to_string(i) +
                                           std::string(900, 'z') + "-tail"},
                      {"token_type", "Bearer"}});
        }
    }
    ModuleKeys().unRegisterModule();
    EXPECT_FALSE(store.readDictionary("QVTokenClient"));
    EXPECT_FALSE(store.readDictionary("QVTokenMobileKey"));
    for (const auto& entry : std::filesystem::directory_iterator(documents())) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes.find("clear-QVToken"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("zzzz-tail"), std::string::npos) << entry.path();
    }
}

}  // namespace
