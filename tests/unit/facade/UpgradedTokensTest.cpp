// A store an earlier version left, with both access tokens kept in the clear and still valid: the
// first launch of the upgraded app, an enrolled device, seals both and leaves none of their text in
// any file of the Documents folder, and the tokens go on being used with no new token request.
// What the seal at a launch's start may meet loses nothing: a launch killed just after a seal, an
// erase that fails, another process's lock on the store, a full disk, a folder that takes no key
// file, a store the launch cannot open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "facade/Quorvel.h"
#include "platform/clock/Clock.h"
#include "platform/coredata/CoreData.h"
#include "platform/credentials/ProtectedValues.h"
#include "platform/mainloop/MainLoop.h"
#include "registration_model/ModuleKeys.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "support/StoreLockHolder.h"
#include "transport/ModuleRegisteredConn.h"
#include "transport/ModuleUnregisteredConn.h"
#include "unit/facade/FacadeFixture.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::upgradedtokens {

namespace fs = std::filesystem;

const std::string kClientToken = "upgraded-client-token-Kx93Lm";
const std::string kMobileToken = "upgraded-mobile-token-Pw27Qa";
const std::string kTokenUrl = kAuthServer + "/oauth2/token";
const std::string kClientAppUrl = "*/client-app";
const std::string kGroupsUrl = "*/project/groups*";

class UpgradedTokensTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        texts = {"fixture-token", kClientToken, kMobileToken};
        for (int i = 0; i < 4; ++i) {
            for (const char* kind : {"client", "mobile"}) {
                texts.push_back("earlier-" + std::string(kind) + "-" + std::to_string(i) +
                                std::string(static_cast<std::size_t>(i) * 1500, 'x') + "-end");
            }
        }
        plantEarlierVersion();
    }

    /// The files the earlier version left, in place of the Documents folder's store and key file:
    /// the store it wrote (the key-value store before tokens were sealed, its client token in the
    /// clear), then its last launches, each token stored in the clear a few times, long and short
    /// ones, the last ones valid for 30 days, with the enrolment they belong to.
    void plantEarlierVersion() {
        const std::string path = CoreDataController::storePath();
        for (const char* file : {"", "-wal", "-shm"}) {
            fs::remove(path + file);
        }
        fs::remove(platform::ProtectedValues::keyFilePath());
        fs::copy_file(testDataPath("store-790dc76.sqlite"), path);
        ASSERT_TRUE(runInChild([this] {
                        enrol();
                        ModuleKeys().setAppMobileKeyRegistered("mobile-key-under-test");
                        auto& store = PersistentManager::shared();
                        for (std::size_t i = 3; i < texts.size(); i += 2) {
                            store.storeDictionary("QVTokenClient", tokenReply(3600, texts[i]));
                            store.storeDictionary("QVTokenMobileKey",
                                                  tokenReply(3600, texts[i + 1]));
                        }
                        store.storeDictionary("QVTokenClient", tokenReply(3600, kClientToken));
                        store.storeDictionary("QVTokenMobileKey", tokenReply(3600, kMobileToken));
                        const auto valid = platform::Clock::now() + std::chrono::hours(24 * 30);
                        store.storeDate("QVTokenClientExpirationDate", valid);
                        store.storeDate("QVTokenMobileKeyExpirationDate", valid);
                    }).passed());
        ASSERT_FALSE(filesHolding().empty()) << "the earlier version's files hold its tokens";
    }

    /// The files under the Documents folder (the store, its -wal and -shm, the key file, the log
    /// files) that hold the text of a token the earlier version stored, with the text.
    std::vector<std::string> filesHolding() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(documents())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            for (const auto& text : texts) {
                // Its first and last 16 characters (a short one whole): pieces with a "-", which
                // sealed values never hold, too long to turn up by chance in the random bytes of
                // the key file or of the log's frame headers.
                const std::size_t piece = std::min<std::size_t>(text.size(), 16);
                for (const std::string& part :
                     {text.substr(0, piece), text.substr(text.size() - piece)}) {
                    if (bytes.find(part) != std::string::npos) {
                        found.push_back(entry.path().filename().string() + ": " + part);
                    }
                }
            }
        }
        return found;
    }

    /// Makes one call with each connection (the client-app lookup with the mobile-key token, a
    /// group look-up with the client token) and answers the "Authorization" each went out with,
    /// and how many token requests were made.
    std::vector<std::string> callWithBothTokens() {
        fake->on(platform::HttpMethod::Get, kClientAppUrl,
                 platform::FakeReply::json(200, {{"id", "app-1"}}));
        fake->on(platform::HttpMethod::Get, kGroupsUrl,
                 platform::FakeReply::json(200, {{"items", nlohmann::json::array()}}));
        int answered = 0;
        ModuleUnregisteredConn::sharedInstance().getClientApp(
            [&answered](std::optional<nlohmann::json>, std::int64_t) { ++answered; });
        ModuleRegisteredConn::sharedInstance().getGroupsWithName(
            "g", std::nullopt, std::nullopt,
            [&answered](std::optional<nlohmann::json>, std::int64_t) { ++answered; });
        platform::MainLoop::main().runUntil([&answered] { return answered == 2; },
                                            std::chrono::minutes(1));
        std::vector<std::string> sent;
        for (const auto* url : {&kClientAppUrl, &kGroupsUrl}) {
            for (const auto& r : fake->requestsMatching(platform::HttpMethod::Get, *url)) {
                sent.push_back(r.headers.count("Authorization") ? r.headers.at("Authorization")
                                                                : "none");
            }
        }
        sent.push_back(
            std::to_string(fake->requestsMatching(platform::HttpMethod::Post, kTokenUrl).size()) +
            " token requests");
        return sent;
    }

    /// The next launch, over the fake backend, once it is idle: `atLaunch` looks at it, then
    /// callWithBothTokens() (what that answers).
    std::vector<std::string> nextLaunchCallsWithBothTokens(
        const std::function<void()>& atLaunch = {}) {
        return runInChildFor<std::vector<std::string>>([this, &atLaunch] {
            useFakeBackend();
            Quorvel::sharedInstance();
            runUntilIdle();
            if (atLaunch) {
                atLaunch();
            }
            return callWithBothTokens();
        });
    }

    /// What each request of the fake backend went out with: "token request" for a token fetch,
    /// else its "Authorization" ("none" without one).
    std::vector<std::string> sentWith() const {
        std::vector<std::string> sent;
        for (const auto& r : fake->requests()) {
            sent.push_back(r.method == platform::HttpMethod::Post && r.url == kTokenUrl
                               ? "token request"
                           : r.headers.count("Authorization") != 0 ? r.headers.at("Authorization")
                                                                   : "none");
        }
        return sent;
    }

    const std::vector<std::string> kBothTokens = {"Bearer " + kMobileToken,
                                                  "Bearer " + kClientToken, "0 token requests"};
    std::vector<std::string> texts;
};

TEST_F(UpgradedTokensTest, TheFirstLaunchSealsBothAndLeavesNoTextOfThemWhileTheyGoOnWorking) {
    // The upgraded app's first launch, as a host runs it, for a minute: the calls it makes on its
    // own (an enrolled device's: the module sync) carry the client token, and no token is fetched.
    EXPECT_EQ(runInChildFor<std::vector<std::string>>([this] {
                  useFakeBackend();
                  auto quorvel = Quorvel::sharedInstance();
                  quorvel->enable();
                  platform::MainLoop::main().runFor(std::chrono::minutes(1));
                  return sentWith();
              }),
              std::vector<std::string>{"Bearer " + kClientToken});
    EXPECT_EQ(filesHolding(), std::vector<std::string>{});

    // The next launch reads both sealed, and calls with them.
    EXPECT_EQ(nextLaunchCallsWithBothTokens([] {
                  auto& store = PersistentManager::shared();
                  for (const char* key : {"QVTokenClient", "QVTokenMobileKey"}) {
                      const auto stored = store.readDictionary(key);
                      EXPECT_TRUE(stored && stored->is_string() &&
                                  platform::ProtectedValues::isSealed(stored->get<std::string>()))
                          << key;
                  }
              }),
              kBothTokens);
    EXPECT_EQ(filesHolding(), std::vector<std::string>{});
}

TEST_F(UpgradedTokensTest, ALaunchKilledJustAfterASealLosesNothingAndTheNextLeavesNoText) {
    // The launch ends (killed) as soon as the n-th save after the first seal is in the file (the
    // first seal makes the key file: the earlier version had none), before its freed space is
    // erased; the two tokens are sealed by different tasks of the launch.
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed after save " + std::to_string(n));
        ASSERT_LE(n, 4) << "the tokens are never both sealed";
        if (n > 1) {
            plantEarlierVersion();
        }
        const auto killed = runInChild([n] {
            int saves = 0;
            platform::CoreDataFaults::setSaveStepHook([n, &saves](platform::SaveStep step) {
                if (step == platform::SaveStep::Committed &&
                    fs::exists(platform::ProtectedValues::keyFilePath()) && ++saves == n) {
                    ::_exit(9);
                }
            });
            Quorvel::sharedInstance();
            runUntilIdle();
        });
        ASSERT_EQ(killed.status, 9);
        const bool bothSealed = runInChildFor<bool>([] {
            return !ModuleKeys::isTokenInTheClear("QVTokenClient") &&
                   !ModuleKeys::isTokenInTheClear("QVTokenMobileKey");
        });

        EXPECT_EQ(nextLaunchCallsWithBothTokens(), kBothTokens);
        EXPECT_EQ(filesHolding(), std::vector<std::string>{});
        if (bothSealed) {
            break;
        }
    }
}

TEST_F(UpgradedTokensTest, AnEraseThatFailsIsLeftToTheNextLaunch) {
    // Another process reads the store for the whole launch (a read transaction kept open): the
    // launch's saves go through beside it, but no erase can empty the write-ahead log.
    StoreLockHolder reader(CoreDataController::storePath(),
                           "BEGIN; SELECT count(*) FROM sqlite_master;");
    EXPECT_TRUE(runInChild([this, &reader] {
                    useFakeBackend();
                    auto quorvel = Quorvel::sharedInstance();
                    EXPECT_TRUE(reader.lock());
                    quorvel->enable();
                    platform::MainLoop::main().runFor(std::chrono::minutes(1));
                    EXPECT_FALSE(ModuleKeys::isTokenInTheClear("QVTokenClient"));
                    EXPECT_FALSE(ModuleKeys::isTokenInTheClear("QVTokenMobileKey"));
                    EXPECT_TRUE(reader.release());
                }).passed());
    ASSERT_FALSE(filesHolding().empty()) << "the erase failed";

    // The next launch erases at its first save, and uses the tokens.
    EXPECT_EQ(nextLaunchCallsWithBothTokens(), kBothTokens);
    EXPECT_EQ(filesHolding(), std::vector<std::string>{});
}

enum class Fault { Lock, FullDisk, NoNewFile, ReadOnlyStore };

struct FaultCase {
    const char* name;
    Fault fault;
    // The fault goes before the launch ends (else the launch ends with it).
    bool goesDuringTheLaunch;
    // The launch has its store, and calls with the tokens (else it goes on without it).
    bool launchHasItsStore;
    // The next launch opens what this one sealed (else, sealed under a key of this launch only,
    // they are fetched again).
    bool nextLaunchOpensThem;
};

class UpgradedTokensFaultTest : public UpgradedTokensTest,
                                public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpgradedTokensFaultTest, TheTokensAreStillReadAndNothingIsLost) {
    const FaultCase c = GetParam();
    // Forked before the launch opens the store; it takes the lock when asked.
    StoreLockHolder other(CoreDataController::storePath(), "BEGIN IMMEDIATE;");
    const std::string documentsFolder = documents();
    const std::string storeFile = CoreDataController::storePath();
    EXPECT_EQ(runInChildFor<std::vector<std::string>>([&] {
                  useFakeBackend();
                  // A store file this process may only read is not opened; the other faults come
                  // once the facade opened the store (its first read), before anything is sealed.
                  if (c.fault == Fault::ReadOnlyStore) {
                      platform::CoreDataFaults::refuseFiles(storeFile,
                                                            platform::FileRefusal::ReadOnlyFile);
                  }
                  auto quorvel = Quorvel::sharedInstance();
                  if (c.fault == Fault::Lock) {
                      EXPECT_TRUE(other.lock());
                  } else if (c.fault != Fault::ReadOnlyStore) {
                      platform::CoreDataFaults::refuseFiles(
                          documentsFolder, c.fault == Fault::FullDisk
                                               ? platform::FileRefusal::FullDisk
                                               : platform::FileRefusal::ReadOnlyFolder);
                  }
                  quorvel->enable();
                  platform::MainLoop::main().runFor(std::chrono::seconds(30));
                  // Without its store the launch asks nothing of the backend.
                  const std::vector<std::string> sent =
                      c.launchHasItsStore ? callWithBothTokens() : sentWith();
                  if (c.goesDuringTheLaunch) {
                      if (c.fault == Fault::Lock) {
                          EXPECT_TRUE(other.release());
                      }
                      platform::CoreDataFaults::refuseFiles(documentsFolder,
                                                            platform::FileRefusal::None);
                      platform::MainLoop::main().runFor(std::chrono::seconds(30));
                  }
                  // The launch ends here as a killed one does.
                  return sent;
              }),
              c.launchHasItsStore ? kBothTokens : std::vector<std::string>{});
    if (c.fault == Fault::Lock && !c.goesDuringTheLaunch) {
        ASSERT_TRUE(other.release());
    }
    // What the earlier version left is either sealed and erased, or still as it was (the launch
    // ended with nothing saved).
    const auto left = filesHolding();
    if (c.goesDuringTheLaunch || c.fault == Fault::NoNewFile) {
        EXPECT_EQ(left, std::vector<std::string>{});
    } else {
        EXPECT_FALSE(left.empty());
    }

    // The next launch, the fault gone: the tokens are read, sealed if they were not, and used;
    // those sealed under a key of the launch before only are fetched again. No text is left.
    const std::string fetched = "Bearer " + kAccessToken;
    const std::vector<std::string> fetchedAgain = {fetched, fetched, "2 token requests"};
    EXPECT_EQ(nextLaunchCallsWithBothTokens(), c.nextLaunchOpensThem ? kBothTokens : fetchedAgain);
    EXPECT_EQ(filesHolding(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpgradedTokensFaultTest,
    ::testing::Values(
        FaultCase{"AnotherProcesssLockGoneBeforeTheEnd", Fault::Lock, true, true, true},
        FaultCase{"AnotherProcesssLockLastingToTheEnd", Fault::Lock, false, true, true},
        FaultCase{"AFullDiskFreedBeforeTheEnd", Fault::FullDisk, true, true, true},
        FaultCase{"AFullDiskLastingToTheEnd", Fault::FullDisk, false, true, true},
        FaultCase{"AFolderThatTakesNoKeyFile", Fault::NoNewFile, false, true, false},
        FaultCase{"AStoreThatOpensReadOnly", Fault::ReadOnlyStore, false, false, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace quorvel::test::upgradedtokens
