#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::trackPath;

namespace {

const char* kGpxHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1" xmlns:q="urn:q">
)";

std::optional<Track> gpx(const std::string& body, std::string* error) {
    return parseGpx(std::string(kGpxHead) + body, error, "t.gpx");
}

}  // namespace

TEST(TrackReaderTest, RecordedTracksReadWholeAndInTimeOrder) {
    struct Case {
        const char* file;
        std::size_t points;
        std::size_t skipped;
        const char* first;
        const char* last;
    };
    for (const Case& c :
         {Case{"alpine-hike-10h.gpx", 3540, 0, "2019-05-01T04:31:11Z", "2019-05-01T14:41:35Z"},
          Case{"hike-mixed-timestamps-4h.gpx", 513, 358, "2010-10-03T09:36:30Z",
               "2010-10-03T13:19:31Z"},
          Case{"city-phone-fixes-9h.csv", 416, 0, "2012-12-18T11:53:30Z",
               "2012-12-18T21:30:35Z"}}) {
        SCOPED_TRACE(c.file);
        std::string error;
        auto track = readTrackFile(trackPath(c.file), &error);
        ASSERT_TRUE(track) << error;
        EXPECT_EQ(track->points().size(), c.points);
        EXPECT_EQ(track->skippedUntimedPoints(), c.skipped);
        EXPECT_EQ(track->startTime(), *parseIsoTime(c.first));
        EXPECT_EQ(track->endTime(), *parseIsoTime(c.last));
        for (std::size_t i = 1; i < track->points().size(); ++i) {
            ASSERT_LE(track->points()[i - 1].time, track->points()[i].time);
        }
    }
    std::string error;
    auto city = readTrackFile(trackPath("city-phone-fixes-9h.csv"), &error);
    ASSERT_TRUE(city);
    // The oldest fix is the file's last line; its accuracy and elevation are read.
    const auto& first = city->points().front();
    EXPECT_DOUBLE_EQ(first.coordinate.latitude, 47.3661502);
    EXPECT_DOUBLE_EQ(first.coordinate.longitude, 8.5493352);
    EXPECT_EQ(first.horizontalAccuracy, 930.0);
    EXPECT_EQ(first.altitude, 0.0);
    EXPECT_EQ(first.line, 417);
}

TEST(TrackReaderTest, GpxReadsElevationSpeedAndLabelsAtEveryLevel) {
    std::string error;
    auto track = gpx(R"(<trk><type>cycling</type>
  <extensions><q:environment>cell</q:environment></extensions>
  <trkseg>
    <extensions><q:mode>walking</q:mode></extensions>
    <trkpt lat="45.0" lon="7.0"><ele>250.5</ele><time>2026-03-02T09:00:00Z</time></trkpt>
    <trkpt lat="45.001" lon="7.0"><time>2026-03-02T10:00:10.5+01:00</time><speed>1.5</speed>
      <extensions><q:environment>indoor</q:environment></extensions></trkpt>
    <trkpt lat="45.002" lon="7.0"><!-- no time: skipped --></trkpt>
  </trkseg>
  <trkseg>
    <trkpt lat="45.003" lon="7.0"><time>2026-03-02T09:00:20Z</time><type>automotive</type></trkpt>
    <trkpt lat="45.004" lon="7.0"><time>2026-03-02T09:00:30Z</time></trkpt>
  </trkseg>
</trk></gpx>)",
                     &error);
    ASSERT_TRUE(track) << error;
    const auto& p = track->points();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(track->skippedUntimedPoints(), 1u);
    EXPECT_EQ(p[0].altitude, 250.5);
    EXPECT_EQ(p[0].mode, MotionMode::Walking);  // the segment's label beats the track's
    EXPECT_EQ(p[0].environment, (Environment{false, false, true}));
    EXPECT_EQ(p[1].time, Clock::fromUtc(2026, 3, 2, 9, 0, 10.5));
    EXPECT_EQ(p[1].speed, 1.5);
    EXPECT_EQ(p[1].environment, (Environment{false, true, true}));
    EXPECT_EQ(p[2].mode, MotionMode::Automotive);
    EXPECT_EQ(p[3].mode, MotionMode::Cycling);  // second segment: the track's type
    EXPECT_EQ(p[3].environment, (Environment{false, false, true}));
    EXPECT_EQ(p[2].line, 13);
}

TEST(TrackReaderTest, CsvTakesColumnsByNameInAnyOrderAndSortsNewestFirst) {
    std::string error;
    auto track = parseTrackCsv(
        "Env,speed,LNG,time,note,lat,mode\n"
        "\"gps,wifi\",3.5,7.002,2026-03-02T09:00:20Z,\"a, b\",45.002,running\n"
        "cell,,7.001,2026-03-02 09:00:10,x,45.001,\n"
        "\n"
        "wifi,0,7.000,1772442000,y,45.000,still\n",
        &error, "t.csv");
    ASSERT_TRUE(track) << error;
    const auto& p = track->points();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].time, Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    EXPECT_EQ(p[0].mode, MotionMode::Stationary);
    EXPECT_EQ(p[0].line, 5);
    EXPECT_EQ(p[1].speed, std::nullopt);
    EXPECT_EQ(p[1].environment, (Environment{false, false, true}));
    EXPECT_EQ(p[2].coordinate.longitude, 7.002);
    EXPECT_EQ(p[2].speed, 3.5);
    EXPECT_EQ(p[2].environment, (Environment{true, true, false}));
}

TEST(TrackReaderTest, MalformedFilesGiveAnErrorNamingTheLineAndNoTrack) {
    const std::string pt =
        R"(<trkpt lat="45.0" lon="7.0"><time>2026-03-02T09:00:00Z</time></trkpt>)";
    struct Case {
        const char* name;
        bool isGpx;
        std::string text;
        std::string expected;  // a part of the error text
    };
    const Case cases[] = {
        {"truncated XML", true,
         std::string(kGpxHead) + "<trk><trkseg>" + pt + "<trkpt lat=\"45.1\" lon=",
         "t.gpx: line 3: unexpected end of file"},
        {"unclosed elements", true, std::string(kGpxHead) + "<trk><trkseg>" + pt,
         "unexpected end of file inside <trkseg> opened at line 3"},
        {"mismatched tag", true,
         std::string(kGpxHead) + "<trk><trkseg>" + pt + "</trk></trkseg></gpx>",
         "line 3: </trk> does not match <trkseg>"},
        {"bad latitude", true,
         std::string(kGpxHead) +
             "<trk><trkseg>\n<trkpt lat=\"4x5\" "
             "lon=\"7\"><time>2026-03-02T09:00:00Z</time></trkpt></trkseg></trk></gpx>",
         "t.gpx: line 4: bad latitude \"4x5\""},
        {"latitude out of range", true,
         std::string(kGpxHead) +
             "<trk><trkseg><trkpt lat=\"95\" lon=\"7\"></trkpt></trkseg></trk></gpx>",
         "bad latitude \"95\""},
        {"bad elevation", true,
         std::string(kGpxHead) + "<trk><trkseg><trkpt lat=\"45\" "
                                 "lon=\"7\"><ele>high</ele></trkpt></trkseg></trk></gpx>",
         "line 3: bad elevation \"high\""},
        {"bad time", true,
         std::string(kGpxHead) +
             "<trk><trkseg><trkpt lat=\"45\" "
             "lon=\"7\"><time>2026-02-30T09:00:00Z</time></trkpt></trkseg></trk></gpx>",
         "bad time \"2026-02-30T09:00:00Z\""},
        {"no points", true, std::string(kGpxHead) + "<trk><trkseg></trkseg></trk></gpx>",
         "t.gpx: no timed track points"},
        {"no timed points", true,
         std::string(kGpxHead) + "<trk><trkseg><trkpt lat=\"45\" lon=\"7\"/></trkseg></trk></gpx>",
         "no timed track points (1 points without a time)"},
        {"times going backwards", true,
         std::string(kGpxHead) + "<trk><trkseg>" + pt +
             "\n<trkpt lat=\"45\" "
             "lon=\"7\"><time>2026-03-02T08:59:59Z</time></trkpt></trkseg></trk></gpx>",
         "line 4: time 2026-03-02T08:59:59.000Z goes backwards (the previous timed point on line "
         "3"},
        {"unknown label", true,
         std::string(kGpxHead) + "<trk><trkseg><trkpt lat=\"45\" "
                                 "lon=\"7\"><extensions><q:mode>flying</q:mode></extensions></"
                                 "trkpt></trkseg></trk></gpx>",
         "unknown motion mode \"flying\""},
        {"not GPX", true, "<?xml version=\"1.0\"?>\n<kml></kml>", "line 2: not a GPX document"},
        {"unknown entity", true, std::string(kGpxHead) + "<trk><name>&nbsp;</name></trk></gpx>",
         "unknown entity &nbsp;"},
        {"CSV empty", false, "", "t.csv: empty file"},
        {"CSV header only", false, "time;lat;lon\n", "no track points"},
        {"CSV missing column", false, "time;lat;accuracy\n2026-03-02T09:00:00Z;45;7\n",
         "line 1: the header has no longitude column"},
        {"CSV short row", false, "time;lat;lon\n2026-03-02T09:00:00Z;45\n",
         "line 2: expected 3 fields, found 2"},
        {"CSV bad number", false, "time;lat;lon;accuracy\n2026-03-02T09:00:00Z;45;7;12m\n",
         "line 2: bad accuracy \"12m\""},
        {"CSV bad time", false, "time;lat;lon\nyesterday;45;7\n", "line 2: bad time \"yesterday\""},
        {"CSV truncated quote", false, "time,lat,lon,note\n2026-03-02T09:00:00Z,45,7,\"open\n",
         "line 2: unterminated quote"},
        {"CSV times going backwards", false,
         "time;lat;lon\n2026-03-02T09:00:00Z;45;7\n2026-03-02T09:00:30Z;45;7\n2026-03-02T09:00:10Z;"
         "45;7\n",
         "line 4: time 2026-03-02T09:00:10.000Z goes backwards"},
        {"CSV unknown environment", false,
         "time;lat;lon;env\n2026-03-02T09:00:00Z;45;7;satellite\n",
         "line 2: unknown environment \"satellite\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto track =
            c.isGpx ? parseGpx(c.text, &error, "t.gpx") : parseTrackCsv(c.text, &error, "t.csv");
        EXPECT_FALSE(track);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(readTrackFile("/nonexistent/track.gpx", &error));
    EXPECT_EQ(error, "/nonexistent/track.gpx: cannot be opened");
}

TEST(TrackReaderTest, TrueStateInterpolatesAndRestsBeyondTheEnds) {
    std::vector<TrackPoint> points(3);
    TimePoint t0 = Clock::fromUtc(2026, 3, 2, 9, 0, 0);
    points[0].time = t0;
    points[0].coordinate = {45.0, 7.0};
    points[0].altitude = 100.0;
    points[0].mode = MotionMode::Walking;
    points[1].time = t0 + std::chrono::seconds(100);
    points[1].coordinate = {45.001, 7.0};
    points[1].altitude = 200.0;
    points[2].time = t0 + std::chrono::seconds(100);  // equal times are allowed
    points[2].coordinate = {45.001, 7.0};
    auto track = Track::make(points, "t");
    ASSERT_TRUE(track);
    TrueState mid = track->stateAt(t0 + std::chrono::seconds(25));
    EXPECT_NEAR(mid.coordinate.latitude, 45.00025, 1e-12);
    EXPECT_NEAR(*mid.altitude, 125.0, 1e-9);
    EXPECT_NEAR(mid.speed, geodesicDistance({45.0, 7.0}, {45.001, 7.0}) / 100.0, 1e-9);
    EXPECT_NEAR(mid.course, 0.0, 1e-6);
    EXPECT_EQ(mid.mode, MotionMode::Walking);
    TrueState before = track->stateAt(t0 - std::chrono::hours(1));
    EXPECT_EQ(before.coordinate, (Coordinate2D{45.0, 7.0}));
    EXPECT_EQ(before.speed, 0.0);
    TrueState after = track->stateAt(t0 + std::chrono::hours(1));
    EXPECT_EQ(after.coordinate, (Coordinate2D{45.001, 7.0}));
    EXPECT_EQ(after.speed, 0.0);

    Track shifted = track->shiftedTo(t0 + std::chrono::hours(2));
    EXPECT_EQ(shifted.startTime(), t0 + std::chrono::hours(2));
    EXPECT_EQ(shifted.endTime(), t0 + std::chrono::hours(2) + std::chrono::seconds(100));
    EXPECT_EQ(track->startTime(), t0);
    // Shifting a track given up moves its points: the same track as the copy's.
    Track moved = Track(*track).shiftedTo(t0 + std::chrono::hours(2));
    ASSERT_EQ(moved.points().size(), shifted.points().size());
    for (std::size_t i = 0; i < moved.points().size(); ++i) {
        EXPECT_EQ(moved.points()[i].time, shifted.points()[i].time);
        EXPECT_EQ(moved.points()[i].coordinate, shifted.points()[i].coordinate);
    }
}

TEST(TrackReaderTest, IsoTimesAndEnvironmentTokens) {
    EXPECT_EQ(parseIsoTime("2026-03-02T09:00:00Z"), Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    EXPECT_EQ(parseIsoTime("2026-03-02 09:00:00.250"), Clock::fromUtc(2026, 3, 2, 9, 0, 0.25));
    EXPECT_EQ(parseIsoTime("2026-03-02T09:00:00-0230"), Clock::fromUtc(2026, 3, 2, 11, 30, 0));
    for (const char* bad :
         {"", "2026-03-02", "2026-13-02T09:00:00Z", "2026-03-02T24:00:00Z", "2026-03-02T09:00:00Q",
          "2026-03-02T09:00:00.Z", "2026-03-02T09:00:00+5"}) {
        EXPECT_FALSE(parseIsoTime(bad)) << bad;
    }
    EXPECT_EQ(Environment::parse("indoor"), (Environment{false, true, true}));
    EXPECT_EQ(Environment::parse("gps+cell indoor"), (Environment{false, false, true}));
    EXPECT_EQ(Environment::parse("none"), (Environment{false, false, false}));
    EXPECT_EQ(Environment::parse("outdoor")->toString(), "gps,wifi,cell");
    EXPECT_FALSE(Environment::parse(" , "));
}
