// Every replay example of the README and of docs/formats.md runs as written: each command line
// that starts with "build/quorvel-replay" (in an indented or fenced block) runs in a copy of the
// repository's top folder, beside the files the document's fenced "json NAME" blocks define, and
// must end with status 0.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ProgramRun.h"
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

class DocsExamplesTest : public ::testing::TestWithParam<Example> {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-docs"); }
    void TearDown() override { quorvel::test::removeTree(dir_); }
    fs::path dir_;
};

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
    // The top folder as the document's reader has it: the tracks, the built program, and the
    // files the document defines.
    fs::create_directory_symlink(docs::topFolder() / "data", dir_ / "data");
    fs::create_directories(dir_ / "build");
    fs::create_symlink(QUORVEL_REPLAY_EXECUTABLE, dir_ / "build" / "quorvel-replay");
    for (const auto& [name, content] : docs::examplesOf(example.document).files) {
        std::ofstream(dir_ / name) << content;
    }
    std::vector<std::string> args;
    std::istringstream words(example.command);
    for (std::string word; words >> word;) {
        ASSERT_EQ(word.find_first_of("'\"\\$"), std::string::npos)
            << "the test runs commands without quotes: " << example.command;
        args.push_back(word);
    }
    args[0] = (dir_ / args[0]).string();
    const auto run = quorvel::test::runProgram(args, (dir_ / "stdout").string(),
                                               (dir_ / "stderr").string(), dir_.string());
    const std::string out = docs::readText(dir_ / "stdout");
    EXPECT_EQ(run.status, 0) << example.command << "\n" << out << docs::readText(dir_ / "stderr");
    if (example.command.find("--help") == std::string::npos) {
        EXPECT_NE(out.find("Result: the framework enrolled, tracked and delivered"),
                  std::string::npos)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsExamplesTest, ::testing::ValuesIn(docs::allExamples()),
                         [](const ::testing::TestParamInfo<docs::Example>& info) {
                             std::string name =
                                 info.param.document == "README.md" ? "readme" : "formats";
                             return name + std::to_string(info.index);
                         });
