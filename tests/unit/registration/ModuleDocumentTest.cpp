// The module document's difference and its sections as the device builds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registration/DeviceModel.h"
#include "registration/DifferenceDictionaries.h"
#include "registration/HostAppModel.h"
#include "registration/ModuleModel.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

TEST(DifferenceDictionariesTest, SendsOnlyAdditionsAndChanges) {
    struct Case {
        std::string name;
        json current;
        json stored;
        json expected;
    };
    const std::vector<Case> cases = {
        {"nothing changed", {{"a", 1}, {"b", "x"}}, {{"a", 1}, {"b", "x"}}, json::object()},
        {"a new key goes whole", {{"s", {{"k", 1}}}}, json::object(), {{"s", {{"k", 1}}}}},
        {"only what the copy holds is never removed",
         {{"a", 1}},
         {{"a", 1}, {"z", 2}},
         json::object()},
        {"a changed leaf goes under its parents",
         {{"c", {{"t", {{"active", true}}}, {"label", "x"}}}},
         {{"c", {{"t", {{"active", false}}}, {"label", "x"}}}},
         {{"c", {{"t", {{"active", true}}}}}}},
        {"5 and 5.0 are the same", {{"n", 5}}, {{"n", 5.0}}, json::object()},
        {"5 and 6 are not", {{"n", 5}}, {{"n", 6}}, {{"n", 5}}},
        {"a Boolean is no number", {{"b", true}}, {{"b", 1}}, {{"b", true}}},
        {"a null is always sent", {{"v", nullptr}}, {{"v", nullptr}}, {{"v", nullptr}}},
        {"keys starting with id are skipped",
         {{"id", "x"}, {"idfa", "y"}, {"_id", 1}, {"oldId", "o"}},
         json::object(),
         {{"oldId", "o"}}},
        {"a list in another order is equal", {{"l", {1, 2}}}, {{"l", {2, 1}}}, json::object()},
        {"a changed list goes whole", {{"l", {1, 3}}}, {{"l", {1, 2}}}, {{"l", {1, 3}}}},
        {"an object against a text is left out", {{"s", {{"k", 1}}}}, {{"s", ""}}, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DifferenceDictionaries().difference(c.current, c.stored), c.expected);
    }
}

class ModuleDocumentTest : public PlatformTest {};

TEST_F(ModuleDocumentTest, TheEmptyDocumentHoldsEverySectionWithItsDefaults) {
    const json empty = ModuleModel::fromJsonString(std::nullopt).getJson();
    EXPECT_FALSE(empty.contains("id"));
    EXPECT_EQ(empty["hostApp"],
              (json{{"bundleId", ""}, {"versionName", ""}, {"buildVersion", ""}}));
    EXPECT_EQ(empty["sdk"], (json{{"versionName", ""}, {"versionCode", 0}}));
    EXPECT_EQ(empty["device"], (json{{"model", ""},
                                     {"emulated", false},
                                     {"os", {{"versionName", ""}}},
                                     {"installedApps", json::array()}}));
    EXPECT_EQ(empty["configuration"], (json{{"tracking", {{"active", false}}}, {"label", ""}}));
    EXPECT_EQ(empty["customId"], "");

    // Text that does not parse leaves every section the empty text.
    const json unreadable = ModuleModel::fromJsonString(std::string("[")).getJson();
    EXPECT_EQ(unreadable["hostApp"], "");
    EXPECT_EQ(ModuleModel::fromJson({{"id", 7}}).getId(), std::nullopt);
    EXPECT_EQ(ModuleModel::fromJson({{"id", "dev-1"}, {"other", 1}}).getJson(),
              (json{{"id", "dev-1"},
                    {"hostApp", ""},
                    {"sdk", ""},
                    {"device", ""},
                    {"configuration", ""},
                    {"customId", ""}}));
}

TEST_F(ModuleDocumentTest, SectionsOfTheDeviceAndTheHost) {
    EXPECT_EQ(DeviceModel::modelName("iPhone7,1"), "iPhone 6 Plus");
    EXPECT_EQ(DeviceModel::modelName("iPad3,4"), "iPad 4");
    EXPECT_EQ(DeviceModel::modelName("x86_64"), "Simulator");
    EXPECT_EQ(DeviceModel::modelName("iphone7,1"), "iphone7,1") << "case matters";
    EXPECT_EQ(DeviceModel::modelName("Pixel 9"), "Pixel 9");

    setHostInfoPlist({{"CFBundleIdentifier", "com.example.host"},
                      {"CFBundleShortVersionString", "3.1"},
                      {"CFBundleVersion", 31}});
    const HostAppModel host;
    EXPECT_EQ(host.getBundleId(), "com.example.host");
    EXPECT_EQ(host.getVersionName(), "3.1");
    EXPECT_EQ(host.getBuildVersion(), std::nullopt) << "a number is no build text";
    EXPECT_EQ(host.getClientAppId(), std::nullopt);
    EXPECT_FALSE(host.getJson().contains("id"));
}

}  // namespace
