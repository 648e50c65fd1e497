/*
 * Tests how recorded tracks are read from GPX and CSV text and from files into a Track, and what
 * that Track then answers. Each test builds its input in memory, or names a recorded file, and
 * hands it to parseGpx, parseTrackCsv or readTrackFile with a document name. It then checks either
 * the points in time order or the refusal's wording, which must name the document and line and be
 * printable UTF-8. Two helpers reset and read the process's peak resident memory through Linux's
 * /proc, so the refusal table can also bound what a reader holds. Later tests cover interpolation
 * with stateAt, shifting, ISO times, environment tokens and a stop callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/Utf8.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::trackPath;

namespace {

const char* kGpxHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1" xmlns:q="urn:q">
)";

// Every GPX test named "t.gpx" goes through here, so refusals begin "t.gpx:" and their line
// numbers count the two head lines.
std::optional<Track> gpx(const std::string& body, std::string* error) {
    return parseGpx(std::string(kGpxHead) + body, error, "t.gpx");
}

/// A figure of this process's /proc status, in KiB: "VmRSS" (resident now) or "VmHWM" (the most
/// resident since the last reset).
std::size_t residentKiB(const std::string& field) {
    // Returns 0 when the file cannot be read or the field is absent, as on a system without /proc;
    // callers then see no growth rather than an error.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind starting at position 0 is a prefix test; appending the colon keeps one field name
        // from matching a longer one that starts with it.
        if (line.rfind(field + ":", 0) == 0) {
            // stoul skips the whitespace after the colon and stops at the trailing unit, so only
            // the number is taken.
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

/// How much more memory the process held at most while `work` ran than before it, in KiB.
std::size_t peakGrowthKiB(const std::function<void()>& work) {
    // The temporary stream is closed at the end of this statement, so the reset is written before
    // the baseline is sampled. If the write fails, the peak keeps an older and higher value, and
    // growth can then only be overstated.
    std::ofstream("/proc/self/clear_refs") << "5";  // the most resident is now what is resident
    const std::size_t before = residentKiB("VmRSS");
    work();
    const std::size_t most = residentKiB("VmHWM");
    // The subtraction is unsigned, so a peak at or below the baseline, or a read that returned 0,
    // is clamped to 0 instead of wrapping to a huge value.
    return most > before ? most - before : 0;
}

}  // namespace

// Three recorded files, two GPX and one CSV, give fixed counts of points and of skipped untimed
// points, plus the first and last times. Every track must come out in nondecreasing time order,
// whatever order its file holds.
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
        // Only the mixed-timestamps hike drops points: 358 carry no time and are counted, not
        // kept, beside the 513 timed ones.
        EXPECT_EQ(track->skippedUntimedPoints(), c.skipped);
        EXPECT_EQ(track->startTime(), *parseIsoTime(c.first));
        EXPECT_EQ(track->endTime(), *parseIsoTime(c.last));
        // ASSERT stops at the first out-of-order pair, so one bad file does not flood the output.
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
    // The flags read in the order gps, wifi, cell, as the environment tokens test shows. Here the
    // track's "cell" reaches the point because neither its segment nor the point names an
    // environment.
    EXPECT_EQ(p[0].environment, (Environment{false, false, true}));
    // 10:00:10.5 at +01:00 is 09:00:10.5 UTC, so the offset is taken off and the half second kept.
    EXPECT_EQ(p[1].time, Clock::fromUtc(2026, 3, 2, 9, 0, 10.5));
    EXPECT_EQ(p[1].speed, 1.5);
    // The point's own "indoor" (wifi and cell) replaces the track's "cell".
    EXPECT_EQ(p[1].environment, (Environment{false, true, true}));
    EXPECT_EQ(p[2].mode, MotionMode::Automotive);
    // p[2] opens the second segment and is labelled by its own <type>. p[3] has neither a point
    // label nor a segment label, so the track's <type> applies.
    EXPECT_EQ(p[3].mode, MotionMode::Cycling);  // second segment: the track's type
    EXPECT_EQ(p[3].environment, (Environment{false, false, true}));
    EXPECT_EQ(p[2].line, 13);
}

// Columns are found by header name, whatever their case or order (Env, LNG), and an unknown column
// such as note is ignored. Quoted fields may hold commas, and a blank line is skipped but still
// counted. The rows are written newest first and come out oldest first. Times are taken as ISO
// with a zone, as a date and time split by a space, and as epoch seconds.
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
    // The epoch row, 1772442000, is the oldest, at 09:00:00 UTC, and its mode word "still" maps to
    // Stationary.
    EXPECT_EQ(p[0].time, Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    EXPECT_EQ(p[0].mode, MotionMode::Stationary);
    EXPECT_EQ(p[0].line, 5);
    // An empty speed field means no speed, not zero.
    EXPECT_EQ(p[1].speed, std::nullopt);
    EXPECT_EQ(p[1].environment, (Environment{false, false, true}));
    EXPECT_EQ(p[2].coordinate.longitude, 7.002);
    EXPECT_EQ(p[2].speed, 3.5);
    // The quoted "gps,wifi" stays one field and sets both flags.
    EXPECT_EQ(p[2].environment, (Environment{true, true, false}));
}

// Each malformed input must yield no track and an error containing the expected part, within a
// memory bound, and the error must be safe to print. A missing file is refused by its path.
TEST(TrackReaderTest, MalformedFilesGiveAnErrorNamingTheLineAndNoTrack) {
    const std::string pt =
        R"(<trkpt lat="45.0" lon="7.0"><time>2026-03-02T09:00:00Z</time></trkpt>)";
    struct Case {
        const char* name;
        bool isGpx;
        std::string text;
        std::string expected;  // a part of the error text
    };
    // Values quoted in a refusal are cut at 40 bytes, and only between characters. 39 'x' followed
    // by a two-byte character spanning bytes 40 and 41 shows just the 39 'x'. 38 'x' plus the same
    // character fills exactly 40 bytes and shows it whole. The million-column header holds 3 named
    // fields plus 999997 commas, hence 1000000 fields expected. A line of kMaxCsvLineBytes + 1
    // bytes is reported as 1048577 bytes.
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
        // The track's bytes are shown, never handed to the terminal that prints the refusal: a
        // control character and a byte that is no part of UTF-8 are written \xNN (a backslash
        // then \\), and a long value is cut between characters.
        {"an escape sequence that sets the title and clears the screen", false,
         "time,lat,lon\n\x1b]0;owned\x07\x1b[2J\x1b[H,45,7\n",
         "line 2: bad time \"\\x1b]0;owned\\x07\\x1b[2J\\x1b[H\""},
        {"a NUL", true,
         std::string(kGpxHead) + "<trk><trkseg><trkpt lat=\"4" + std::string(1, '\0') +
             "5\" lon=\"7\"></trkpt></trkseg></trk></gpx>",
         "line 3: bad latitude \"4\\x005\""},
        {"bytes that are no UTF-8, a backslash", false,
         "time;lat;lon;env\n2026-03-02T09:00:00Z;45;7;caf\xe9\\\xc3\n",
         "line 2: unknown environment \"caf\\xe9\\\\\\xc3\""},
        {"a character of two bytes across the 40th byte", false,
         "time;lat;lon\n" + std::string(39, 'x') + "\xc3\xa9" + "yz;45;7\n",
         "line 2: bad time \"" + std::string(39, 'x') + "...\""},
        {"a character of two bytes ending at the 40th byte", false,
         "time;lat;lon\n" + std::string(38, 'x') + "\xc3\xa9" + "yz;45;7\n",
         "line 2: bad time \"" + std::string(38, 'x') + "\xc3\xa9...\""},
        {"a control character of two bytes (CSI)", false,
         "time;lat;lon;accuracy\n2026-03-02T09:00:00Z;45;7;1\xc2\x9b"
         "2J\n",
         "line 2: bad accuracy \"1\\xc2\\x9b2J\""},
        {"an escape sequence in an element's name", true,
         std::string(kGpxHead) + "<trk><trkseg></trkseg\x1b[8m></trk></gpx>",
         "line 3: </trkseg\\x1b[8m> does not match <trkseg>"},
        {"an escape sequence in an entity", true,
         std::string(kGpxHead) + "<trk><name>&\x1b[2J;</name></trk></gpx>",
         "unknown entity &\\x1b[2J;"},
        // Lines and elements far beyond any recorder's: refused in one line, the reader keeping
        // no more of them than it reads (see the memory bound below).
        {"a header of a million empty fields", false, std::string(999999, ',') + "\n",
         "t.csv: neither GPX nor CSV with the columns of a track (line 1 reads \"" +
             std::string(40, ',') + "...\")"},
        {"a header of a million columns, three of them read, and a line of three fields", false,
         "time,lat,lon" + std::string(999997, ',') + "\n2026-03-02T09:00:00Z,45,7\n",
         "t.csv: line 2: expected 1000000 fields, found 3"},
        {"a line longer than the most a CSV line holds", false,
         "time,lat,lon\n" + std::string(kMaxCsvLineBytes + 1, ',') + "\n",
         "t.csv: line 2: longer than 1 MiB (1048577 bytes), where a line of a CSV track holds at "
         "most 1048576 bytes"},
        {"a track point of half a million attributes", true,
         std::string(kGpxHead) + "<trk><trkseg><trkpt lat=\"45\" lon=\"7\"" +
             [] {
                 // Half a million empty attributes, a0 to a499999, on a point without a time. The
                 // element is well formed, so the refusal is the plain no-timed-points one, and
                 // the case tests only the memory bound.
                 std::string attributes;
                 for (int i = 0; i < 500000; ++i) {
                     attributes += " a" + std::to_string(i) + "=\"\"";
                 }
                 return attributes;
             }() +
             "/></trkseg></trk></gpx>",
         "t.gpx: no timed track points (1 points without a time)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<Track> track;
        // A refusal holds a few MiB at most beyond the text, however many fields or attributes
        // its lines or elements hold (a line is at most 1 MiB).
        const std::size_t grew = peakGrowthKiB([&] {
            // Only the parse runs inside the measured lambda; the input text was built beforehand,
            // so its own size is not counted.
            track = c.isGpx ? parseGpx(c.text, &error, "t.gpx")
                            : parseTrackCsv(c.text, &error, "t.csv");
        });
        // The bound is 8 MiB, counted in KiB.
        EXPECT_LE(grew, 8u * 1024u);
        EXPECT_FALSE(track);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // Every refusal is UTF-8 text without a control character.
        EXPECT_TRUE(isValidUtf8(error)) << error;
        // Bytes below 0x20, and DEL, would reach a terminal as controls; the escaping must have
        // turned each of them into \xNN.
        EXPECT_TRUE(std::none_of(error.begin(), error.end(), [](char ch) {
            const auto b = static_cast<unsigned char>(ch);
            return b < 0x20 || b == 0x7f;
        })) << error;
        // U+009B (CSI) is valid UTF-8 and passes the checks above, so its two-byte form is
        // searched for explicitly.
        EXPECT_EQ(error.find("\xc2\x9b"), std::string::npos) << error;
    }
    std::string error;
    // A file that cannot be opened is reported with its path and this exact wording, with no line
    // number.
    EXPECT_FALSE(readTrackFile("/nonexistent/track.gpx", &error));
    EXPECT_EQ(error, "/nonexistent/track.gpx: cannot be opened");
}

TEST(TrackReaderTest, GpxPiecesLongerThanABlockReadWholeAndKeepTheLinesAfterThem) {
    // A comment, a text, an attribute's value, a CDATA section and a label each hold 100,000 line
    // ends, more than the reader takes in at once: the values are read whole (the label's 20,000
    // words, then one written as entities) and every line after them is counted.
    const std::string lineEnds(100000, '\n');
    std::string words;
    for (int i = 0; i < 20000; ++i) {
        words += "wifi\n";
    }
    // The body leaves its segment, track and document open, so it can be closed for a good read or
    // extended with a bad point for a refusal. It still includes kGpxHead, so offsets into it
    // match the lines of the parsed document.
    const std::string body =
        std::string(kGpxHead) + "<trk><!--" + lineEnds + "--><desc>a &amp; b" + lineEnds +
        "</desc><trkseg>\n<trkpt lat=\"" + lineEnds + "45.5\" lon=\"7\"><time><![CDATA[" +
        lineEnds + "2026-03-02T09:00:00Z]]></time><extensions><q:mode>walking</q:mode>" +
        "<q:environment>" + words +
        "&#99;&#101;ll</q:environment></extensions></trkpt>\n"
        "<trkpt lat=\"45\" lon=\"7\"><time>2026-03-02T09:00:10Z</time></trkpt>\n";
    // A 1-based line number: one more than the count of line ends before offset at.
    const auto lineAt = [](const std::string& text, std::size_t at) {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
    };
    std::string error;
    // gpx() adds the head again, so it is cut off here to keep the parsed text identical to body
    // plus its closing tags.
    const auto track = gpx(body.substr(std::strlen(kGpxHead)) + "</trkseg></trk></gpx>\n", &error);
    ASSERT_TRUE(track) << error;
    ASSERT_EQ(track->points().size(), 2u);
    const auto& first = track->points()[0];
    EXPECT_EQ(first.coordinate.latitude, 45.5);
    EXPECT_EQ(first.time, Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    EXPECT_EQ(first.mode, MotionMode::Walking);
    // The environment's 20,000 "wifi" words end with &#99;&#101;ll, numeric character references
    // spelling cell. So both wifi and cell are set, and references are decoded even after the long
    // run.
    EXPECT_EQ(first.environment, (Environment{false, true, true}));
    EXPECT_EQ(first.line, lineAt(body, body.find("<trkpt")));
    EXPECT_EQ(track->points()[1].line, lineAt(body, body.rfind("<trkpt")));
    // A refusal after them names its line.
    EXPECT_FALSE(gpx(body.substr(std::strlen(kGpxHead)) + "<trkpt lat=\"95\" lon=\"7\"/>", &error));
    EXPECT_NE(error.find("t.gpx: line " + std::to_string(lineAt(body, body.size())) +
                         ": bad latitude \"95\""),
              std::string::npos)
        << error;
}

// Empty or blank optional values read as absent rather than zero, and a course of 360 is stored as
// 0. An empty <time> makes a point untimed.
TEST(TrackReaderTest, EmptyOptionalValuesAreAbsentAndACourseOf360IsNorth) {
    // Each case: one point whose optional values are as given, a second plain one after it.
    const std::string plain =
        R"(<trkpt lat="45.1" lon="7.0"><time>2026-03-02T09:01:00Z</time></trkpt>)";
    struct Case {
        const char* name;
        bool isGpx;
        // The CSV header below fixes the order ele, speed, course, mode, so ",,," is four empty
        // fields.
        std::string point;  // GPX: inside <trkpt>; CSV: "ele,speed,course,mode"
        std::optional<double> altitude;
        std::optional<double> speed;
        std::optional<double> course;
    };
    const Case cases[] = {
        {"GPX course 360", true, "<course>360.0</course>", std::nullopt, std::nullopt, 0.0},
        {"GPX course 359.9", true, "<course>359.9</course>", std::nullopt, std::nullopt, 359.9},
        {"GPX course 360 in the extensions", true,
         "<extensions><q:course>360</q:course></extensions>", std::nullopt, std::nullopt, 0.0},
        {"GPX empty elevation", true, "<ele></ele><speed>2</speed>", std::nullopt, 2.0,
         std::nullopt},
        {"GPX blank and self-closed values", true,
         "<ele> </ele><speed/><course>\n</course><extensions><q:speed></q:speed>"
         "<q:mode></q:mode><q:environment/></extensions>",
         std::nullopt, std::nullopt, std::nullopt},
        {"CSV course 360", false, "12,1.5,360,", 12.0, 1.5, 0.0},
        {"CSV empty values", false, ",,,", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<Track> track;
        if (c.isGpx) {
            track = gpx(
                R"(<trk><trkseg><trkpt lat="45.0" lon="7.0"><time>2026-03-02T09:00:00Z</time>)" +
                    c.point + "</trkpt>" + plain + "</trkseg></trk></gpx>",
                &error);
        } else {
            // The second CSV row leaves every optional field empty, so it only supplies a later
            // time.
            track = parseTrackCsv("time,lat,lon,ele,speed,course,mode\n2026-03-02T09:00:00Z,45,7," +
                                      c.point + "\n2026-03-02T09:01:00Z,45.1,7,,,,\n",
                                  &error, "t.csv");
        }
        ASSERT_TRUE(track) << error;
        ASSERT_EQ(track->points().size(), 2u);
        const TrackPoint& p = track->points()[0];
        EXPECT_EQ(p.altitude, c.altitude);
        EXPECT_EQ(p.speed, c.speed);
        EXPECT_EQ(p.course, c.course);
        // Neither an empty mode nor an empty environment becomes a label; both stay absent.
        EXPECT_EQ(p.mode, std::nullopt);
        EXPECT_EQ(p.environment, std::nullopt);
    }
    // A north course is replayed as north, the way a recorded 0 is.
    std::string error;
    auto north = gpx(R"(<trk><trkseg>
<trkpt lat="45.0" lon="7.0"><time>2026-03-02T09:00:00Z</time><course>360</course></trkpt>
<trkpt lat="45.01" lon="7.0"><time>2026-03-02T09:10:00Z</time></trkpt></trkseg></trk></gpx>)",
                     &error);
    ASSERT_TRUE(north) << error;
    // 09:05 lies between the two points, and the 0 stored for the first point's 360 is what
    // stateAt reports.
    EXPECT_EQ(north->stateAt(Clock::fromUtc(2026, 3, 2, 9, 5, 0)).course, 0.0);
    // An empty time is no time: the point is skipped as untimed, as one without <time>.
    auto untimed = gpx(R"(<trk><trkseg>
<trkpt lat="45.0" lon="7.0"><time></time></trkpt>
<trkpt lat="45.01" lon="7.0"><time>2026-03-02T09:10:00Z</time></trkpt></trkseg></trk></gpx>)",
                       &error);
    ASSERT_TRUE(untimed) << error;
    EXPECT_EQ(untimed->points().size(), 1u);
    EXPECT_EQ(untimed->skippedUntimedPoints(), 1u);
}

TEST(TrackReaderTest, AValueOutOfItsRangeIsRefusedWithTheValueTheRangeAndTheLine) {
    struct Case {
        const char* name;
        bool isGpx;
        std::string point;  // GPX: inside the second <trkpt>; CSV: "ele,accuracy,speed,course"
        std::string says;
    };
    const Case cases[] = {
        {"GPX course past north", true, "<course>360.5</course>",
         "t.gpx: line 4: course 360.5 out of range (allowed: from 0 to 360 degrees, 360 being "
         "north, a negative course meaning unknown)"},
        {"GPX elevation", true, "<ele>123456</ele>",
         "t.gpx: line 4: elevation 123456 out of range (allowed: from -100000 to 100000 m)"},
        {"GPX speed", true, "<speed>20000</speed>",
         "t.gpx: line 4: speed 20000 out of range (allowed: from 0 to 10000 m/s"},
        {"GPX elevation that is no number", true, "\n<ele>high</ele>",
         "t.gpx: line 5: bad elevation \"high\" (expected a number from -100000 to 100000 m)"},
        {"GPX course that is no number", true, "<course>NNE</course>",
         "line 4: bad course \"NNE\" (expected a number from 0 to 360 degrees"},
        {"CSV course", false, ",,,720",
         "t.csv: line 3: course 720 out of range (allowed: from 0 "
         "to 360 degrees"},
        {"CSV accuracy", false, ",-5,,",
         "t.csv: line 3: accuracy -5 out of range (allowed: from 0 to 1000000 m)"},
        {"CSV elevation", false, "1e6,,,",
         "t.csv: line 3: elevation 1000000 out of range (allowed: from -100000 to 100000 m)"},
        {"CSV speed that is no number", false, ",,fast,",
         "t.csv: line 3: bad speed \"fast\" (expected a number from 0 to 10000 m/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<Track> track;
        if (c.isGpx) {
            track = gpx(
                R"(<trk><trkseg><trkpt lat="45.0" lon="7.0"><time>2026-03-02T09:00:00Z</time></trkpt>
<trkpt lat="45.1" lon="7.0"><time>2026-03-02T09:01:00Z</time>)" +
                    c.point + "</trkpt></trkseg></trk></gpx>",
                &error);
        } else {
            track = parseTrackCsv(
                "time,lat,lon,ele,accuracy,speed,course\n"
                "2026-03-02T09:00:00Z,45,7,,,,\n2026-03-02T09:01:00Z,45.1,7," +
                    c.point + "\n",
                &error, "t.csv");
        }
        // The first point is valid, so each refusal comes from the second point's value alone.
        EXPECT_FALSE(track);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // Coordinates name their range too.
    for (const auto& [text, says] :
         {std::pair<std::string, std::string>{
              R"(<trk><trkseg><trkpt lat="95" lon="7"></trkpt></trkseg></trk></gpx>)",
              "line 3: bad latitude \"95\" (expected a number of degrees from -90 to 90)"},
          {R"(<trk><trkseg><trkpt lat="45" lon="-180.5"></trkpt></trkseg></trk></gpx>)",
           "line 3: bad longitude \"-180.5\" (expected a number of degrees from -180 to 180)"}}) {
        // Latitude 95 and longitude -180.5 parse as numbers but fall outside ±90 and ±180, and the
        // message states that range.
        std::string error;
        EXPECT_FALSE(gpx(text, &error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
    // Track::make checks points built in code too. With no source line to name, the refusal names
    // the point's index and the name passed in, "made".
    std::vector<TrackPoint> points(1);
    points[0].coordinate = {91.0, 7.0};
    std::string error;
    EXPECT_FALSE(Track::make(points, "made", &error));
    EXPECT_NE(error.find("made: point 0: coordinate 91, 7 out of range (latitudes from -90 to 90, "
                         "longitudes from -180 to 180)"),
              std::string::npos)
        << error;
}

TEST(TrackReaderTest, TimesGoingBackwardsByLessThanAMillisecondReadDifferent) {
    // The later line's time lies 0.3 ms before the earlier one's: both are shown to the
    // microsecond; times a millisecond or more apart keep the millisecond.
    struct Case {
        const char* name;
        bool isGpx;
        const char* first;
        const char* second;
        std::string says;
    };
    // GPX messages say "the previous timed point", CSV ones "the previous point". The last case, a
    // full second back, keeps three decimal places.
    const Case cases[] = {
        {"GPX", true, "2026-03-02T09:00:00.0004Z", "2026-03-02T09:00:00.0001Z",
         "t.gpx: line 4: time 2026-03-02T09:00:00.000100Z goes backwards (the previous timed point "
         "on line 3 is at 2026-03-02T09:00:00.000400Z)"},
        {"CSV", false, "1772442000.0004", "1772442000.0001",
         "t.csv: line 3: time 2026-03-02T09:00:00.000100Z goes backwards (the previous point on "
         "line 2 is at 2026-03-02T09:00:00.000400Z)"},
        {"CSV, a second apart", false, "2026-03-02T09:00:01Z", "2026-03-02T09:00:00Z",
         "line 3: time 2026-03-02T09:00:00.000Z goes backwards (the previous point on line 2 is at "
         "2026-03-02T09:00:01.000Z)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A third point later than both, so that the CSV is not taken as newest first.
        if (c.isGpx) {
            EXPECT_FALSE(gpx(std::string("<trk><trkseg><trkpt lat=\"45\" lon=\"7\"><time>") +
                                 c.first + "</time></trkpt>\n<trkpt lat=\"45\" lon=\"7\"><time>" +
                                 c.second + "</time></trkpt></trkseg></trk></gpx>",
                             &error));
        } else {
            EXPECT_FALSE(parseTrackCsv(std::string("time,lat,lon\n") + c.first + ",45,7\n" +
                                           c.second + ",45,7\n2026-03-02T10:00:00Z,45,7\n",
                                       &error, "t.csv"));
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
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
    // Two points at the same time and place give the track a zero-length last step; make must
    // still accept it.
    points[2].time = t0 + std::chrono::seconds(100);  // equal times are allowed
    points[2].coordinate = {45.001, 7.0};
    auto track = Track::make(points, "t");
    ASSERT_TRUE(track);
    // 25 s of the 100 s leg is a quarter: latitude 45 + 0.001 × 0.25 = 45.00025, and altitude 100
    // + 100 × 0.25 = 125.
    TrueState mid = track->stateAt(t0 + std::chrono::seconds(25));
    EXPECT_NEAR(mid.coordinate.latitude, 45.00025, 1e-12);
    EXPECT_NEAR(*mid.altitude, 125.0, 1e-9);
    // Speed is the leg's geodesic length over its 100 s duration, and moving due north gives
    // course 0.
    EXPECT_NEAR(mid.speed, geodesicDistance({45.0, 7.0}, {45.001, 7.0}) / 100.0, 1e-9);
    EXPECT_NEAR(mid.course, 0.0, 1e-6);
    // The mode comes from the first point, even though the second has none.
    EXPECT_EQ(mid.mode, MotionMode::Walking);
    // An hour outside the track, the state holds the nearest end's position at rest, with speed 0.
    TrueState before = track->stateAt(t0 - std::chrono::hours(1));
    EXPECT_EQ(before.coordinate, (Coordinate2D{45.0, 7.0}));
    EXPECT_EQ(before.speed, 0.0);
    TrueState after = track->stateAt(t0 + std::chrono::hours(1));
    EXPECT_EQ(after.coordinate, (Coordinate2D{45.001, 7.0}));
    EXPECT_EQ(after.speed, 0.0);

    // shiftedTo moves the start to the given time and keeps the 100 s duration; the original track
    // is left as it was.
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
    // At −02:30, the local 09:00 is 11:30 UTC.
    EXPECT_EQ(parseIsoTime("2026-03-02T09:00:00-0230"), Clock::fromUtc(2026, 3, 2, 11, 30, 0));
    // Each is refused: no text, a date with no time, month 13, hour 24, an unknown zone letter, a
    // point with no fraction digits, and an offset of one digit.
    for (const char* bad :
         {"", "2026-03-02", "2026-13-02T09:00:00Z", "2026-03-02T24:00:00Z", "2026-03-02T09:00:00Q",
          "2026-03-02T09:00:00.Z", "2026-03-02T09:00:00+5"}) {
        EXPECT_FALSE(parseIsoTime(bad)) << bad;
    }
    EXPECT_EQ(Environment::parse("indoor"), (Environment{false, true, true}));
    // With two words, only the source common to both is kept: cell, which gps+cell and indoor
    // share.
    EXPECT_EQ(Environment::parse("gps+cell indoor"), (Environment{false, false, true}));
    EXPECT_EQ(Environment::parse("none"), (Environment{false, false, false}));
    EXPECT_EQ(Environment::parse("outdoor")->toString(), "gps,wifi,cell");
    // Separators with no token are refused, not read as no sources.
    EXPECT_FALSE(Environment::parse(" , "));
}

TEST(TrackReaderTest, AReadingAskedToStopGivesUpWithNoTrack) {
    // 10,000 points as CSV and GPX text and as a file: the reader asks whether to stop as it
    // goes; once told to, it gives up with an error and no track, otherwise it reads them all.
    std::string csv = "time,lat,lon\n";
    std::string gpxText = std::string(kGpxHead) + "<trk><trkseg>\n";
    const TimePoint start = *parseIsoTime("2024-05-01T08:00:00Z");
    for (int i = 0; i < 10000; ++i) {
        // Points one second apart, with times written by formatIsoMillis so both readers accept
        // them.
        const std::string time = formatIsoMillis(start + std::chrono::seconds(i));
        const std::string lon = std::to_string(8.0 + i * 1e-5);
        csv += time + ",47.0," + lon + "\n";
        gpxText += "<trkpt lat=\"47.0\" lon=\"" + lon + "\"><time>" + time + "</time></trkpt>\n";
    }
    gpxText += "</trkseg></trk></gpx>\n";
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-track-stop");
    const std::string file = dir + "/walk.csv";
    // The file holds the same CSV, so the file case reads the same 10,000 points from disk under
    // kTrackFileSizeLimit.
    std::ofstream(file, std::ios::binary) << csv;
    using Read = std::function<std::optional<Track>(std::string*, const std::function<bool()>&)>;
    const std::pair<const char*, Read> readers[] = {
        {"CSV", [&](std::string* e, const auto& stop) { return parseTrackCsv(csv, e, "w", stop); }},
        {"GPX", [&](std::string* e, const auto& stop) { return parseGpx(gpxText, e, "w", stop); }},
        {"file",
         [&](std::string* e, const auto& stop) {
             return readTrackFile(file, e, kTrackFileSizeLimit, stop);
         }},
    };
    for (const auto& [name, read] : readers) {
        // stopAt 0 never matches, because asked is incremented before the compare, so that read
        // runs to its end.
        for (int stopAt : {0, 1, 3}) {
            SCOPED_TRACE(std::string(name) + ", stopped at ask " + std::to_string(stopAt));
            int asked = 0;
            std::string error;
            // The callback returns true exactly on ask number stopAt. asked equalling stopAt
            // afterwards shows the reader asks no more once told to stop.
            const auto track = read(&error, [&] { return ++asked == stopAt; });
            if (stopAt == 0) {
                ASSERT_TRUE(track) << error;
                EXPECT_EQ(track->points().size(), 10000u);
                // Ten thousand points must be read with at least two asks, not a single one up
                // front.
                EXPECT_GE(asked, 2);
            } else {
                EXPECT_FALSE(track);
                EXPECT_EQ(asked, stopAt);
                EXPECT_NE(error.find(": stopped"), std::string::npos) << error;
            }
        }
    }
    // Within one long line or element too: a header of a million fields, and in a GPX a million
    // bytes of one text, of entities, of a track point's attributes, of one attribute's value, of
    // a comment, of a CDATA section and of a declaration ask as they are read, at least once
    // every 64 KiB.
    std::string attributes;
    // 100,000 empty attributes, a0 to a99999, built once for the GPX attributes case.
    for (int i = 0; i < 100000; ++i) {
        attributes += " a" + std::to_string(i) + "=\"\"";
    }
    std::string entities;
    // 200,000 copies of "&amp;", five bytes each, make one million bytes of entities.
    for (int i = 0; i < 200000; ++i) {
        entities += "&amp;";
    }
    const std::string million(1000000, 'x');
    // Each case owns its document, head included, by value, so the lambda stays valid after the
    // temporary argument is gone.
    const auto gpxRead = [](std::string body) -> Read {
        return [body = std::string(kGpxHead) + std::move(body)](std::string* e, const auto& stop) {
            return parseGpx(body, e, "w", stop);
        };
    };
    const std::pair<const char*, Read> long_[] = {
        {"CSV header",
         [](std::string* e, const auto& stop) {
             // 3 named fields plus 999997 commas give a header of one million fields.
             return parseTrackCsv("time,lat,lon" + std::string(999997, ',') + "\n", e, "w", stop);
         }},
        {"GPX text", gpxRead("<trk><name>" + million + "</name></trk></gpx>\n")},
        {"GPX entities", gpxRead("<trk><name>" + entities + "</name></trk></gpx>\n")},
        {"GPX attributes", gpxRead("<trk><trkseg><trkpt lat=\"45\" lon=\"7\"" + attributes +
                                   "/></trkseg></trk></gpx>\n")},
        {"GPX attribute value", gpxRead("<trk><trkseg><trkpt lat=\"45\" lon=\"7\" note=\"" +
                                        million + "\"/></trkseg></trk></gpx>\n")},
        {"GPX comment", gpxRead("<trk><!--" + million + "--></trk></gpx>\n")},
        {"GPX CDATA section",
         gpxRead("<trk><name><![CDATA[" + million + "]]></name></trk></gpx>\n")},
        {"GPX declaration", gpxRead("<!DOCTYPE gpx [" + million + "]><trk></trk></gpx>\n")},
    };
    for (const auto& [name, read] : long_) {
        SCOPED_TRACE(name);
        int asked = 0;
        std::string error;
        // Told to stop at the first ask, each reader must give up there with a "stopped" error,
        // even inside one long piece.
        EXPECT_FALSE(read(&error, [&asked] { return ++asked == 1; }));
        EXPECT_EQ(asked, 1);
        EXPECT_NE(error.find(": stopped"), std::string::npos) << error;
        // The second read never stops; its result is not checked, only how often it asked.
        asked = 0;
        read(&error, [&asked] {
            ++asked;
            return false;
        });
        // At least once per 64 KiB: 1000000 / 65536 is 15 in integer division.
        EXPECT_GE(asked, 1000000 / (64 << 10));
    }
    // Removes the temporary directory and the CSV file written into it.
    quorvel::test::removeTree(dir);
}
