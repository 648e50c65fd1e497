// The group model and the group lookup and registration on the fake transport: which groups a
// lookup registers, one outcome per lookup, and lookups that would never end.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostServicesFixture.h"
#include "host_services/GroupModel.h"
#include "host_services/GroupsManager.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

const std::string kGroupDevice = "device-g-1";
const std::string kLookups = kPublicApi + "/v1/project/groups?name=*";
const std::string kMemberships = kPublicApi + "/v1/devices/" + kGroupDevice + "/groups";

// Each case fixes what fromJson makes of one item. A string id is kept as is. A non-string id,
// whether a number or null, gives no id and an invalid group. An object without an id gives an
// empty id and stays valid. Labels must be an array to be valid, and a createdAt that is not a
// date still leaves the group valid.
TEST(GroupModelTest, IdAndValidityFollowTheDeclaredTypes) {
    struct Case {
        json item;
        std::optional<std::string> id;
        bool valid;
    };
    const Case cases[] = {
        {json::object(), "", true},
        {{{"id", "g1"}, {"extra", 1}}, "g1", true},
        {{{"id", 42}}, std::nullopt, false},
        {{{"id", nullptr}}, std::nullopt, false},
        {{{"id", "g2"}, {"labels", {"a", "b"}}}, "g2", true},
        {{{"id", "g3"}, {"labels", "a"}}, "g3", false},
        {{{"id", "g4"}, {"createdAt", "not a date"}}, "g4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.dump());
        GroupModel group = GroupModel::fromJson(c.item);
        EXPECT_EQ(group.getId(), c.id);
        EXPECT_EQ(group.isValid(), c.valid);
        // Whatever the input holds, values() has exactly five entries: unknown keys such as
        // "extra" are dropped.
        EXPECT_FALSE(group.values().contains("extra"));
        EXPECT_EQ(group.values().size(), 5u);
    }
    // A group built directly from these five strings is expected to be invalid.
    EXPECT_FALSE(GroupModel("g", "c", "n", "d", "x").isValid());
    EXPECT_EQ(GroupModel::fromJsonString(R"({"id":"g9"})").getId(), "g9");
    // Text that does not parse, or parses to something other than an object, gives an empty id
    // instead of failing.
    EXPECT_EQ(GroupModel::fromJsonString("not json").getId(), "");
    EXPECT_EQ(GroupModel::fromJsonString("[1]").getId(), "");
}

class GroupsTest : public HostServicesTest {
protected:
    // Every test starts with a stored registration for kGroupDevice and answered token requests.
    // Membership posts get 201 by default, so registrations succeed unless a test replaces that
    // reply.
    void SetUp() override {
        HostServicesTest::SetUp();
        storeRegistration("client-g", "secret-g", kGroupDevice);
        answerTokenRequests();
        fake->on(HttpMethod::Post, kMemberships, FakeReply::empty(201));
    }
    /// Answers lookups by the offset they carry ("" for the first page).
    void scriptLookup(std::map<std::string, FakeReply> byOffset) {
        fake->on(HttpMethod::Get, kLookups, [byOffset](const platform::TransportRequest& r) {
            auto at = r.url.find("&offset=");
            const std::string offset = at == std::string::npos ? "" : r.url.substr(at + 8);
            auto found = byOffset.find(offset);
            return found == byOffset.end() ? FakeReply::noReply() : found->second;
        });
    }
    // The ids in each membership post, in the order they were sent. clearRequests resets this
    // between cases.
    std::vector<std::string> registered() const {
        std::vector<std::string> ids;
        for (const auto& r : fake->requestsMatching(HttpMethod::Post, kMemberships)) {
            ids.push_back(json::parse(r.body)["id"]);
        }
        return ids;
    }
    static json groups(const std::vector<json>& items, json paging) {
        return {{"items", items}, {"paging", std::move(paging)}};
    }
};

TEST_F(GroupsTest, ALookupRegistersExactlyTheGroupsItFoundWithOneOutcome) {
    // The next page is named by a string offset; the lookup for it carries &offset=20.
    const json next20 = {{"next", {{"offset", "20"}}}};
    struct Case {
        const char* name;
        std::map<std::string, FakeReply> pages;
        std::vector<std::string> registered;
        const char* logged;  // the one outcome line
    };
    // Only non-empty string ids are registered, and a numeric next offset counts as "offset not
    // found". Any failure registers nothing, even groups read from earlier pages: in "second page
    // missing items", "a" from page one is never posted, so registration starts only after every
    // page is read.
    const Case cases[] = {
        {"no match",
         {{"", FakeReply::json(200, groups({}, json::object()))}},
         {},
         "Request groups success"},
        {"two pages",
         {{"", FakeReply::json(200, groups({{{"id", "a"}}, {{"id", "b"}}}, next20))},
          {"20",
           FakeReply::json(200, groups({{{"id", "c"}}, {{"id", "d"}}}, {{"next", nullptr}}))}},
         {"a", "b", "c", "d"},
         "Request groups success"},
        {"numeric, missing and empty ids skipped",
         {{"",
           FakeReply::json(200, groups({{{"id", 5}}, json::object(), {{"id", ""}}, {{"id", "e"}}},
                                       json::object()))}},
         {"e"},
         "Request groups success"},
        {"numeric offset",
         {{"", FakeReply::json(200, groups({{{"id", "a"}}}, {{"next", {{"offset", 20}}}}))}},
         {},
         "groupReq - offset not found"},
        {"no paging",
         {{"", FakeReply::json(200, {{"items", {{{"id", "a"}}}}})}},
         {},
         "groupReq - paging not found"},
        {"items not all objects",
         {{"", FakeReply::json(200, groups({{{"id", "a"}}, 3}, json::object()))}},
         {},
         "groupReq - items not found"},
        {"second page missing items",
         {{"", FakeReply::json(200, groups({{{"id", "a"}}}, next20))},
          {"20", FakeReply::json(200, {{"paging", json::object()}})}},
         {},
         "groupReq - items not found"},
        {"offset repeated",
         {{"", FakeReply::json(200, groups({{{"id", "a"}}}, next20))},
          {"20", FakeReply::json(200, groups({{{"id", "b"}}}, next20))}},
         {},
         "groupReq - offset repeated"},
        {"server error",
         {{"", FakeReply::empty(503)}},
         {},
         "error requesting groups name, status code: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Console lines accumulate across cases, so every log check below is taken as a count
        // before the lookup and compared as a difference after it.
        fake->clearRequests();
        scriptLookup(c.pages);
        const std::size_t successes = consoleLinesContaining("Request groups success");
        // Any [QV-logGroup] line that is not a lookup success, a registration success or a skipped
        // id is counted as an error outcome.
        const std::size_t errors = consoleLinesContaining("[QV-logGroup]") -
                                   consoleLinesContaining("Request groups success") -
                                   consoleLinesContaining("Registration to group success") -
                                   consoleLinesContaining("group without id skipped");
        const std::size_t outcome = consoleLinesContaining(c.logged);
        GroupsManager::shared().registerToGroupsWithName("Field team");
        // Lets the asynchronous lookup and its registrations finish before anything is checked.
        settle();
        EXPECT_EQ(registered(), c.registered);
        EXPECT_EQ(consoleLinesContaining(c.logged), outcome + 1);
        const std::size_t errorsNow = consoleLinesContaining("[QV-logGroup]") -
                                      consoleLinesContaining("Request groups success") -
                                      consoleLinesContaining("Registration to group success") -
                                      consoleLinesContaining("group without id skipped");
        // A successful lookup adds one success line and no error line. A failing one adds exactly
        // one error line and no success line, so no lookup ever reports two outcomes.
        const bool succeeded = std::string(c.logged) == "Request groups success";
        EXPECT_EQ(consoleLinesContaining("Request groups success"),
                  successes + (succeeded ? 1 : 0));
        EXPECT_EQ(errorsNow, errors + (succeeded ? 0 : 1)) << "exactly one outcome";
    }
}

TEST_F(GroupsTest, ALookupThatNeverEndsStopsAtThePageCapWithoutRegistering) {
    // Every page points to a new offset: the lookup gives up after its cap, registers nothing.
    fake->on(HttpMethod::Get, kLookups, [](const platform::TransportRequest& r) {
        // The first request has no offset and is read as 0. Each page then points to offset + 1
        // (0, 1, 2, …), so no offset ever repeats and only the page cap can end the lookup.
        auto at = r.url.find("&offset=");
        const int offset = at == std::string::npos ? 0 : std::stoi(r.url.substr(at + 8));
        return FakeReply::json(200, groups({{{"id", "g-" + std::to_string(offset)}}},
                                           {{"next", {{"offset", std::to_string(offset + 1)}}}}));
    });
    const std::size_t capped = consoleLinesContaining("groupReq - too many pages");
    GroupsManager::shared().registerToGroupsWithName("Field team");
    settle();
    // Exactly MAX_PAGES lookups are sent, and the groups g-0, g-1, … found on them are never
    // registered.
    EXPECT_EQ(fake->requestsMatching(HttpMethod::Get, kLookups).size(),
              static_cast<std::size_t>(GroupsRequests::MAX_PAGES));
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(consoleLinesContaining("groupReq - too many pages"), capped + 1);
    EXPECT_EQ(consoleLinesContaining("Request groups success"), 0u);
}

TEST_F(GroupsTest, ARegistrationSucceedsOnlyWith201AndAnUnregisteredDeviceSendsNothing) {
    // 200 is not accepted as a successful registration; only 201 logs success.
    fake->on(HttpMethod::Post, kMemberships, FakeReply::empty(200));
    GroupsManager::shared().registerToGroupWithId("g-1");
    settle();
    EXPECT_EQ(consoleLinesContaining("Registration to group success"), 0u);
    fake->on(HttpMethod::Post, kMemberships, FakeReply::empty(201));
    GroupsManager::shared().registerToGroupWithId("g-1");
    settle();
    EXPECT_EQ(consoleLinesContaining("Registration to group success"), 1u);

    // Without a stored device id, neither call sends any request. The name lookup still logs one
    // failure, with status code 4004.
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
    fake->clearRequests();
    GroupsManager::shared().registerToGroupsWithName("x");
    GroupsManager::shared().registerToGroupWithId("g-2");
    settle();
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(consoleLinesContaining("error requesting groups name, status code: 4004"), 1u);
}

}  // namespace
