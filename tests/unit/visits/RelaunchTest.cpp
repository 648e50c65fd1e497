// A real relaunch: a track that passes through every state (with and without a waiting position)
// is run by one process up to a position and by a second process from there on, over the same
// store; the releases and the stored state must equal those of one process running it all.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "unit/visits/VisitTestSupport.h"

namespace quorvel::test {
namespace {

struct Step {
    int ref;
    double bearing;
    double metres;
    double t;
    double avg;
};

// On Visit, Probably Leaving with a waiting position, On Visit again, Moving, Probably Stopping
// with a waiting position, On Visit, Moving, Probably Stopping with none, On Visit.
const std::vector<Step> kTrack = {
    {-1, 0, 0, 0, 0},      {0, 90, 50, 300, 1},  {0, 90, 45, 400, 0}, {1, 90, 500, 500, 5},
    {3, 90, 50, 550, 1},   {4, 0, 5, 620, 0},    {4, 0, 10, 900, 0},  {6, 90, 600, 1100, 5},
    {7, 90, 600, 1200, 6}, {8, 90, 10, 1210, 1}, {8, 0, 3, 1400, 0},  {8, 0, 6, 1700, 0},
};

std::vector<std::shared_ptr<PositionModel>> placeTrack() {
    const platform::Coordinate2D origin{45.0, 7.0};
    std::vector<platform::Coordinate2D> where;
    std::vector<std::shared_ptr<PositionModel>> positions;
    for (const auto& s : kTrack) {
        where.push_back(destination(s.ref < 0 ? origin : where[s.ref], s.bearing, s.metres));
        positions.push_back(positionAt(where.back(), s.t, s.avg));
    }
    return positions;
}

/// Runs positions [from, to) in a child process; the first run of a store starts it afresh. The
/// child appends its releases, and the stored state after its last position, to `file`.
bool runPart(std::size_t from, std::size_t to, const std::string& file) {
    return runInChild([&] {
               if (from == 0) {
                   NewVisitEngineProbe::reset();
                   LocalForwardManager::shared().removeAllRegisteredClasses();
                   LocalForwardManager::shared().registerClass(
                       *platform::classOf<ReleaseRecorder>());
                   seedPushRadius(Radius::small);
               } else {
                   NewVisitEngineProbe::relaunch();
               }
               heardReleases().clear();
               const auto positions = placeTrack();
               std::ofstream out(file, std::ios::app);
               for (std::size_t i = from; i < to; ++i) {
                   NewVisitEngine::shared().handlerPositionReception(positions[i]);
                   out << "state " << i << " " << storedState() << "\n";
               }
               for (const auto& r : heardReleases()) {
                   out << "release " << r.time << " " << r.confirmedAt << "\n";
               }
               for (const auto& key :
                    {NewVisitEngineKey::lastAccepted, NewVisitEngineKey::secondLastAccepted,
                     NewVisitEngineKey::onWait}) {
                   auto held = storedAt(key);
                   out << key << " "
                       << (held ? std::to_string(held->time) + " " +
                                      std::to_string(held->confirmedAt)
                                : std::string("none"))
                       << "\n";
               }
           })
        .passed();
}

std::string readAll(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The lines of `text` that start with `prefix`.
std::string linesStarting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    std::string kept;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

class RelaunchTest : public PlatformTest {};

TEST_F(RelaunchTest, ASecondProcessContinuesAfterAnyPositionAsTheFirstWouldHave) {
    const std::string straightDir = makeTempDirectory();
    platform::Files::setDocumentsDirectory(straightDir);
    const std::string straightFile = straightDir + "/outcome.txt";
    ASSERT_TRUE(runPart(0, kTrack.size(), straightFile));
    const std::string straight = readAll(straightFile);
    // The track meets every state, and a waiting position in two of them.
    for (const char* state : {"On Visit", "Probably Leaving", "Moving", "Probably Stopping"}) {
        EXPECT_NE(straight.find(std::string(" ") + state + "\n"), std::string::npos) << state;
    }

    for (std::size_t cut = 1; cut < kTrack.size(); ++cut) {
        const std::string dir = makeTempDirectory();
        platform::Files::setDocumentsDirectory(dir);
        const std::string file = dir + "/outcome.txt";
        ASSERT_TRUE(runPart(0, cut, file));
        const std::string first = readAll(file);
        std::remove(file.c_str());
        ASSERT_TRUE(runPart(cut, kTrack.size(), file));
        const std::string second = readAll(file);
        EXPECT_EQ(linesStarting(first, "release") + linesStarting(second, "release"),
                  linesStarting(straight, "release"))
            << "relaunch before position " << cut;
        EXPECT_EQ(linesStarting(first, "state") + linesStarting(second, "state"),
                  linesStarting(straight, "state"))
            << "relaunch before position " << cut;
        EXPECT_EQ(linesStarting(second, "key"), linesStarting(straight, "key"))
            << "relaunch before position " << cut;
        removeTree(dir);
    }
    removeTree(straightDir);
}

}  // namespace
}  // namespace quorvel::test
