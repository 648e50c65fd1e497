/*
 * Tests how settings are read from the host's Info.plist and from the persistent store, with the
 * Info.plist set for each case through setHostInfoPlist from the test::PlatformTest base. The
 * first test checks how each ReaderWriterPlist reader handles each plist value kind. The second
 * shows BridgeInfoPlistUserDefault copying an Info.plist value into PersistentManager at its first
 * read, after which the stored value wins. The third makes the store fail to attach, so nothing is
 * kept and each read falls back to the Info.plist or the caller's default.
 */
#include <gtest/gtest.h>

#include "base/Costants.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::PlistValue;

namespace {
// Adds nothing to test::PlatformTest; it only gives TEST_F a fixture name for this file.
class SettingsTest : public test::PlatformTest {};
}  // namespace

TEST_F(SettingsTest, InfoPlistReadersKeepValueKinds) {
    setHostInfoPlist({
        {"bool", true},
        {"zero", 0},
        {"one", 1},
        {"two", 2},
        {"oneReal", 1.0},
        {"yesText", "YES"},
        {"empty", ""},
        {"int", 3},
        {"real", 7.5},
        {"wholeReal", 3.0},
        {"list", PlistValue::Array{PlistValue("x")}},
    });
    // Holds one key and the answer each reader should give for it, where nullopt means that reader
    // yields no value; present is the expected result of both presence checks.
    struct Case {
        const char* key;
        std::optional<std::string> text;
        bool boolean;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
        bool present;
    };
    // Only a value equal to 1 reads as true: "one" and "oneReal" are true, "two" is false, and the
    // text "YES" is false too. An integer comes back only from whole numbers, so "wholeReal" 3.0
    // gives 3 while "real" 7.5 gives none. "list" is present, yet no reader returns a value for
    // it.
    const Case cases[] = {
        {"bool", std::nullopt, true, std::nullopt, std::nullopt, true},
        {"zero", std::nullopt, false, 0.0, 0, true},
        {"one", std::nullopt, true, 1.0, 1, true},
        {"two", std::nullopt, false, 2.0, 2, true},
        {"oneReal", std::nullopt, true, 1.0, 1, true},
        {"yesText", "YES", false, std::nullopt, std::nullopt, true},
        {"empty", "", false, std::nullopt, std::nullopt, true},
        {"int", std::nullopt, false, 3.0, 3, true},
        {"real", std::nullopt, false, 7.5, std::nullopt, true},
        {"wholeReal", std::nullopt, false, 3.0, 3, true},
        {"list", std::nullopt, false, std::nullopt, std::nullopt, true},
        {"missing", std::nullopt, false, std::nullopt, std::nullopt, false},
        {"Bool", std::nullopt, false, std::nullopt, std::nullopt,
         false},  // keys are case-sensitive
    };
    for (const auto& c : cases) {
        // The loop reuses the same EXPECT lines, so the trace tags each failure with the key being
        // checked.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ReaderWriterPlist::readString(c.key), c.text);
        EXPECT_EQ(ReaderWriterPlist::readBoolean(c.key), c.boolean);
        EXPECT_EQ(ReaderWriterPlist::readDouble(c.key), c.number);
        EXPECT_EQ(ReaderWriterPlist::readIntInPlist(c.key), c.integer);
        EXPECT_EQ(ReaderWriterPlist::isKeyPresent(c.key), c.present);
        EXPECT_EQ(ReaderWriterPlist::isKeyPresentInPlist(c.key), c.present);
    }
    // Every call reads the file afresh; a missing or broken file answers as for missing keys.
    setHostInfoPlist({{"int", 4}});
    EXPECT_EQ(ReaderWriterPlist::readIntInPlist("int"), 4);
    // Replaces Info.plist with unfinished XML; the readers then answer as if the key were absent
    // instead of failing.
    ASSERT_TRUE(platform::Files::writeWhole(platform::Bundle::main().path() + "/Info.plist",
                                            "<plist><dict>"));
    EXPECT_FALSE(ReaderWriterPlist::isKeyPresent("int"));
    EXPECT_EQ(ReaderWriterPlist::readIntInPlist("int"), std::nullopt);
}

TEST_F(SettingsTest, SeededSettingsFollowTheInfoPlistUntilAValueIsStored) {
    auto& store = PersistentManager::shared();
    const auto& tracking = Costants::TRACKING_ENABLED_UPDATE;
    const auto& granularity = Costants::ACCURACY_GRANULARITY_TRACKING;
    const auto& motion = Costants::REQUESTED_MOTION_PERMISSION;
    // The text "YES" under QVDisablePopUp is used below to show that a string does not seed a
    // boolean.
    setHostInfoPlist({{tracking, true}, {"QVDisablePopUp", "YES"}});

    // Info.plist value: stored at the first read, and kept after a later change of the file.
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(tracking, false));
    // The first getBool has copied the plist's true into the store.
    EXPECT_TRUE(store.containsBooleanKey(tracking));
    BridgeInfoPlistUserDefault::setBool(tracking, false);
    // The stored false now beats both the caller's true and the plist's true.
    EXPECT_FALSE(BridgeInfoPlistUserDefault::getBool(tracking, true));

    // Neither holds it: the default, not stored, so a later Info.plist reaches the setting.
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(granularity, Costants::DEFAULT_ACCURACY), 50.0);
    // Each call returns its own default, which shows that no default was stored.
    EXPECT_FALSE(BridgeInfoPlistUserDefault::getBool(motion, false));
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(motion, true));
    EXPECT_FALSE(store.containsDoubleKey(granularity));
    EXPECT_FALSE(store.containsBooleanKey(motion));
    // A value of another kind does not seed.
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool("QVDisablePopUp", true));
    EXPECT_FALSE(store.containsBooleanKey("QVDisablePopUp"));

    // granularity and motion are now in the plist, so the next reads seed them; tracking was
    // already stored as false.
    setHostInfoPlist({{tracking, true}, {granularity, 120}, {motion, true}});
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(granularity, 50.0), 120.0);
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(motion, false));
    EXPECT_FALSE(BridgeInfoPlistUserDefault::getBool(tracking, true));  // already seeded
    // These new plist values are ignored because the reads above have already stored 120 and true.
    setHostInfoPlist({{granularity, 80.5}, {motion, false}});
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(granularity, 50.0), 120.0);
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(motion, false));
    BridgeInfoPlistUserDefault::setDouble(granularity, 30.0);
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(granularity, 50.0), 30.0);
    // A removal returns the setting to unseeded.
    store.removeDouble(granularity);
    // The removal leaves the key unseeded, so this read seeds again from the current plist, giving
    // 80.5.
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(granularity, 50.0), 80.5);

    // The two operations that store the caller's default at once, without the Info.plist.
    setHostInfoPlist({{Costants::CONSENTS_STATUS, false}, {Costants::CONSENTS_UIID, "from plist"}});
    // This variant never reads the plist, whose value here is false. It stores the first default
    // at once, so the second call, with a false default, still returns true.
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_STATUS, true));
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_STATUS, false));
    EXPECT_TRUE(store.readBool(Costants::CONSENTS_STATUS));
    EXPECT_EQ(BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue(
                  Costants::CONSENTS_UIID, "first"),
              "first");
    EXPECT_EQ(BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue(
                  Costants::CONSENTS_UIID, "second"),
              "first");
    EXPECT_EQ(store.readString(Costants::CONSENTS_UIID), std::string("first"));
}

TEST_F(SettingsTest, WithoutAStoreSeededSettingsFallThroughEveryTime) {
    setHostInfoPlist({{Costants::TRACKING_ENABLED_UPDATE, true}});
    // A store that never attaches (a damaged file would be replaced by a fresh one).
    platform::CoreDataFaults::failNextStoreAdds(1 << 30);
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false));
    BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, false);
    // setBool had nowhere to store false, so the plist's true is read again.
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false));
    EXPECT_EQ(BridgeInfoPlistUserDefault::getDouble(Costants::ACCURACY_GRANULARITY_TRACKING, 50.0),
              50.0);
    EXPECT_TRUE(BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        "QvAnalisys", true));
    // With no store the first default is not kept, and each call returns its own default.
    EXPECT_FALSE(BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        "QvAnalisys", false));
    EXPECT_EQ(
        BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue("QvUIID", "a"),
        "a");
    EXPECT_EQ(
        BridgeInfoPlistUserDefault::getStringOnlyFromUserDefaultAndSetDefaultValue("QvUIID", "b"),
        "b");
}
