// Tracks as other tools write them, and as the device is replayed across their gaps: segment
// breaks and long gaps are rests, never movement; the state at a time found from a cursor; where a
// stay ends at the edge of its radius; separate date and time columns; files that hold no track;
// the size and nesting limits; scenario offsets; the environment of a track with recorded
// accuracies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "SimulatorTestSupport.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/Scenario.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;

namespace {

// Every GPX case appends its body to this prologue. It takes up two lines, which matters for the
// line numbers quoted in errors.
const char* kGpxPrologue = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
)";

// Dereferences without checking, so it is only used with literal times known to parse.
TimePoint at(const char* iso) {
    return *parseIsoTime(iso);
}

}  // namespace

TEST(TrackGapsTest, AcrossASegmentBreakOrALongGapTheDeviceRestsWhereTheRecordingStopped) {
    // Two tracks of one file 22 h and about 45 km apart; a CSV with a 2 h hole in it.
    const std::string twoTracks = std::string(kGpxPrologue) + R"(
<trk><trkseg>
 <trkpt lat="47.0" lon="8.0"><time>2024-05-01T08:00:00Z</time></trkpt>
 <trkpt lat="47.0" lon="8.01"><time>2024-05-01T09:00:00Z</time></trkpt>
</trkseg></trk>
<trk><trkseg>
 <trkpt lat="47.4" lon="8.01"><time>2024-05-02T07:00:00Z</time></trkpt>
 <trkpt lat="47.4" lon="8.02"><time>2024-05-02T08:00:00Z</time></trkpt>
</trkseg></trk></gpx>)";
    const std::string holed =
        "time,lat,lon\n2024-05-01T08:00:00Z,47.0,8.0\n2024-05-01T08:05:00Z,47.0,8.001\n"
        "2024-05-01T10:05:00Z,47.1,8.001\n";
    std::string error;
    auto gpx = parseGpx(twoTracks, &error, "two.gpx");
    ASSERT_TRUE(gpx) << error;
    auto csv = parseTrackCsv(holed, &error, "holed.csv");
    ASSERT_TRUE(csv) << error;

    struct Case {
        const char* name;
        Track track;
        std::optional<double> limit;
        const char* inGap;
        Coordinate2D restsAt;
        bool gap;
    };
    // In the CSV the hole runs from 08:05 to 10:05. With no limit, 09:05 is halfway, so latitude
    // 47.0 + 0.5 × 0.1 = 47.05; with a 600 s limit the device stays at the 08:05 point.
    const Case cases[] = {
        {"between tracks", *gpx, std::nullopt, "2024-05-01T20:00:00Z", {47.0, 8.01}, true},
        {"long gap", *csv, 600.0, "2024-05-01T09:05:00Z", {47.0, 8.001}, true},
        {"no limit: moved across",
         *csv,
         std::nullopt,
         "2024-05-01T09:05:00Z",
         {47.05, 8.001},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Track track = c.track;
        // The between-tracks case uses no limit, which shows that a segment break alone makes a
        // gap.
        track.setGapLimit(c.limit);
        TrueState s = track.stateAt(at(c.inGap));
        EXPECT_NEAR(s.coordinate.latitude, c.restsAt.latitude, 1e-9);
        EXPECT_NEAR(s.coordinate.longitude, c.restsAt.longitude, 1e-9);
        auto gaps = track.gaps();
        ASSERT_EQ(gaps.size(), c.gap ? 1u : 0u);
        if (c.gap) {
            EXPECT_EQ(s.speed, 0.0);
            EXPECT_EQ(s.course, -1.0);
            // Both gaps are long: the CSV's 0.1° of latitude is about 11 km, and the GPX's is
            // about 44.5 km.
            EXPECT_GT(gaps[0].metres, 10000.0);
            // A slice keeps the rule.
            Track slice = track.between(track.startTime(), track.endTime());
            EXPECT_EQ(slice.gaps().size(), 1u);
            EXPECT_EQ(slice.stateAt(at(c.inGap)).coordinate.latitude, c.restsAt.latitude);
        }
    }
    auto gaps = gpx->gaps();
    EXPECT_TRUE(gaps[0].betweenSegments);
    EXPECT_EQ(gaps[0].from, at("2024-05-01T09:00:00Z"));
    EXPECT_EQ(gaps[0].to, at("2024-05-02T07:00:00Z"));
    // 0.4° of latitude is about 44.5 km; the 0.01° of longitude adds well under the 500 m
    // tolerance.
    EXPECT_NEAR(gaps[0].metres, 44500.0, 500.0);
    // At the next point's time the device is there.
    EXPECT_EQ(gpx->stateAt(at("2024-05-02T07:00:00Z")).coordinate.latitude, 47.4);
}

TEST(TrackStateTest, ACursorGivesTheSameStateWhicheverWayTimeGoes) {
    // Points with equal times, a segment break, a long gap and recorded speeds and labels; times
    // swept forward in small and large steps, then back.
    const std::string text = std::string(kGpxPrologue) + R"(
<trk><trkseg>
 <trkpt lat="47.0" lon="8.0"><time>2024-05-01T08:00:00Z</time><speed>1.5</speed></trkpt>
 <trkpt lat="47.0" lon="8.001"><time>2024-05-01T08:01:00Z</time><speed>2.5</speed></trkpt>
 <trkpt lat="47.001" lon="8.001"><time>2024-05-01T08:01:00Z</time><type>cycling</type></trkpt>
 <trkpt lat="47.002" lon="8.002"><time>2024-05-01T08:02:30Z</time></trkpt>
 <trkpt lat="47.003" lon="8.002"><time>2024-05-01T09:00:00Z</time></trkpt>
</trkseg><trkseg>
 <trkpt lat="47.1" lon="8.1"><time>2024-05-01T09:10:00Z</time><ele>400</ele></trkpt>
 <trkpt lat="47.1" lon="8.2"><time>2024-05-01T09:20:00Z</time><ele>420</ele></trkpt>
</trkseg></trk></gpx>)";
    std::string error;
    auto track = parseGpx(text, &error, "cursor.gpx");
    ASSERT_TRUE(track) << error;
    // With a 600 s limit, the 57.5-minute pause before 09:00 counts as a long gap, besides the
    // segment break.
    track->setGapLimit(600.0);
    std::vector<TimePoint> times;
    // Runs from 30 s before the first point to 5000 s, past the last point at 4800 s, so both ends
    // are queried.
    for (int s = -30; s <= 5000; s += 7) {
        times.push_back(at("2024-05-01T08:00:00Z") + std::chrono::seconds(s));
    }
    // The exact time shared by the two 08:01:00 points.
    times.push_back(at("2024-05-01T08:01:00Z"));
    // Steps of 613 s going backwards, so the cursor must recover when a query falls before its
    // last position.
    for (int s = 5000; s >= -30; s -= 613) {
        times.push_back(at("2024-05-01T08:00:00Z") + std::chrono::seconds(s));
    }
    // One cursor is shared by every query, so each hinted call starts from wherever the previous
    // one left it.
    std::size_t cursor = 0;
    for (TimePoint t : times) {
        SCOPED_TRACE(formatIsoMillis(t));
        const TrueState plain = track->stateAt(t);
        const TrueState hinted = track->stateAt(t, &cursor);
        EXPECT_EQ(hinted.coordinate.latitude, plain.coordinate.latitude);
        EXPECT_EQ(hinted.coordinate.longitude, plain.coordinate.longitude);
        EXPECT_EQ(hinted.altitude, plain.altitude);
        EXPECT_EQ(hinted.speed, plain.speed);
        EXPECT_EQ(hinted.course, plain.course);
        EXPECT_EQ(hinted.mode, plain.mode);
    }
}

TEST(TrackStaysTest, AStayEndsAtTheFirstPointBeyondTheRadiusByTheGeodesic) {
    // The device arrives, stays ten minutes with a point just inside the radius, then one just
    // outside it: the stay is the points up to the inside one, whatever the latitude (the poles
    // included) and across the date line, and its middle lies among them.
    struct Case {
        const char* name;
        Coordinate2D arrival;
    };
    const Case cases[] = {
        {"mid-latitude", {47.0, 8.0}},
        {"far north", {79.99, 20.0}},
        {"near the pole", {89.999, 0.0}},
        {"date line", {-33.0, 179.9995}},
    };
    // A point `metres` east of `from` by the geodesic, to a micrometre.
    auto eastBy = [](const Coordinate2D& from, double metres) {
        // Bisects the distance handed to offset until the geodesic distance equals the target. Two
        // hundred halvings of a 2 × metres bracket leave it at floating-point precision.
        double low = 0;
        double high = 2 * metres;
        for (int k = 0; k < 200; ++k) {
            double mid = (low + high) / 2;
            if (geodesicDistance(from, quorvel::platform::geo::offset(from, mid, 0)) < metres) {
                low = mid;
            } else {
                high = mid;
            }
        }
        return quorvel::platform::geo::offset(from, (low + high) / 2, 0);
    };
    const TimePoint start = at("2024-05-01T08:00:00Z");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One micrometre either side of a 100 m radius, checked by the two asserts below.
        const Coordinate2D inside = eastBy(c.arrival, 100.0 - 1e-6);
        const Coordinate2D outside = eastBy(c.arrival, 100.0 + 1e-6);
        ASSERT_LE(geodesicDistance(c.arrival, inside), 100.0);
        ASSERT_GT(geodesicDistance(c.arrival, outside), 100.0);
        std::vector<TrackPoint> points;
        for (auto [minute, where] :
             {std::pair{0, c.arrival}, {4, inside}, {10, inside}, {11, outside}, {12, c.arrival}}) {
            TrackPoint p;
            p.time = start + std::chrono::minutes(minute);
            p.coordinate = where;
            points.push_back(p);
        }
        std::string error;
        auto track = Track::make(points, "edge", &error);
        ASSERT_TRUE(track) << error;
        auto stays = track->stays();
        ASSERT_EQ(stays.size(), 1u);
        EXPECT_EQ(stays[0].from, start);
        // The stay ends at minute 10, the last point inside, not at 11 where the radius is first
        // passed.
        EXPECT_EQ(stays[0].to, start + std::chrono::minutes(10));
        // Its middle lies among its points, across the date line too.
        EXPECT_LE(geodesicDistance(stays[0].center, c.arrival), 100.0)
            << stays[0].center.latitude << "," << stays[0].center.longitude;
    }
}

TEST(TrackFormatsTest, CsvFromOtherToolsAndItsErrorsNameWhatIsRead) {
    struct Case {
        const char* name;
        const char* text;
        const char* firstTime;  // null: an error
        const char* says;
    };
    // Each message in says is matched as a substring, so it can quote just the part that matters.
    const Case cases[] = {
        {"separate date and time", "date,time,lat,lon\n2024-05-01,12:30:05,47,8\n",
         "2024-05-01T12:30:05Z", ""},
        // The earliest point is on the last line, which has no line end.
        {"byte-order mark, CRLF, newest first, no last line end",
         "\xEF\xBB\xBFtime,lat,lon\r\n2024-05-01T12:30:09Z,47,8\r\n2024-05-01T12:30:05Z,47,8",
         "2024-05-01T12:30:05Z", ""},
        {"slashes, no seconds", "Date;Time;Latitude;Longitude\n2024/05/01;07:45;47;8\n",
         "2024-05-01T07:45:00Z", ""},
        {"blank between date and time", "datetime,lat,lon\n2024-05-01 12:30:05,47,8\n",
         "2024-05-01T12:30:05Z", ""},
        {"bad time", "time,lat,lon\n01/05/2024 12:30,47,8\n", nullptr,
         "line 2: bad time \"01/05/2024 12:30\" (times read: an ISO 8601 time"},
        {"bad time of day", "date,time,lat,lon\n2024-05-01,noon,47,8\n", nullptr,
         "a date column (2024-05-01) with a time column (12:30:00)"},
        // An empty field is said to be empty, not a bad time.
        {"no date", "Date,Time,Latitude,Longitude\n,12:30:05,47,8\n", nullptr,
         "line 2: no date: the date column is empty (times read: "},
        {"no time of day", "date,time,lat,lon\n2024-05-01, ,47,8\n", nullptr,
         "line 2: no time: the time column is empty (times read: "},
        {"no date and no time of day", "date;time;lat;lon\n;;47;8\n", nullptr,
         "line 2: no date and no time: the date and time columns are empty (times read: "},
        {"no time", "time,lat,lon\n\"\",47,8\n", nullptr,
         "line 2: no time: the time column is empty (times read: "},
        {"no time column", "when,lat,lon\n1,47,8\n", nullptr,
         "the header has no time column (columns read: time (tracked_at, time, timestamp, "
         "datetime; or date and time)"},
        {"no latitude column", "time,y,x\n1,47,8\n", nullptr, "latitude (lat)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto track = parseTrackCsv(c.text, &error, "other.csv");
        // A null firstTime means the text must be refused.
        if (c.firstTime != nullptr) {
            ASSERT_TRUE(track) << error;
            EXPECT_EQ(track->startTime(), at(c.firstTime));
        } else {
            EXPECT_FALSE(track);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

TEST(TrackFormatsTest, TextOfAnotherFormatIsRefusedWithTheFormatItLooksLike) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"an NMEA log",
         "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n"
         "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\n",
         "an NMEA log (line 1 is the sentence \"$GPGGA\"), not a track format read here: a "
         "track is GPX, or CSV with a first line naming its columns (columns read: time"},
        {"an NMEA log of another talker, after blank lines", "\n\n$GNRMC,083559.00,A,4717.1,N\n",
         "an NMEA log (line 3 is the sentence \"$GNRMC\")"},
        {"GeoJSON", R"({"type": "FeatureCollection", "features": []})",
         "JSON (line 1 begins \"{\"type\": \"FeatureCollection\", \"features\"...\"), not a "
         "track format read here"},
        {"binary data", std::string("\x0e\x10\x00\x00.FIT", 9),
         "binary data (line 1 holds control characters), not a track format read here"},
        {"a CSV without its header", "2024-05-01T12:00:00Z,47,8\n2024-05-01T12:01:00Z,47,8\n",
         "line 1: a CSV without a header line (the line \"2024-05-01T12:00:00Z,47,8\" holds "
         "values)"},
        {"prose", "Day out, 1 May\nwalked along the lake\n",
         "neither GPX nor CSV with the columns of a track (line 1 reads \"Day out, 1 May\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(parseTrackCsv(c.text, &error, "log.txt"));
        // The error must begin with the file name, which rfind at position 0 checks.
        EXPECT_EQ(error.rfind("log.txt: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Each of these is named as another format, not reported as a CSV with a missing column.
        EXPECT_EQ(error.find("the header has no"), std::string::npos) << error;
    }
}

TEST(TrackFormatsTest, AGpxNestedDeeperThanTheLimitIsRefusedAtOnce) {
    // Two timed points, then elements nested in the segment: up to the limit (the root, the track
    // and the segment are three levels of it) the file reads; one more is refused where it
    // opens, naming the limit, and so is a file nested 200,000 deep, whole or cut short where it
    // is deepest, before the reader keeps more than the limit's worth of open elements.
    const std::string head = std::string(kGpxPrologue) + R"(<trk><trkseg>
 <trkpt lat="47.0" lon="8.0"><time>2024-05-01T08:00:00Z</time></trkpt>
 <trkpt lat="47.0" lon="8.01"><time>2024-05-01T09:00:00Z</time></trkpt>
)";
    // Builds a file whose open elements all sit on one line. When closed is false the file stops
    // at its deepest point, with nothing closed.
    auto nested = [&head](int depth, bool closed) {
        std::string gpx = head;
        // Seven bytes per level: three for <a> and four for </a>.
        gpx.reserve(gpx.size() + 7 * static_cast<std::size_t>(depth) + 64);
        for (int i = 0; i < depth; ++i) {
            gpx += "<a>";
        }
        if (closed) {
            for (int i = 0; i < depth; ++i) {
                gpx += "</a>";
            }
            gpx += "</trkseg></trk></gpx>\n";
        }
        return gpx;
    };
    const std::string refused =
        "deep.gpx: line 6: <a> nests deeper than 512 levels of elements, "
        "the most a GPX file may (opened inside <a> of line 6)";
    struct Case {
        const char* name;
        int depth;
        bool closed;
        std::string says;  // empty: read
    };
    const Case cases[] = {
        {"at the limit", kMaxGpxDepth - 3, true, ""},
        {"one level more", kMaxGpxDepth - 2, true, refused},
        {"200,000 levels", 200000, true, refused},
        {"200,000 levels, cut short", 200000, false, refused},
    };
    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto track = parseGpx(nested(c.depth, c.closed), &error, "deep.gpx");
        if (c.says.empty()) {
            ASSERT_TRUE(track) << error;
            EXPECT_EQ(track->points().size(), 2u);
        } else {
            EXPECT_FALSE(track);
            EXPECT_EQ(error, c.says);
        }
    }
    // Refused where the limit is passed, the rest of the file unread: well under a second.
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The bound is far looser than the expected time so that slow machines still pass; a reader
    // that kept going through 200,000 levels would be slower.
    EXPECT_LT(seconds, 20.0);
    // A self-closed element one level too deep is refused the same.
    std::string error;
    std::string selfClosed = head;
    // These fill the file to the limit, so the self-closed <b/> is one level beyond it.
    for (int i = 0; i < kMaxGpxDepth - 3; ++i) {
        selfClosed += "<a>";
    }
    selfClosed += "<b/>";
    EXPECT_FALSE(parseGpx(selfClosed, &error, "deep.gpx"));
    EXPECT_NE(error.find("<b> nests deeper than 512 levels"), std::string::npos) << error;
}

TEST(TrackFormatsTest, AGpxWithoutATrackSaysWhatItHoldsInstead) {
    struct Case {
        const char* name;
        const char* body;
        const char* says;
    };
    const Case cases[] = {
        {"a route",
         R"(<rte><rtept lat="47" lon="8"/><rtept lat="47.1" lon="8"/><rtept lat="47.2" lon="8"/>
            </rte></gpx>)",
         "no timed track points (3 route points, no track)"},
        {"waypoints",
         R"(<wpt lat="47" lon="8"><time>2024-05-01T08:00:00Z</time></wpt>
            <wpt lat="47" lon="8.1"><name>x</name></wpt></gpx>)",
         "(2 waypoints (1 timed), no track)"},
        {"untimed track", R"(<trk><trkseg><trkpt lat="47" lon="8"/></trkseg></trk></gpx>)",
         "(1 points without a time)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(parseGpx(std::string(kGpxPrologue) + c.body, &error, "r.gpx"));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Every case also says that routes and waypoints are not what gets replayed.
        EXPECT_NE(error.find("routes and waypoints are not replayed"), std::string::npos) << error;
    }
}

TEST(TrackFormatsTest, AGpxFileThatHoldsNoXmlIsRefusedAsNoGpxDocument) {
    // The reader goes by the content: a file named .gpx that does not begin with '<' is refused
    // as the GPX file it was meant to be, unless it is a CSV track so named (read as CSV).
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-track-gpx-name");
    struct Case {
        const char* file;
        std::string text;
        const char* says;  // null: read
    };
    const Case cases[] = {
        {"empty.gpx", "", "empty.gpx: empty file: no GPX document in it"},
        {"blank.GPX", "\xEF\xBB\xBF \n\n", "blank.GPX: empty file: no GPX document in it"},
        {"text.gpx", "\nexported by a tool\n<gpx></gpx>\n",
         "text.gpx: line 2: not a GPX document: it begins \"exported by a tool\", where a GPX "
         "document begins with <?xml or <gpx"},
        {"utf16.gpx", std::string("\xFF\xFE<\0g\0p\0x\0>\0", 12),
         "utf16.gpx: not a GPX document read here: UTF-16 text (a GPX file is read in UTF-8)"},
        {"renamed.gpx", "time,lat,lon\n2024-05-01T08:00:00Z,47,8\n2024-05-01T08:01:00Z,47,8\n",
         nullptr},
        {"renamed-bad.gpx", "time;lat;lon\n2024-05-01T08:00:00Z;47;8\n2024-05-01T08:01:00Z;x;8\n",
         "renamed-bad.gpx: line 3: bad latitude \"x\" (expected a number of degrees from -90 to "
         "90)"},
        {"empty.csv", "", "empty.csv: empty file (no header line)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        // Written in binary so that the byte-order mark, CRLF and NUL bytes reach the file
        // unchanged.
        std::ofstream(path, std::ios::binary) << c.text;
        std::string error;
        auto track = readTrackFile(path, &error);
        if (c.says == nullptr) {
            ASSERT_TRUE(track) << error;
            // A .gpx file that holds CSV is read as CSV, both points included.
            EXPECT_EQ(track->points().size(), 2u);
            continue;
        }
        EXPECT_FALSE(track);
        // The expected text holds only the file name, and the error carries the full path in front
        // of it.
        EXPECT_EQ(error, dir + "/" + c.says);
    }
    quorvel::test::removeTree(dir);
}

TEST(TrackFormatsTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-track-size");
    const std::string path = dir + "/big.csv";
    {
        std::ofstream out(path);
        out << "time,lat,lon\n";
        for (int i = 0; i < 100; ++i) {
            // Epoch seconds in the time column; each line is 16 bytes, so the file is 13 + 1600 =
            // 1613 bytes.
            out << 1700000000 + i << ",47,8\n";
        }
    }
    std::string error;
    EXPECT_TRUE(readTrackFile(path, &error));
    // With a 1000-byte limit, the 1613-byte file is refused.
    EXPECT_FALSE(readTrackFile(path, &error, 1000));
    EXPECT_NE(error.find("big.csv: larger than 1000 bytes, the most a track file may hold"),
              std::string::npos)
        << error;
    // What is no regular file is never read: a device never ends, a pipe nobody writes to never
    // answers, a folder holds no track.
    const std::string pipe = dir + "/pipe.csv";
    // A named pipe that nobody writes to.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::pair<std::string, std::string> notFiles[] = {
        {"/dev/zero", "/dev/zero: not a regular file (a character device)"},
        {pipe, "pipe.csv: not a regular file (a named pipe)"},
        {dir, ": not a regular file (a folder)"},
    };
    for (const auto& [path, says] : notFiles) {
        // A 1 MiB limit, so these are refused for their kind, not their size.
        EXPECT_FALSE(readTrackFile(path, &error, 1u << 20));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
    quorvel::test::removeTree(dir);
}

TEST(ScenarioOffsetTest, OffsetsAreRangeChecked) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
        const char* says;
    };
    const Case cases[] = {
        {"90", 90.0, ""},
        {"1:30", 90.0, ""},
        {"1:00:30.5", 3630.5, ""},
        {"26:00:00", 93600.0, ""},
        {"1:60", std::nullopt, "below 60"},
        {"0:99:00", std::nullopt, "below 60"},
        {"99999999999999999999", std::nullopt, "expected seconds from 0 to"},
        {"1e5", std::nullopt, "expected seconds, M:SS or H:MM:SS"},
        {"", std::nullopt, "expected seconds"},
        {"1:2:3:4", std::nullopt, "expected seconds"},
        {"1.5:00", std::nullopt, "expected seconds"},
        {"-5", std::nullopt, "expected seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        auto seconds = parseTimeOffset(c.text, &why);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // Numeric offsets are checked too: too large, negative and NaN are all refused.
    for (double bad : {1e300, -1.0, std::nan("")}) {
        EXPECT_FALSE(checkedOffset(bad));
    }
    std::string error;
    // A scenario's "at" text gets the same minute check: 75 is not below 60.
    EXPECT_FALSE(Scenario::parse(R"({"events": [{"at": "0:75:00", "kill": true}]})", &error));
    EXPECT_NE(error.find("below 60"), std::string::npos) << error;
    // A numeric "at" is range-checked as well.
    EXPECT_FALSE(Scenario::parse(R"({"events": [{"at": 1e300, "kill": true}]})", &error));
}

class RecordedAccuracyEnvironmentTest : public quorvel::test::SimulatorTest {};

TEST_F(RecordedAccuracyEnvironmentTest, RecordedFixesDescribeTheRecorderNotTheSourcesAround) {
    // Recorded at 900 m: a walk, 30 minutes at one place, a walk.
    std::vector<TrackPoint> points;
    const TimePoint start = quorvel::test::defaultStartTime();
    // Every point has a recorded accuracy of 900 m. The device walks 100 m a minute for minutes 0
    // to 10, stays at 1000 m for minutes 11 to 40, then walks again for minutes 41 to 50.
    auto add = [&](double minute, double metres) {
        TrackPoint p;
        p.time = start + seconds(minute * 60);
        p.coordinate = east(metres);
        p.horizontalAccuracy = 900.0;
        points.push_back(p);
    };
    for (int m = 0; m <= 10; ++m) {
        add(m, 100.0 * m);
    }
    for (int m = 11; m <= 40; ++m) {
        add(m, 1000.0);
    }
    for (int m = 41; m <= 50; ++m) {
        add(m, 1000.0 + 100.0 * (m - 40));
    }
    auto track = Track::make(points, "recorded");
    ASSERT_TRUE(track);
    struct Case {
        const char* name;
        bool faithful;
        bool indoors;
        Environment walking;
        Environment staying;
    };
    const Case cases[] = {
        {"modelled (default)", false, true, {true, true, true}, {false, true, true}},
        {"modelled, GPS at stays", false, false, {true, true, true}, {true, true, true}},
        {"faithful reading", true, true, {false, false, true}, {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The first case keeps the default settings, so it checks what the defaults give.
        if (c.faithful || !c.indoors) {
            sim.settings().environmentFromRecordedAccuracy = c.faithful;
            sim.settings().indoorsAtStays = c.indoors;
        }
        sim.loadTrack(*track, start);
        // Minutes 5 and 45 fall in the walks and minute 25 in the stay; both walks are expected to
        // give the same environment.
        EXPECT_EQ(sim.environmentAt(start + seconds(5 * 60)), c.walking);
        EXPECT_EQ(sim.environmentAt(start + seconds(25 * 60)), c.staying);
        EXPECT_EQ(sim.environmentAt(start + seconds(45 * 60)), c.walking);
    }
}
