// The track the supervisor hands its launches: read back from its file it is the very track that
// was written, every field of every point; a missing, foreign, cut or lengthened file is refused
// with its path named.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "PreparedTrack.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

namespace platform = quorvel::platform;
namespace replay = quorvel::replay;

// Named: the test files of this folder may be built as one translation unit.
namespace prepared_track {

class PreparedTrackTest : public quorvel::test::PlatformTest {};

TEST_F(PreparedTrackTest, ReadBackItIsTheTrackThatWasWrittenAndADamagedFileIsRefused) {
    // Every column a point may have, some of them empty, and a latitude with all the digits a
    // double holds.
    const std::string csv =
        "time,lat,lon,ele,accuracy,speed,course,mode,environment\n"
        "2024-05-01T08:00:00Z,47.1234567891234,8.0,412.5,12,1.5,90,walking,indoor\n"
        "2024-05-01T08:00:30.250Z,47.0001,8.0003,,5,,,,\n"
        "2024-05-01T08:01:00Z,47.0002,8.0004,413,,2.25,180.5,cycling,gps\n"
        "2024-05-01T09:01:00Z,47.0003,8.0005,,,,,stationary,none\n";
    std::string error;
    auto track = platform::parseTrackCsv(csv, &error, "every-column.csv");
    ASSERT_TRUE(track) << error;
    track->setGapLimit(600.0);
    track->setSkippedUntimedPoints(3);
    const std::string path = documents() + "/track.prepared";
    ASSERT_TRUE(replay::writePreparedTrack(*track, path));

    auto read = replay::readPreparedTrack(path, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->name(), track->name());
    EXPECT_EQ(read->skippedUntimedPoints(), 3u);
    EXPECT_EQ(read->gapLimit(), track->gapLimit());
    ASSERT_EQ(read->points().size(), track->points().size());
    for (std::size_t i = 0; i < track->points().size(); ++i) {
        SCOPED_TRACE(i);
        const platform::TrackPoint& a = track->points()[i];
        const platform::TrackPoint& b = read->points()[i];
        EXPECT_EQ(b.time, a.time);
        EXPECT_EQ(b.coordinate.latitude, a.coordinate.latitude);
        EXPECT_EQ(b.coordinate.longitude, a.coordinate.longitude);
        EXPECT_EQ(b.altitude, a.altitude);
        EXPECT_EQ(b.horizontalAccuracy, a.horizontalAccuracy);
        EXPECT_EQ(b.speed, a.speed);
        EXPECT_EQ(b.course, a.course);
        EXPECT_EQ(b.mode, a.mode);
        EXPECT_EQ(b.environment, a.environment);
        EXPECT_EQ(b.line, a.line);
        EXPECT_EQ(b.segmentStart, a.segmentStart);
    }
    // The gap limit holds in the track read back: across the hour the device rests.
    const auto inGap = *platform::parseIsoTime("2024-05-01T08:30:00Z");
    EXPECT_EQ(read->stateAt(inGap).coordinate.latitude, 47.0002);
    EXPECT_EQ(read->gaps().size(), 1u);

    std::ifstream in(path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"a track file", csv},
        {"cut short", whole.substr(0, whole.size() - 1)},
        {"lengthened", whole + "x"},
        {"header only", whole.substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = documents() + "/damaged.prepared";
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << c.contents;
        error.clear();
        EXPECT_FALSE(replay::readPreparedTrack(damaged, &error));
        EXPECT_NE(error.find(damaged), std::string::npos) << error;
    }
    error.clear();
    EXPECT_FALSE(replay::readPreparedTrack(documents() + "/none.prepared", &error));
    EXPECT_NE(error.find("none.prepared"), std::string::npos) << error;
}

}  // namespace prepared_track
