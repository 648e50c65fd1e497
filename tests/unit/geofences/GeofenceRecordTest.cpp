// The geofence record: its JSON form both ways, the records that do not decode, stored dates that
// do not read, and its text form.
#include "diagnostics/QVDateFormatter.h"
#include "geofences/QVGeofence.h"
#include "unit/geofences/GeofenceTestSupport.h"

namespace quorvel::test {
namespace {

// Adds nothing to FacadeTest; it only gives the record tests their own suite name.
class GeofenceRecordTest : public FacadeTest {};

// Parses a wire timestamp text into a platform time point, for building and comparing record
// dates.
platform::TimePoint wire(const std::string& text) {
    return QVDateFormatter::dateUTCFromString(text);
}

// The arguments are id, area, callback class and status, then an optional expiry and an optional
// last change of status. Without dates, no date key is written and none comes back.
TEST_F(GeofenceRecordTest, EncodesAndDecodesWithAndWithoutDates) {
    QVGeofence plain("7", QVCircularArea(45.5, 9.25, 30, "Gate"), "HostApp.L",
                     QVGeofence::Status::inside);
    auto json = plain.encodeToJson();
    // The inside status is written as the number 1, and the area nests its own JSON form, name
    // included.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"7","callbackClass":"HostApp.L","status":1,
        "area":{"center":{"latitude":45.5,"longitude":9.25},"radius":30.0,"name":"Gate"}})"));
    auto back = QVGeofence::decodeFromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description(), plain.description());
    EXPECT_FALSE(back->expirationDate());
    EXPECT_FALSE(back->lastStatusChange());

    // Dates go to whole seconds.
    QVGeofence dated("8", QVCircularArea(1, 2, 3), "HostApp.L", QVGeofence::Status::outside,
                     wire("2026-03-02T10:00:00Z") + platform::seconds(0.4),
                     wire("2026-03-02T09:30:00Z"));
    // The expiry lies 0.4 s past a whole second, and the text keeps only the whole second. Both
    // the written key and the decoded date therefore equal the whole-second time.
    auto text = dated.serializeJsonInternal();
    ASSERT_TRUE(text);
    auto read = QVGeofence::deserializeJsonInternal(*text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->encodeToJson()["expirationDate"], "2026-03-02T10:00:00Z");
    EXPECT_EQ(read->expirationDate(), wire("2026-03-02T10:00:00Z"));
    // The last change of status comes back exactly as given, and the status and id survive the
    // text round trip.
    EXPECT_EQ(read->lastStatusChange(), wire("2026-03-02T09:30:00Z"));
    EXPECT_EQ(read->status(), QVGeofence::Status::outside);
    EXPECT_EQ(read->id(), "8");
}

// Each object breaks one rule: a numeric id, no id, or a numeric callbackClass. Or the status is
// missing, 3, -1, text or a boolean. Or the area is text, has no centre, or is missing. Both the
// object decoder and the text decoder must refuse every one.
TEST_F(GeofenceRecordTest, ObjectsThatDescribeNoRecordDecodeToNothing) {
    // Fragments without braces, so they can be spliced into each object.
    const std::string area = R"("area":{"center":{"latitude":1,"longitude":2},"radius":3})";
    const std::string rest = R"("callbackClass":"C")";
    const std::vector<std::string> objects = {
        "{\"id\":7," + rest + ",\"status\":0," + area + "}",
        "{" + rest + ",\"status\":0," + area + "}",
        "{\"id\":\"1\",\"callbackClass\":5,\"status\":0," + area + "}",
        "{\"id\":\"1\"," + rest + "," + area + "}",
        "{\"id\":\"1\"," + rest + ",\"status\":3," + area + "}",
        "{\"id\":\"1\"," + rest + ",\"status\":-1," + area + "}",
        "{\"id\":\"1\"," + rest + ",\"status\":\"1\"," + area + "}",
        "{\"id\":\"1\"," + rest + ",\"status\":true," + area + "}",
        "{\"id\":\"1\"," + rest + ",\"status\":0,\"area\":\"here\"}",
        "{\"id\":\"1\"," + rest + ",\"status\":0,\"area\":{\"radius\":3}}",
        "{\"id\":\"1\"," + rest + ",\"status\":0}",
    };
    for (const auto& object : objects) {
        SCOPED_TRACE(object);
        EXPECT_EQ(QVGeofence::decodeFromJson(nlohmann::json::parse(object)), nullptr);
        EXPECT_EQ(QVGeofence::deserializeJsonInternal(object), nullptr);
    }
    // An array holding a record is refused, and so is text that is not JSON.
    EXPECT_EQ(QVGeofence::deserializeJsonInternal("[{\"id\":\"1\"}]"), nullptr);
    EXPECT_EQ(QVGeofence::deserializeJsonInternal("not json"), nullptr);
    // The same frame with status 2 decodes, so each refusal above comes from its broken field, not
    // from the frame.
    EXPECT_TRUE(QVGeofence::decodeFromJson(
        nlohmann::json::parse("{\"id\":\"1\"," + rest + ",\"status\":2," + area + "}")));
}

// The date keys are expirationDate and lastChangeStatusDate. A number, a boolean, an impossible
// month or free text is read as no date, while the record itself still decodes.
TEST_F(GeofenceRecordTest, AStoredDateThatDoesNotReadIsDroppedNotMadeNow) {
    const std::string base =
        R"({"id":"1","callbackClass":"C","status":0,
            "area":{"center":{"latitude":1,"longitude":2},"radius":3},)";
    // A number, or a text that is not a wire timestamp: the record keeps no such date, so it
    // neither expires at once nor claims a change at the time it was read.
    for (const std::string dates :
         {R"("expirationDate":1767225600,"lastChangeStatusDate":false})",
          R"("expirationDate":"2026-13-01T00:00:00Z","lastChangeStatusDate":"yesterday"})"}) {
        SCOPED_TRACE(dates);
        auto record = QVGeofence::decodeFromJson(nlohmann::json::parse(base + dates));
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->expirationDate());
        EXPECT_FALSE(record->lastStatusChange());
    }
}

TEST_F(GeofenceRecordTest, TextFormAndTheCopiedArea) {
    QVCircularArea area(45, 9, 100, "Home");
    // The record takes its own copy of the area.
    QVGeofence record("3", area, "HostApp.L", QVGeofence::Status::inside);
    area.setRadius(5);
    // center() hands out the local area's point, so this changes only the local area.
    area.center()->setLatitude(10);
    EXPECT_EQ(record.area()->radius(), 100.0);
    EXPECT_EQ(record.area()->center()->latitude(), 45.0);

    // Recording inside while already inside still stores the date, which description then shows.
    record.changeStatusWith(QVGeofence::Status::inside, wire("2026-03-02T09:00:05Z"));
    // The text form gives the id, the area's own description, the callback class and the status as
    // its number. Then come the dates, each only when set.
    EXPECT_EQ(record.description(),
              "id: 3 area: center: latitude: 45.0 longitude: 9.0 radius: 100.0 name: Home "
              "description: nil callback: HostApp.L status: 1 last change of status at date: "
              "2026-03-02T09:00:05Z");
    record.setExpirationDate(wire("2026-04-01T00:00:00Z"));
    // Once set, the expiry sits between the status and the last change of status.
    EXPECT_NE(
        record.description().find(
            "status: 1 expiration date: 2026-04-01T00:00:00Z last change of status at date: "),
        std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
