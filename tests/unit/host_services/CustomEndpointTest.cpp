// The host's endpoint description: the builder's checks and failures, the JSON form the forwarder
// stores (absent and empty maps kept apart), and the one endpoint object shared by the host, the
// builders and the forwarder, also across a relaunch.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "HostServicesFixture.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/CustomEndpointException.h"
#include "host_services/ForwarderLocation.h"
#include "transport/CustomEndpoint.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

// Custom data holding NaN has no JSON form, which makes it fail both the builder's check and
// serialisation.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class CustomEndpointTest : public HostServicesTest {};

TEST_F(CustomEndpointTest, BuilderFailuresCarryTheirCodeAndDomainAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(CustomEndpointBuilder&)> operation;
        int code;
    };
    // Codes 0 are URL faults, 1 is a build without a URL and 2 is custom data that cannot be
    // written as a JSON map.
    const Case cases[] = {
        {"empty url", [](auto& b) { b.setUrl(""); }, 0},
        {"no scheme", [](auto& b) { b.setUrl("hooks.example.org/p"); }, 0},
        {"not http", [](auto& b) { b.setUrl("ftp://hooks.example.org/p"); }, 0},
        {"no host", [](auto& b) { b.setUrl("https://"); }, 0},
        {"build without url", [](auto& b) { b.build(); }, 1},
        {"custom data not finite",
         [](auto& b) {
             b.setCustomData({{"v", kNaN}});
         },
         2},
        {"custom data deep",
         [](auto& b) {
             // The infinity sits inside an array two maps deep, so the check has to walk the whole
             // tree.
             b.setCustomData({{"a", {{"b", {1.0, INFINITY}}}}});
         },
         2},
        {"custom data not a map",
         [](auto& b) {
             // An array is rejected with code 2 even though every element in it is finite.
             b.setCustomData(json::array({1, 2}));
         },
         2},
    };
    auto& forwarder = ForwarderLocation::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from forwarding on, a builder switched off and custom data already in
        // place, so any write from the failed call would show in the three checks below.
        forwarder.setEnabled(true);
        auto endpoint = std::make_shared<CustomEndpoint>();
        endpoint->setCustomData(json{{"kept", 1}});
        CustomEndpointBuilder builder(endpoint);
        builder.setEnabled(false);
        try {
            c.operation(builder);
            ADD_FAILURE() << "no failure";
        } catch (const CustomEndpointException& failure) {
            // The same code must come back both as the raw value and inside the error, together
            // with its domain.
            EXPECT_EQ(failure.rawValue(), c.code);
            EXPECT_EQ(failure.error().domain, "Quorvel.CustomEndpointException");
            EXPECT_EQ(failure.error().code, c.code);
        }
        EXPECT_FALSE(endpoint->url());
        EXPECT_EQ(endpoint->customData(), (json{{"kept", 1}}));
        EXPECT_TRUE(forwarder.enabled()) << "a failed build leaves forwarding as it was";
    }
    // Only raw values 0 through 2 make an exception; -1 and 3 give no value.
    for (int raw : {-1, 0, 1, 2, 3}) {
        auto made = CustomEndpointException::fromRawValue(raw);
        EXPECT_EQ(made.has_value(), raw >= 0 && raw <= 2) << raw;
        if (made) {
            EXPECT_EQ(made->rawValue(), raw);
        }
    }
}

TEST_F(CustomEndpointTest, JsonFormKeepsAbsentAndEmptyMapsApart) {
    using Build = std::function<void(CustomEndpointBuilder&)>;
    struct Case {
        const char* name;
        bool fromInit;  // CustomEndpointBuilder() rather than a bare endpoint
        Build steps;
        json expected;
    };
    const std::string url = "https://hooks.example.org/p";
    const Case cases[] = {
        {"bare endpoint", false, [](auto&) {}, json::object()},
        {"builder defaults",
         true,
         [&](auto& b) { b.setUrl(url); },
         {{"url", url}, {"headers", json::object()}, {"customData", json::object()}}},
        {"remove header on absent headers", false, [](auto& b) { b.removeHeader("a"); },
         json::object()},
        {"remove all then set one",
         true,
         [](auto& b) { b.removeAllHeaders().setHeader("X-Key", "v1").removeCustomData(); },
         {{"headers", {{"X-Key", "v1"}}}}},
        {"parameters set, removed, emptied",
         false,
         [](auto& b) {
             // Removing every parameter one by one leaves an empty map, which is still serialised,
             // unlike a map that was never set.
             b.setQueryStringParameter("a", "1").setQueryStringParameter("b", "2");
             b.removeQueryStringParameter("a").removeQueryStringParameter("b");
         },
         {{"queryStringParameters", json::object()}}},
        {"parameters replaced then absent", false,
         [](auto& b) {
             // Removing all parameters at once makes the map absent again, so nothing is written.
             b.setQueryStringParameters({{"x", "y"}}).removeAllQueryStringParameters();
         },
         json::object()},
        {"custom data nested",
         false,
         [](auto& b) {
             b.setCustomData({{"trip", {{"id", 7}, {"tags", {"a", nullptr}}}}});
         },
         {{"customData", {{"trip", {{"id", 7}, {"tags", {"a", nullptr}}}}}}}},
        {"headers replaced whole",
         true,
         [](auto& b) {
             // setHeaders replaces the whole map, dropping "a"; removeCustomData drops the empty
             // map that the default builder starts with.
             b.setHeader("a", "1").setHeaders({{"b", "2"}}).removeCustomData();
         },
         {{"headers", {{"b", "2"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder = c.fromInit ? CustomEndpointBuilder()
                                  : CustomEndpointBuilder(std::make_shared<CustomEndpoint>());
        c.steps(builder);
        std::shared_ptr<CustomEndpoint> endpoint;
        // Build fails without a URL, so cases that expect none set one just to build and then
        // clear it, keeping the member out of the text.
        if (c.expected.contains("url")) {
            endpoint = builder.build();
        } else {
            builder.setUrl(url);
            endpoint = builder.build();
            endpoint->setUrl(std::nullopt);
        }
        auto text = endpoint->serializeToJson();
        ASSERT_TRUE(text);
        EXPECT_EQ(json::parse(*text), c.expected);
        // None of the test values contains a space, so any space would come from indented output.
        EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
        // Read back, the same form again.
        auto reread = CustomEndpoint::fromJson(*text);
        ASSERT_TRUE(reread);
        // Reading the text back and writing it again must give the identical string.
        EXPECT_EQ(reread->serializeToJson(), text);
    }
}

// A member of the wrong type is dropped as a whole: one number among the headers discards every
// header, and members the type does not know are ignored.
TEST_F(CustomEndpointTest, ReadingTakesOnlyMembersOfTheRightType) {
    struct Case {
        const char* text;
        bool reads;
        json expected;
    };
    const Case cases[] = {
        {"{}", true, json::object()},
        {R"({"url":5})", true, json::object()},
        {R"({"headers":{"a":"1","b":2}})", true, json::object()},
        {R"({"queryStringParameters":{"a":"1"},"headers":[],"customData":"x","other":1})",
         true,
         {{"queryStringParameters", {{"a", "1"}}}}},
        {R"({"url":"u","customData":{"n":null}})",
         true,
         {{"url", "u"}, {"customData", {{"n", nullptr}}}}},
        {"[1,2]", false, nullptr},
        {"not json", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto endpoint = CustomEndpoint::fromJson(c.text, &error);
        // Text that is not a JSON object gives no endpoint and a non-empty error message.
        ASSERT_EQ(endpoint != nullptr, c.reads);
        if (endpoint) {
            EXPECT_EQ(json::parse(*endpoint->serializeToJson()), c.expected);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(CustomEndpointTest, UnwritableCustomDataIsLoggedWithoutTheHostsValues) {
    CustomEndpoint endpoint;
    endpoint.setUrl("https://hooks.example.org/p?token=url-secret-1");
    endpoint.setHeaders(CustomEndpoint::StringMap{{"X-Api-Key", "header-secret-2"}});
    endpoint.setQueryStringParameters(CustomEndpoint::StringMap{{"key", "query-secret-3"}});
    endpoint.setCustomData(json{{"v", kNaN}});  // a property write tests nothing
    // The NaN in the custom data makes serialisation give no text.
    EXPECT_FALSE(endpoint.serializeToJson());
    EXPECT_EQ(consoleLinesContaining("CUSTOM ENDPOINT is not a valid json object: "), 1u);
    // The header name appears in exactly one console line, but no value from the URL, the headers
    // or the query parameters may appear in any log line.
    EXPECT_EQ(consoleLinesContaining("X-Api-Key"), 1u);
    EXPECT_TRUE(linesWithAny(everyLogLine(documents()),
                             {"url-secret-1", "header-secret-2", "query-secret-3"})
                    .empty());
}

TEST_F(CustomEndpointTest, BuildWritesTheBuildersSwitchIntoTheForwarder) {
    auto& forwarder = ForwarderLocation::sharedInstance();
    forwarder.setEnabled(true);
    auto endpoint = CustomEndpointBuilder().setUrl(kHostUrl).build();
    // A builder whose switch was never set switches forwarding off at build and stores false.
    EXPECT_FALSE(forwarder.enabled()) << "a builder never switched on switches forwarding off";
    EXPECT_FALSE(PersistentManager::shared().readBool(ForwarderLocation::keyEnabled));
    // Building on an existing endpoint returns that same object, and its switch, now on, is stored
    // as true.
    auto same = CustomEndpointBuilder(endpoint).setEnabled(true).build();
    EXPECT_EQ(same, endpoint) << "the object itself, not a copy";
    EXPECT_TRUE(forwarder.enabled());
    EXPECT_TRUE(PersistentManager::shared().readBool(ForwarderLocation::keyEnabled));
}

TEST_F(CustomEndpointTest, TheHostHoldsTheForwardersOwnEndpointAlsoAfterARelaunch) {
    // First launch: the host sets an endpoint, then changes it through the object it reads back.
    ASSERT_TRUE(
        runInChild([] {
            auto& forwarder = ForwarderLocation::sharedInstance();
            auto set = CustomEndpointBuilder().setUrl(kHostUrl).setHeader("X-Key", "1").build();
            forwarder.setEndpointObject(set);
            auto read = forwarder.endpointObject();
            ASSERT_EQ(read, set);
            // The builder edits the held object in place without a build, and the forwarder sees
            // the change through the shared pointer.
            CustomEndpointBuilder(read).setUrl("https://other.host.test/p");
            read->setHeaders(std::nullopt);
            EXPECT_EQ(forwarder.endpointObject()->url(), "https://other.host.test/p");
            // Stored only when set again; an unwritable endpoint keeps the stored text.
            auto stored = PersistentManager::shared().readString(ForwarderLocation::keyEndpoint);
            ASSERT_TRUE(stored);
            // Edits made through the object are not stored; the stored text still has the URL from
            // the moment it was set.
            EXPECT_EQ(json::parse(*stored)["url"], kHostUrl);
            auto broken = std::make_shared<CustomEndpoint>();
            broken->setUrl("https://broken.host.test/p");
            broken->setCustomData(json{{"v", kNaN}});
            forwarder.setEndpointObject(broken);
            EXPECT_EQ(forwarder.endpointObject(), broken);
            // The unwritable endpoint is held in memory, while the stored text stays the one from
            // before.
            EXPECT_EQ(PersistentManager::shared().readString(ForwarderLocation::keyEndpoint),
                      stored);
        }).passed());

    // Relaunch: the stored form comes back, and every read gives the one object.
    auto& forwarder = ForwarderLocation::sharedInstance();
    auto first = forwarder.endpointObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url(), kHostUrl);
    // The header removal at 554 was never stored, so the relaunch reads the header back.
    EXPECT_EQ(first->headers(), (CustomEndpoint::StringMap{{"X-Key", "1"}}));
    EXPECT_EQ(forwarder.endpointObject(), first);
    first->setUrl("https://third.host.test/p");
    EXPECT_EQ(forwarder.endpointObject()->url(), "https://third.host.test/p");

    // Setting no endpoint clears both the held object and its stored text.
    forwarder.setEndpointObject(nullptr);
    EXPECT_FALSE(forwarder.endpointObject());
    EXPECT_FALSE(PersistentManager::shared().readString(ForwarderLocation::keyEndpoint));
}

}  // namespace
