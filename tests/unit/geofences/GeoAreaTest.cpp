// Points and circular areas: the haversine distance to the last bit, the inside test at its edges,
// copies, text forms and the JSON forms with their failures.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "geofences/QVCircularArea.h"
#include "unit/geofences/GeofenceTestSupport.h"

namespace quorvel::test {
namespace {

class GeoAreaTest : public FacadeTest {};

// Each result is compared as its 64-bit pattern, so a one-ulp drift in any step fails. The
// zero-distance row then accepts only +0.0, where == would also pass -0.0.
TEST_F(GeoAreaTest, HaversineMatchesTheGoldenTableBitForBit) {
    // Metres computed step by step in the fixed order (one rounding per step). The last three
    // rows differ in the last bit from a fused multiply-add, from k * (t * t) and from one
    // multiplication by 6371000.
    struct Row {
        // Both points are in degrees, latitude before longitude, in the order getDistance takes
        // them.
        double lat1, lon1, lat2, lon2;
        // The expected result in metres, written with enough digits to name exactly one double.
        double metres;
    };
    // The first two rows cross one degree along the equator and along a meridian, and must give
    // the same metres. The third row is half the equator.
    const Row rows[] = {
        {0, 0, 0, 1, 111194.92664455873},
        {0, 0, 1, 0, 111194.92664455873},
        {0, 0, 0, 180, 20015086.79602057},
        {45.4642, 9.19, 45.4642, 9.19, 0.0},
        {45.4642, 9.19, 45.4654, 9.1866, 296.83476891225484},
        {45.0, 7.0, 45.0009, 7.0, 100.07543398026468},
        {-33.8688, 151.2093, 51.5074, -0.1278, 16993933.459795907},
        {45.4642, 9.19, 45.4781, 9.2256, 3177.274726462601},
        {10.5, -20.25, 10.5001, -20.2499, 15.594230792454052},
        {55.8576, -21.705, 55.8703, -21.7249, 1880.4561697111535},
        {47.5992, -41.5517, 47.5952, -41.5497, 469.3812936397835},
        {-8.4804, 57.9123, -8.4425, 57.9363, 4972.712217790921},
    };
    for (const auto& r : rows) {
        // Labels any failure with its pair of points, because the loop body is the same for every
        // row.
        SCOPED_TRACE(testing::Message()
                     << r.lat1 << "," << r.lon1 << " -> " << r.lat2 << "," << r.lon2);
        const double d = QVCircularArea::getDistance(r.lat1, r.lon1, r.lat2, r.lon2);
        // Hexadecimal float output shows the differing last bits, which the stream's default six
        // significant digits would round away.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(r.metres))
            << std::hexfloat << d << " vs " << r.metres;
    }
    // One degree of arc and half a great circle, as the closed forms give them.
    EXPECT_EQ(QVCircularArea::getDistance(0, 0, 0, 1),
              (std::numbers::pi / 180.0) * 6371.0 * 1000.0);
    // Worked check: one degree is pi / 180 * 6371 * 1000, about 111194.93 m, and half a great
    // circle is pi * 6371 * 1000, about 20015086.80 m. Both are multiplied left to right, by 6371
    // and then by 1000, and must match the table's first and third rows bit for bit.
    EXPECT_EQ(QVCircularArea::getDistance(0, 0, 0, 180), std::numbers::pi * 6371.0 * 1000.0);
}

TEST_F(GeoAreaTest, InsideTestAtItsEdges) {
    // This measures from the point to be tested to the centre, the reverse of the area's own
    // measurement. The equality case passes only if getDistance gives the same bits in both
    // directions for these points.
    const double d = QVCircularArea::getDistance(45.0009, 7.0, 45.0, 7.0);
    // A quiet NaN, used both as a radius and as a coordinate; every NaN case expects outside.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        // Each case holds its own area by value.
        QVCircularArea area;
        double lat, lon;
        QVGeofenceStatus expected;
    };
    // Equality counts as inside, and the next double below the distance does not, so the edge is
    // inclusive to the last bit. Radius 0 holds its centre because a point's distance to itself is
    // 0.0, while -1 holds nothing. The NaN coordinate cases use a radius of 1e9, so that only the
    // NaN can put them outside.
    const Case cases[] = {
        {"radius equal to the distance", QVCircularArea(45.0, 7.0, d), 45.0009, 7.0,
         QVGeofenceStatus::inside},
        {"radius one step below the distance", QVCircularArea(45.0, 7.0, std::nextafter(d, 0.0)),
         45.0009, 7.0, QVGeofenceStatus::outside},
        {"radius 0 holds its centre", QVCircularArea(45.0, 7.0, 0.0), 45.0, 7.0,
         QVGeofenceStatus::inside},
        {"negative radius holds nothing", QVCircularArea(45.0, 7.0, -1.0), 45.0, 7.0,
         QVGeofenceStatus::outside},
        {"NaN radius", QVCircularArea(45.0, 7.0, nan), 45.0, 7.0, QVGeofenceStatus::outside},
        {"NaN latitude", QVCircularArea(45.0, 7.0, 1e9), nan, 7.0, QVGeofenceStatus::outside},
        {"NaN longitude", QVCircularArea(45.0, 7.0, 1e9), 45.0, nan, QVGeofenceStatus::outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both entry points, plain numbers and a QVGeoPoint, must give the same status for every
        // case.
        EXPECT_EQ(c.area.checkPositionWithLatitude(c.lat, c.lon), c.expected);
        EXPECT_EQ(c.area.checkPositionWithQvPoint(QVGeoPoint(c.lat, c.lon)), c.expected);
    }
}

// Building from a QVGeoPoint takes a copy of it. setCenter stores the given shared pointer itself,
// and copy() makes an area whose centre is its own.
TEST_F(GeoAreaTest, InitialisersCopyTheCentreWhileSetCenterSharesIt) {
    QVGeoPoint point(45.0, 7.0);
    QVCircularArea made(point, 100.0);
    // Changed after construction; the area must still read 45.
    point.setLatitude(46.0);
    EXPECT_EQ(made.center()->latitude(), 45.0);

    auto shared = std::make_shared<QVGeoPoint>(45.0, 7.0);
    QVCircularArea area(0.0, 0.0, 100.0, "Home");
    area.setCenter(shared);
    // Taken while the shared point still reads 45, so the copy must keep 45 after the change
    // below.
    auto copy = area.copy();
    shared->setLatitude(46.0);
    EXPECT_EQ(area.center()->latitude(), 46.0) << "setCenter shares the point";
    EXPECT_EQ(copy->center()->latitude(), 45.0) << "a copy shares no point";
    // The copy keeps the radius too: its own centre at 45, 7 with radius 100 holds that point.
    EXPECT_EQ(copy->checkPositionWithLatitude(45.0, 7.0), QVGeofenceStatus::inside);
    EXPECT_EQ(copy->name(), std::optional<std::string>("Home"));
}

// Whole numbers print with one decimal ("45.0", "-1.0") and other values in their short form
// ("45.4642", "7.25"). An absent name or description prints nil. The constructor takes latitude,
// longitude and radius, then an optional name and an optional description.
TEST_F(GeoAreaTest, TextForms) {
    EXPECT_EQ(QVCircularArea(45, 9, 100, "Home").description(),
              "center: latitude: 45.0 longitude: 9.0 radius: 100.0 name: Home description: nil");
    EXPECT_EQ(QVCircularArea(45.4642, 9.19, 7.25, std::nullopt, "A place").description(),
              "center: latitude: 45.4642 longitude: 9.19 radius: 7.25 name: nil description: A "
              "place");
    EXPECT_EQ(QVGeoPoint(-1, 0.5).description(), "latitude: -1.0 longitude: 0.5");
}

// An absent name or description leaves its key out, while an empty name is still written. The
// description goes under the key areaDesciption.
TEST_F(GeoAreaTest, JsonObjectForms) {
    EXPECT_EQ(
        QVCircularArea(45, 9, 100).encodeToJson(),
        nlohmann::json::parse(R"({"center":{"latitude":45.0,"longitude":9.0},"radius":100.0})"));
    EXPECT_EQ(QVCircularArea(45, 9, 100, "", "d").encodeToJson(),
              nlohmann::json::parse(R"({"center":{"latitude":45.0,"longitude":9.0},
                                       "radius":100.0,"name":"","areaDesciption":"d"})"));

    struct Case {
        const char* json;
        bool decodes;
        const char* description;  // of the decoded area
    };
    // Decoding accepts integers where numbers are expected and ignores unknown keys,
    // areaDescription included. A null name or a numeric description is read as absent rather than
    // refusing the area. An area is refused when the centre is missing or not an object, when a
    // coordinate is missing or not a number, and when the radius is missing, text or a boolean.
    const Case cases[] = {
        {R"({"center":{"latitude":45,"longitude":9},"radius":250})", true,
         "center: latitude: 45.0 longitude: 9.0 radius: 250.0 name: nil description: nil"},
        {R"({"center":{"latitude":1.5,"longitude":2},"radius":3,"name":"N","areaDesciption":"D",
             "areaDescription":"ignored","other":1})",
         true, "center: latitude: 1.5 longitude: 2.0 radius: 3.0 name: N description: D"},
        {R"({"center":{"latitude":1,"longitude":2},"radius":3,"name":null,"areaDesciption":7})",
         true, "center: latitude: 1.0 longitude: 2.0 radius: 3.0 name: nil description: nil"},
        // An area needs a numeric radius and a readable centre: never a circle around 0, 0.
        {R"({"radius":250})", false, ""},
        {R"({"center":{"latitude":"45","longitude":9},"radius":250})", false, ""},
        {R"({"center":{"latitude":45},"radius":250})", false, ""},
        {R"({"center":[45,9],"radius":250})", false, ""},
        {R"({"center":{"latitude":45,"longitude":9},"radius":"250"})", false, ""},
        {R"({"center":{"latitude":45,"longitude":9},"radius":true})", false, ""},
        {R"({"center":{"latitude":45,"longitude":9}})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A refusal comes back as a null pointer.
        auto area = QVCircularArea::decodeFromJson(nlohmann::json::parse(c.json));
        // ASSERT ends the loop at the first case whose success or failure is wrong.
        ASSERT_EQ(area != nullptr, c.decodes);
        if (area) {
            EXPECT_EQ(area->description(), c.description);
        }
    }
    // A point needs both coordinates as numbers; a missing or null longitude gives a null pointer.
    EXPECT_EQ(QVGeoPoint::decodeFromJson(nlohmann::json::parse(R"({"latitude":1})")), nullptr);
    EXPECT_EQ(
        QVGeoPoint::decodeFromJson(nlohmann::json::parse(R"({"latitude":1,"longitude":null})")),
        nullptr);
}

// The text forms give nothing on failure, which is tested here as a boolean. The round trip is
// judged by description, because it prints every field.
TEST_F(GeoAreaTest, JsonTextFormsAndTheirFailures) {
    auto text = QVCircularArea(45.5, 9.25, 30, "Gate").serializeJsonInternal();
    ASSERT_TRUE(text);
    auto back = QVCircularArea::deserializeJsonInternal(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description(), QVCircularArea(45.5, 9.25, 30, "Gate").description());
    // The -2 comes back as "-2.0", the way description prints whole numbers.
    auto point = QVGeoPoint::deserializeJsonInternal(*QVGeoPoint(1.25, -2).serializeJsonInternal());
    ASSERT_TRUE(point);
    EXPECT_EQ(point->description(), "latitude: 1.25 longitude: -2.0");

    // Values JSON cannot carry, and texts that hold no object: nothing.
    EXPECT_FALSE(QVGeoPoint(std::nan(""), 0).serializeJsonInternal());
    // JSON text has no NaN or infinity, so serialising either gives nothing instead of a text.
    EXPECT_FALSE(
        QVCircularArea(0, 0, std::numeric_limits<double>::infinity()).serializeJsonInternal());
    // Valid JSON that is an array or a bare number gives nothing, as do empty text and an object
    // cut short.
    EXPECT_FALSE(QVCircularArea::deserializeJsonInternal("[1,2]"));
    EXPECT_FALSE(QVGeoPoint::deserializeJsonInternal(""));
    EXPECT_FALSE(QVGeoPoint::deserializeJsonInternal("12"));
    EXPECT_FALSE(QVGeoPoint::deserializeJsonInternal("{\"latitude\": 1, \"longitude\": "));
}

}  // namespace
}  // namespace quorvel::test
