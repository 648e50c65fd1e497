/*
 * Checks how the framework reads the host's property list, how it reads its own bundle's, and how
 * location tags turn into text. Each test runs a table of cases and names the failing one with
 * SCOPED_TRACE. The host's dictionary is installed with setHostInfoPlist before a new
 * PermissionUtility is built. The framework's is an Info.plist written into a temporary folder set
 * as the framework bundle's path and read back through VersionAndBuildUtility.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/FrameworkBundle.h"
#include "base/LocationDescription.h"
#include "base/VersionAndBuildUtility.h"
#include "platform/files/Files.h"
#include "support/TestSupport.h"
#include "tracking/PermissionUtility.h"

using namespace quorvel;
using platform::PlistValue;

namespace {
class HostCapabilitiesTest : public test::PlatformTest {};

// Wraps the entries in a plist array so a case can declare UIBackgroundModes as a list; entries
// need not be text, as the case holding 1 shows.
PlistValue modes(std::vector<PlistValue> entries) {
    return PlistValue(PlistValue::Array(std::move(entries)));
}
}  // namespace

TEST_F(HostCapabilitiesTest, BackgroundModesAndUsageDescriptions) {
    struct Case {
        const char* name;
        PlistValue::Dictionary info;
        bool location, remote, fetch, always, inUse;
    };
    // A background mode counts only inside an array of texts that match exactly and
    // case-sensitively. A plain text, or any non-text entry, makes every mode false, even a valid
    // "location" beside it. A usage description counts whenever its key is present, even as an
    // empty text or a bool.
    const std::vector<Case> cases = {
        {"all declared",
         {{"UIBackgroundModes", modes({"location", "remote-notification", "fetch"})},
          {"NSLocationAlwaysUsageDescription", "why"},
          {"NSLocationWhenInUseUsageDescription", ""}},
         true,
         true,
         true,
         true,
         true},
        {"nothing declared", {}, false, false, false, false, false},
        {"a single text instead of a list",
         {{"UIBackgroundModes", "location"}},
         false,
         false,
         false,
         false,
         false},
        {"exact, case-sensitive entries",
         {{"UIBackgroundModes", modes({"Location", "fetch "})}},
         false,
         false,
         false,
         false,
         false},
        {"a list holding a non-text",
         {{"UIBackgroundModes", modes({"location", 1})}},
         false,
         false,
         false,
         false,
         false},
        {"descriptions of any kind count",
         {{"NSLocationAlwaysUsageDescription", true}},
         false,
         false,
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setHostInfoPlist(c.info);
        PermissionUtility utility;
        EXPECT_EQ(utility.locationUpdatesBGModeCapability(), c.location);
        EXPECT_EQ(utility.remoteNotificationBGModeCapability(), c.remote);
        EXPECT_EQ(utility.backgroundFetchBGModeCapability(), c.fetch);
        EXPECT_EQ(utility.alwaysPermissionLocation(), c.always);
        EXPECT_EQ(utility.inUsePermissionLocation(), c.inUse);
    }
}

TEST_F(HostCapabilitiesTest, FrameworkVersionAndBuild) {
    const std::string folder = test::makeTempDirectory("quorvel-framework");
    platform::Bundle::framework().setPath(folder);
    struct Case {
        PlistValue version, build;
        std::string expectedVersion;
        std::int64_t expectedBuild;
    };
    // The build is read only when the whole text is a signed integer that fits int64: "+12" gives
    // 12 and "-3" gives -3, while "57.1", " 5", "5x" and a twenty-digit value give 0. An empty
    // version stays empty, but non-text values give "0" and 0.
    const std::vector<Case> cases = {
        {"2.3.1", "57", "2.3.1", 57},
        {"2.3.1", "57.1", "2.3.1", 0},
        {"", "", "", 0},
        {"1.0", "+12", "1.0", 12},
        {"1.0", "-3", "1.0", -3},
        {"1.0", " 5", "1.0", 0},
        {"1.0", "5x", "1.0", 0},
        {"1.0", "99999999999999999999", "1.0", 0},
        {3, 57, "0", 0},  // not texts
    };
    for (const auto& c : cases) {
        // The cases have no names, so the expected pair identifies the failing one.
        SCOPED_TRACE(c.expectedVersion + " " + std::to_string(c.expectedBuild));
        ASSERT_TRUE(platform::Files::writeWhole(
            folder + "/Info.plist",
            platform::writePropertyListXml(PlistValue(
                PlistValue::Dictionary{{"CFBundleIdentifier", FrameworkBundle::DEFAULT_IDENTIFIER},
                                       {"CFBundleShortVersionString", c.version},
                                       {"CFBundleVersion", c.build}}))));
        EXPECT_EQ(VersionAndBuildUtility::getFrameworkVersion(), c.expectedVersion);
        EXPECT_EQ(VersionAndBuildUtility::getFrameworkBuild(), c.expectedBuild);
    }
    // No bundle with the framework's identifier.
    FrameworkBundle::setIdentifier("com.example.elsewhere");
    EXPECT_EQ(VersionAndBuildUtility::getFrameworkVersion(), "0");
    EXPECT_EQ(VersionAndBuildUtility::getFrameworkBuild(), 0);
    test::removeTree(folder);
}

TEST(LocationDescriptionTest, TextValuesAndPrintedForms) {
    const std::vector<std::tuple<LocationDescription, const char*, const char*>> tags = {
        {LocationDescription::CACHED_LOCATION, "cached", "CACHED_LOCATION"},
        {LocationDescription::ENTER_REGION, "enterRegion", "ENTER_REGION"},
        {LocationDescription::START_VISIT, "startVisit", "START_VISIT"},
        {LocationDescription::END_VISIT, "endVisit", "END_VISIT"},
        {LocationDescription::EXIT_REGION, "exitRegion", "EXIT_REGION"},
        {LocationDescription::LISTENER, "listener", "LISTENER"},
        {LocationDescription::LISTENER_BAD_ACCURACY, "listenerBadAccuracy",
         "LISTENER_BAD_ACCURACY"},
        {LocationDescription::SLC, "slc", "SLC"},
        {LocationDescription::TIMER_OBSOLETE, "timerObsolete", "TIMER_OBSOLETE"},
    };
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto& [tag, text, printed] = tags[i];
        // The table follows declaration order, so each tag's underlying value must equal its row
        // index; reordering either side fails here.
        EXPECT_EQ(static_cast<std::size_t>(tag), i);
        EXPECT_EQ(rawValue(tag), text);
        EXPECT_EQ(toString(tag), printed);
        std::ostringstream line;
        // Streaming a tag writes its printed form from toString, not its raw value, as a log line
        // would show.
        line << "TrackerManager - forwardLocation: 2019-06-20T10:15:30Z, from: " << tag;
        EXPECT_EQ(line.str(),
                  std::string("TrackerManager - forwardLocation: 2019-06-20T10:15:30Z, from: ") +
                      printed);
    }
    EXPECT_TRUE(LocationDescription::SLC == LocationDescription::SLC);
    EXPECT_FALSE(LocationDescription::SLC == LocationDescription::LISTENER);
}
