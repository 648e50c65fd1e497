// Every replay example of the README and of docs/formats.md runs as written: each command line
// that starts with "build/quorvel-replay" (in an indented or fenced block) runs in a copy of the
// repository's top folder, beside the files the document's fenced "json NAME" blocks define, and
// must end with status 0. The geofences example of docs/formats.md does what its text says.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// Named: the test files of this folder may be built as one translation unit.
namespace docs {

/// The repository's top folder (the tracks live in its data/tracks).
fs::path topFolder() {
    return fs::path(QUORVEL_TRACKS_DIR).parent_path().parent_path();
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// What a document shows: the files its "json NAME" blocks define and its replay commands.
struct Examples {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> commands;
};

Examples examplesOf(const std::string& document) {
    Examples found;
    std::istringstream in(readText(topFolder() / document));
    bool fenced = false;
    std::string file;  // the file a fenced block defines, if any
    std::string content;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!fenced) {
                std::istringstream info(line.substr(3));
                std::string language;
                info >> language >> file;
                content.clear();
            } else if (!file.empty()) {
                found.files.emplace_back(file, content);
            }
            fenced = !fenced;
            continue;
        }
        if (fenced && !file.empty()) {
            content += line + "\n";
            continue;
        }
        std::string command = line;
        if (!fenced && command.rfind("    ", 0) == 0) {
            command = command.substr(4);
        } else if (!fenced) {
            continue;
        }
        if (command.rfind("build/quorvel-replay", 0) == 0) {
            found.commands.push_back(command);
        }
    }
    return found;
}

struct Example {
    std::string document;
    std::string command;
};

std::vector<Example> allExamples() {
    std::vector<Example> all;
    for (const char* document : {"README.md", "docs/formats.md"}) {
        for (const auto& command : examplesOf(document).commands) {
            all.push_back({document, command});
        }
    }
    return all;
}

void PrintTo(const Example& example, std::ostream* out) {
    *out << example.document << ": " << example.command;
}

/// A copy of the top folder as a document's reader has it, in which its examples run.
class DocsFolder : public ::testing::Test {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-docs"); }
    void TearDown() override { quorvel::test::removeTree(dir_); }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };

    /// Runs `example`'s command in the copy: the tracks, the built program, and the files the
    /// document defines.
    Run run(const Example& example) {
        fs::create_directory_symlink(topFolder() / "data", dir_ / "data");
        fs::create_directories(dir_ / "build");
        fs::create_symlink(QUORVEL_REPLAY_EXECUTABLE, dir_ / "build" / "quorvel-replay");
        for (const auto& [name, content] : examplesOf(example.document).files) {
            std::ofstream(dir_ / name) << content;
        }
        std::vector<std::string> args;
        std::istringstream words(example.command);
        for (std::string word; words >> word;) {
            EXPECT_EQ(word.find_first_of("'\"\\$"), std::string::npos)
                << "the test runs commands without quotes: " << example.command;
            args.push_back(word);
        }
        args[0] = (dir_ / args[0]).string();
        const auto done = quorvel::test::runReplay(args, (dir_ / "stdout").string(),
                                                   (dir_ / "stderr").string(), dir_.string());
        return {done.status, readText(dir_ / "stdout"), readText(dir_ / "stderr")};
    }

    fs::path dir_;
};

class DocsExamplesTest : public DocsFolder, public ::testing::WithParamInterface<Example> {};

/// Seconds from `from` to `to`, both "yyyy-MM-ddTHH:mm:ssZ".
double secondsBetween(const std::string& from, const std::string& to) {
    auto parse = [](const std::string& text) {
        std::tm t{};
        std::istringstream in(text);
        in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%SZ");
        EXPECT_FALSE(in.fail()) << text;
        return timegm(&t);
    };
    return std::difftime(parse(to), parse(from));
}

}  // namespace docs

using docs::DocsExamplesTest;

TEST(DocsExamples, TheDocumentsHoldTheirExamples) {
    const auto readme = docs::examplesOf("README.md");
    const auto formats = docs::examplesOf("docs/formats.md");
    EXPECT_GE(readme.commands.size(), 2u);
    EXPECT_GE(formats.commands.size(), 2u);
    ASSERT_EQ(formats.files.size(), 3u);
    EXPECT_EQ(formats.files[0].first, "day.json");
    EXPECT_EQ(formats.files[1].first, "backend.json");
    EXPECT_EQ(formats.files[2].first, "geofences.json");
}

TEST_P(DocsExamplesTest, RunsAsWritten) {
    const docs::Example& example = GetParam();
    const auto run = this->run(example);
    EXPECT_EQ(run.status, 0) << example.command << "\n" << run.out << run.err;
    if (example.command.find("--help") == std::string::npos) {
        EXPECT_NE(run.out.find("Result: the framework enrolled, tracked and delivered"),
                  std::string::npos)
            << run.out;
    }
}

using DocsGeofencesExample = docs::DocsFolder;

TEST_F(DocsGeofencesExample, DoesWhatItsTextSays) {
    const auto commands = docs::examplesOf("docs/formats.md").commands;
    const auto command = std::find_if(commands.begin(), commands.end(), [](const auto& c) {
        return c.find("--scenario geofences.json") != std::string::npos;
    });
    ASSERT_NE(command, commands.end());
    const auto run = this->run({"docs/formats.md", *command});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The outputs, in the folder the summary names.
    const std::string written = "Written: ";
    const auto at = run.out.find(written);
    ASSERT_NE(at, std::string::npos) << run.out;
    const auto end = run.out.find("report.json", at);
    ASSERT_NE(end, std::string::npos) << run.out;
    const fs::path outputs = run.out.substr(at + written.size(), end - at - written.size());
    const auto report = nlohmann::json::parse(docs::readText(outputs / "report.json"));
    const auto geojson = nlohmann::json::parse(docs::readText(outputs / "positions.geojson"));

    const std::string begins = report["track"]["from"];
    const auto& circles = report["geofences"]["circles"];
    ASSERT_EQ(circles.size(), 3u);
    // Each circle's crossings: the event, and the minutes since the day began (one decimal).
    using Crossings = std::vector<std::pair<std::string, double>>;
    auto crossingsOf = [&](const nlohmann::json& circle) {
        Crossings list;
        for (const auto& c : circle["crossings"]) {
            const double minutes = docs::secondsBetween(begins, c["time"]) / 60.0;
            list.emplace_back(c["event"], std::round(minutes * 10.0) / 10.0);
        }
        return list;
    };
    const auto start = crossingsOf(circles[0]);
    const auto office = crossingsOf(circles[1]);
    const auto gone = crossingsOf(circles[2]);
    EXPECT_EQ(circles[0]["name"], "start");
    EXPECT_EQ(circles[1]["name"], "office");
    EXPECT_EQ(circles[2]["name"], "gone");

    // Outside all three at first: each first crossing, seven seconds in, is an exit.
    for (const auto& circle : circles) {
        ASSERT_FALSE(circle["crossings"].empty()) << circle.dump();
        EXPECT_EQ(circle["crossings"][0]["event"], "exit") << circle.dump();
        EXPECT_EQ(docs::secondsBetween(begins, circle["crossings"][0]["time"]), 7.0);
    }

    // "start": 523 m north of where the day begins; entered at 6.6 minutes, left at 9.4.
    nlohmann::json first;
    for (const auto& feature : geojson["features"]) {
        if (feature["properties"]["kind"] == "true track") {
            first = feature["geometry"]["coordinates"][0][0];
        }
    }
    ASSERT_TRUE(first.is_array()) << "positions.geojson has no true track";
    const quorvel::platform::Coordinate2D dayBegins{first[1].get<double>(), first[0].get<double>()};
    const quorvel::platform::Coordinate2D startCentre{circles[0]["lat"].get<double>(),
                                                      circles[0]["lng"].get<double>()};
    EXPECT_EQ(std::round(quorvel::platform::geodesicDistance(dayBegins, startCentre)), 523.0);
    EXPECT_GT(startCentre.latitude, dayBegins.latitude);
    EXPECT_NEAR(startCentre.longitude, dayBegins.longitude, 0.001) << "due north";
    EXPECT_EQ(start, (Crossings{{"exit", 0.1}, {"enter", 6.6}, {"exit", 9.4}}));

    // "office": where the day's first long stay is; first entered at 9.4 minutes, in and out
    // three times, then inside from 26 minutes to 1 h 35 min.
    const auto& stay = report["stays"]["ofTrack"][0];
    const quorvel::platform::Coordinate2D stayPlace{stay["lat"].get<double>(),
                                                    stay["lng"].get<double>()};
    const quorvel::platform::Coordinate2D officeCentre{circles[1]["lat"].get<double>(),
                                                       circles[1]["lng"].get<double>()};
    EXPECT_LT(quorvel::platform::geodesicDistance(stayPlace, officeCentre),
              circles[1]["radius"].get<double>());
    EXPECT_GE(stay["minutes"].get<double>(), 60.0);
    ASSERT_GE(office.size(), 10u);
    EXPECT_EQ(office[1], (std::pair<std::string, double>{"enter", 9.4}));
    for (std::size_t i = 2; i < 8; i += 2) {
        EXPECT_EQ(office[i].first, "exit");
        EXPECT_EQ(office[i + 1].first, "enter");
    }
    EXPECT_EQ(std::round(office[7].second), 26.0);
    EXPECT_EQ(office[8].first, "exit");
    EXPECT_EQ(std::round(office[8].second), 95.0);

    // "gone": the same circle, expiring 10 minutes in; entered 34 s before that, then no more.
    EXPECT_EQ(circles[2]["lat"], circles[1]["lat"]);
    EXPECT_EQ(circles[2]["lng"], circles[1]["lng"]);
    EXPECT_EQ(circles[2]["expiresAfterSeconds"], 600.0);
    EXPECT_EQ(gone, (Crossings{{"exit", 0.1}, {"enter", 9.4}}));
    EXPECT_EQ(docs::secondsBetween(begins, circles[2]["crossings"][1]["time"]), 600.0 - 34.0);
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsExamplesTest, ::testing::ValuesIn(docs::allExamples()),
                         [](const ::testing::TestParamInfo<docs::Example>& info) {
                             std::string name =
                                 info.param.document == "README.md" ? "readme" : "formats";
                             return name + std::to_string(info.index);
                         });
