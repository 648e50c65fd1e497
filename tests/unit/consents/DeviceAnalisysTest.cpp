/*
 * Checks that deviceAnalisys reuses the text stored under QvUIID as its id, or creates an
 * uppercase UUID and stores it when none exists. It reports appName and appVersion from the host's
 * CFBundleIdentifier and CFBundleVersion, as empty text when these are missing.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "consents/DeviceAnalisys.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using quorvel::deviceAnalisys;
using quorvel::PersistentManager;

namespace {

class DeviceAnalisysTest : public quorvel::test::PlatformTest {};

TEST_F(DeviceAnalisysTest, InstallationIdIsCreatedOnceAndKeptAcrossBlocks) {
    setHostInfoPlist({{"CFBundleIdentifier", "com.example.host"}, {"CFBundleVersion", "42"}});
    // Nothing is stored yet, so the first block must create the id.
    ASSERT_FALSE(PersistentManager::shared().readString("QvUIID").has_value());

    const deviceAnalisys first;
    const std::regex upperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first.getSdkGeneratedId(), upperUuid))
        << first.getSdkGeneratedId();
    EXPECT_EQ(PersistentManager::shared().readString("QvUIID"), first.getSdkGeneratedId());

    const deviceAnalisys second;
    EXPECT_EQ(second.getSdkGeneratedId(), first.getSdkGeneratedId());
    // The expected text also fixes the key order: id, appName, appVersion.
    EXPECT_EQ(second.getJsonDictionary().dump(),
              R"({"id":")" + first.getSdkGeneratedId() +
                  R"(","appName":"com.example.host","appVersion":"42"})");
}

TEST_F(DeviceAnalisysTest, BundleWithoutIdentifierOrBuildGivesEmptyTexts) {
    // Only CFBundleShortVersionString is present; it is not used for appVersion, which stays
    // empty.
    setHostInfoPlist({{"CFBundleShortVersionString", "1.0"}});
    // A stored id is reused unchanged even when it is not UUID-shaped.
    PersistentManager::shared().storeString("QvUIID", "STORED-ID");
    const deviceAnalisys block;
    EXPECT_EQ(block.getJsonDictionary().dump(),
              R"({"id":"STORED-ID","appName":"","appVersion":""})");
}

}  // namespace
