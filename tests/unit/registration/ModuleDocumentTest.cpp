// The module document's difference and its sections as the device builds them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/Application.h"
#include "platform/simulator/DeviceSimulator.h"
#include "registration/ConfigurationModel.h"
#include "registration/DifferenceDictionaries.h"
#include "registration/GeoLocationStatusModel.h"
#include "registration/ModuleModel.h"
#include "registration_model/DeviceModel.h"
#include "registration_model/HostAppModel.h"
#include "registration_model/SdkModel.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

// Each case calls difference(current, stored) and expects back the part of current that must be
// sent.
TEST(DifferenceDictionariesTest, SendsOnlyAdditionsAndChanges) {
    struct Case {
        std::string name;
        json current;
        json stored;
        json expected;
    };
    // Keys found only in stored are never reported. A changed leaf is sent nested under its
    // parents, and unchanged siblings are left out. Numbers compare by value, so 5 equals 5.0, but
    // true is not 1. A null is sent even when both sides are null. A list is unchanged when each
    // of its elements appears in the stored list, so order and repeats do not matter. A mismatch
    // of kinds sends current's value whole. At the top level id, idfa and _id are dropped while
    // oldId is sent, but an id inside a section that is sent whole goes along with it.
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
        {"an object against a text goes whole",
         {{"s", {{"k", 1}}}},
         {{"s", ""}},
         {{"s", {{"k", 1}}}}},
        {"a list against an object goes whole",
         {{"r", json::array()}},
         {{"r", json::object()}},
         {{"r", json::array()}}},
        {"a primitive against an object goes", {{"p", 1}}, {{"p", {{"k", 1}}}}, {{"p", 1}}},
        {"the same elements repeated are equal",
         {{"l", {"a", "a"}}},
         {{"l", {"a", "b"}}},
         json::object()},
        {"an id inside a section that goes whole goes with it",
         {{"s", {{"id", "x"}}}},
         json::object(),
         {{"s", {{"id", "x"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DifferenceDictionaries().difference(c.current, c.stored), c.expected);
    }
}

class ModuleDocumentTest : public PlatformTest {};

// The defaults here differ from live sections: granularity is 0 and registrations is an empty
// object, where a freshly built TrackingModel gives 50 and a MotionActivityModel gives a list.
TEST_F(ModuleDocumentTest, TheEmptyDocumentHoldsEverySectionWithItsDefaults) {
    // Keys in sorted order: the text of a document is deterministic.
    EXPECT_EQ(ModuleModel::fromJsonString(std::nullopt).getJson().dump(),
              R"({"configuration":{"backgroundFetch":false,"label":"",)"
              R"("motionActivity":{"granted":false,"registrations":{},"requested":false},)"
              R"("push":{"backgroundEnabled":false,"enabled":false,"token":""},)"
              R"("tracking":{"active":false,"autoStarted":false,"consentMap":"","granularity":0}},)"
              R"("customId":"",)"
              R"("device":{"emulated":false,"installedApps":[],"model":"","os":{"versionName":""},)"
              R"("osProvidedId":""},)"
              R"("geoLocationStatus":{"enabled":false,)"
              R"("permission":{"always":false,"denied":false,"inUse":false}},)"
              R"("hostApp":{"buildVersion":"","bundleId":"","versionName":""},)"
              R"("sdk":{"versionCode":0,"versionName":""},"sdkGeneratedId":""})");

    // Text that does not parse, or a list, leaves every section the empty text.
    for (const std::string text : {"[", "[]", "{}"}) {
        // "{}" is treated like a list or broken text: any absent section becomes the empty text,
        // not its defaults.
        SCOPED_TRACE(text);
        EXPECT_EQ(ModuleModel::fromJsonString(text).getJson().dump(),
                  R"({"configuration":"","customId":"","device":"","geoLocationStatus":"",)"
                  R"("hostApp":"","sdk":"","sdkGeneratedId":""})");
    }
}

TEST_F(ModuleDocumentTest, ADocumentReadFromABackendAnswerKeepsOnlyItsOwnKeys) {
    // An id that is not a text is not taken.
    EXPECT_EQ(ModuleModel::fromJson({{"id", 7}}).getId(), std::nullopt);
    // Only the sections, customId, sdkGeneratedId, id and oldId are kept, so "other" is dropped.
    // The content of a section is kept as given, and absent sections become the empty text.
    const ModuleModel answer = ModuleModel::fromJson(
        {{"id", "dev-1"}, {"customId", "c"}, {"oldId", "o"}, {"other", 1}, {"device", {{"x", 1}}}});
    EXPECT_EQ(answer.getId(), "dev-1");
    EXPECT_EQ(answer.getJson().dump(),
              R"({"configuration":"","customId":"c","device":{"x":1},"geoLocationStatus":"",)"
              R"("hostApp":"","id":"dev-1","oldId":"o","sdk":"","sdkGeneratedId":""})");
    // Read from text, the same.
    EXPECT_EQ(ModuleModel::fromJsonString(std::string(R"({"id":"dev-1","sdk":{"versionCode":3}})"))
                  .getJson()
                  .dump(),
              R"({"configuration":"","customId":"","device":"","geoLocationStatus":"",)"
              R"("hostApp":"","id":"dev-1","sdk":{"versionCode":3},"sdkGeneratedId":""})");
}

TEST_F(ModuleDocumentTest, TheDocumentAssembledFromTheSimulatedDevice) {
    // The plist supplies the host versions, the tracking flag, a starting granularity of 49.9 and
    // the background modes. The store and the simulated device supply the rest.
    setHostInfoPlist({{"CFBundleIdentifier", "com.example.host"},
                      {"CFBundleShortVersionString", "3.1"},
                      {"CFBundleVersion", "31"},
                      {"QVTrackingEnabledUpdate", true},
                      {"QVStartingTrackingGranularity", 49.9},
                      {"UIBackgroundModes",
                       platform::PlistValue::Array{std::string("location"), std::string("fetch"),
                                                   std::string("remote-notification")}}});
    auto& store = PersistentManager::shared();
    store.storeString("QvUIID", "6F1C1D6E-0F7A-4D39-9B8E-2B1D3C4E5F60");
    // The stored clientId appears in the document as oldId.
    store.storeString("clientId", "old-client");
    store.storeString("customId", "c-9");
    store.storeString("label", "commute");
    // QvCustomization and QvAnalisys become customizationAndAdTargeting and analysis in
    // consentMap.
    store.storeBool("QvCustomization", true);
    store.storeBool("QvAnalisys", false);
    store.storeBool("QVrequestedMotionActivityPermission", true);
    // An activity name that is not known is written as "unknown" with its classes. The list comes
    // out with "unknown" before "walking".
    store.storeRegisteredActivity({{"walking", {"Host.A", "Host.B"}}, {"no-such", {"Host.C"}}});
    // A stored token turns push on and is sent as it is stored.
    store.storeString("QVdeviceTokenRemoteNotifications", "0aff00");
    auto& device = platform::Application::shared().device();
    // The machine identifier "iPhone9,3" is written as the model "iPhone 7".
    device.machineIdentifier = "iPhone9,3";
    device.systemVersion = "17.2";
    // While advertisingTrackingEnabled is false, this identifier is withheld and osProvidedId is
    // written as all zeros.
    device.advertisingIdentifier = "AD000000-1111-2222-3333-444444444444";
    auto& simulator = platform::DeviceSimulator::shared();
    simulator.setLocationServicesEnabled(true);
    // Services on with when-in-use authorization give inUse only.
    simulator.setAuthorizationStatus(platform::AuthorizationStatus::AuthorizedWhenInUse);
    simulator.setMotionAvailable(true);

    // The sdk section is compared with SdkModel itself and then erased, so the expected text does
    // not depend on the SDK's own versions.
    json document = ModuleModel().getJson();
    EXPECT_EQ(document["sdk"], SdkModel().getJson());
    document.erase("sdk");
    // Granularity 49.9 becomes 49. With fetch and remote-notification among the modes,
    // backgroundFetch and backgroundEnabled are true. autoStarted stays false.
    EXPECT_EQ(
        document.dump(),
        R"({"configuration":{"backgroundFetch":true,"label":"commute",)"
        R"("motionActivity":{"granted":true,"registrations":[)"
        R"({"activity":"unknown","classes":["Host.C"]},)"
        R"({"activity":"walking","classes":["Host.A","Host.B"]}],"requested":true},)"
        R"("push":{"backgroundEnabled":true,"enabled":true,"token":"0aff00"},)"
        R"("tracking":{"active":true,"autoStarted":false,)"
        R"("consentMap":{"analysis":false,"customizationAndAdTargeting":true},)"
        R"("granularity":49}},)"
        R"("customId":"c-9",)"
        R"("device":{"emulated":false,"installedApps":[],"model":"iPhone 7",)"
        R"("os":{"versionName":"17.2"},)"
        R"("osProvidedId":"00000000-0000-0000-0000-000000000000"},)"
        R"("geoLocationStatus":{"enabled":true,)"
        R"("permission":{"always":false,"denied":false,"inUse":true}},)"
        R"("hostApp":{"buildVersion":"31","bundleId":"com.example.host","versionName":"3.1"},)"
        R"("oldId":"old-client","sdkGeneratedId":"6F1C1D6E-0F7A-4D39-9B8E-2B1D3C4E5F60"})");

    // The advertising identifier only when the user allows tracking by advertisers.
    device.advertisingTrackingEnabled = true;
    // A document built after the flag changes carries the real identifier, so the flag is read
    // each time a document is built.
    EXPECT_EQ(ModuleModel().getJson()["device"]["osProvidedId"],
              "AD000000-1111-2222-3333-444444444444");
}

TEST_F(ModuleDocumentTest, SectionValuesForEachPlatformState) {
    using platform::AuthorizationStatus;
    struct Case {
        AuthorizationStatus status;
        bool inUse, always, denied;
    };
    auto& simulator = platform::DeviceSimulator::shared();
    // Restricted shows as neither allowed nor denied, and AuthorizedAlways sets inUse as well as
    // always.
    for (const Case& c : {Case{AuthorizationStatus::NotDetermined, false, false, false},
                          Case{AuthorizationStatus::Restricted, false, false, false},
                          Case{AuthorizationStatus::Denied, false, false, true},
                          Case{AuthorizationStatus::AuthorizedAlways, true, true, false},
                          Case{AuthorizationStatus::AuthorizedWhenInUse, true, false, false}}) {
        SCOPED_TRACE(platform::toString(c.status));
        simulator.setAuthorizationStatus(c.status);
        // With location services off the OS tells the app "denied", whatever it was allowed.
        for (const bool enabled : {true, false}) {
            simulator.setLocationServicesEnabled(enabled);
            // With services off, every status shows as denied only.
            const Case shown = enabled ? c : Case{c.status, false, false, true};
            EXPECT_EQ(GeoLocationStatusModel().getJson(), (json{{"enabled", enabled},
                                                                {"permission",
                                                                 {{"inUse", shown.inUse},
                                                                  {"always", shown.always},
                                                                  {"denied", shown.denied}}}}))
                << "services " << (enabled ? "on" : "off");
        }
    }

    // Granularity: stored, from the Info.plist, the default, and values no whole number holds.
    auto& store = PersistentManager::shared();
    // With nothing stored and no plist entry, granularity is the default 50.
    EXPECT_EQ(TrackingModel().getJson()["granularity"], 50);
    // A stored double is cut toward zero, so 120.7 gives 120 and -3.5 gives -3. NaN becomes 0, and
    // values beyond the int64 range clamp to its limits.
    for (const auto& [stored, expected] : std::vector<std::pair<double, std::int64_t>>{
             {120.7, 120},
             {-3.5, -3},
             {std::nan(""), 0},
             {1e300, std::numeric_limits<std::int64_t>::max()},
             {-1e300, std::numeric_limits<std::int64_t>::min()}}) {
        store.storeDouble("QVStartingTrackingGranularity", stored);
        EXPECT_EQ(TrackingModel().getJson()["granularity"], expected) << stored;
    }

    // Push: no token, then the empty token of no bytes.
    EXPECT_EQ(PushModel().getJson(),
              (json{{"enabled", false}, {"backgroundEnabled", false}, {"token", ""}}));
    // An empty token still makes push enabled, so enabled follows whether any token is stored and
    // not its length.
    PersistentManager::shared().storeString("QVdeviceTokenRemoteNotifications", "");
    EXPECT_EQ(PushModel().getJson(),
              (json{{"enabled", true}, {"backgroundEnabled", false}, {"token", ""}}));

    // No registered activity: an empty list, where the defaults hold an empty object.
    EXPECT_EQ(MotionActivityModel().getJson()["registrations"], json::array());
    // Built from nullopt, registrations is an empty object, the same as in the empty document's
    // defaults.
    EXPECT_EQ(MotionActivityModel(std::nullopt).getJson()["registrations"], json::object());
}

TEST_F(ModuleDocumentTest, SectionsOfTheDeviceAndTheHost) {
    // Known machine identifiers map to names and x86_64 maps to Simulator. Lookup is exact, so
    // lowercase or unknown identifiers come back unchanged.
    EXPECT_EQ(DeviceModel::modelName("iPhone7,1"), "iPhone 6 Plus");
    EXPECT_EQ(DeviceModel::modelName("iPad3,4"), "iPad 4");
    EXPECT_EQ(DeviceModel::modelName("x86_64"), "Simulator");
    EXPECT_EQ(DeviceModel::modelName("iphone7,1"), "iphone7,1") << "case matters";
    EXPECT_EQ(DeviceModel::modelName("Pixel 9"), "Pixel 9");

    // CFBundleVersion is given as a number to show that it is not converted to text.
    setHostInfoPlist({{"CFBundleIdentifier", "com.example.host"},
                      {"CFBundleShortVersionString", "3.1"},
                      {"CFBundleVersion", 31}});
    const HostAppModel host;
    EXPECT_EQ(host.getBundleId(), "com.example.host");
    EXPECT_EQ(host.getVersionName(), "3.1");
    EXPECT_EQ(host.getBuildVersion(), "") << "a number is no build text";
    // With no client app id known, getClientAppId is empty and the host section has no id key.
    EXPECT_EQ(host.getClientAppId(), std::nullopt);
    EXPECT_FALSE(host.getJson().contains("id"));
}

}  // namespace
