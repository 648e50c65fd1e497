// Where the programs of the tree (the replay host, the backend emulator, the small host program
// and, in the tree that builds them, a fuzz target) make their temporary folders: in the system's
// temporary folder, the first of TMPDIR, TMP, TEMP and TEMPDIR that is set. One that names no
// folder (a missing path, an empty text, a file) or a folder where none can be made (/proc, where
// not even root makes one) ends the program at once with one line naming the variable and what it
// names, status 1, never an abort; one that names a folder gets the program's folders, and nothing
// is left there at its end.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgramRun.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

struct Program {
    const char* name;  // as it names itself on its error lines
    std::vector<std::string> args;
    const char* whose;        // who makes the folders, as the error line says it
    bool servesUntilStopped;  // it runs until a signal stops it (the emulator)
    std::vector<std::string> environment;
};

struct Ended {
    int status = -1;
    std::string out;
    std::string err;
};

class TemporaryFolderTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-temporary"); }
    void TearDown() override { quorvel::test::removeTree(dir_.string()); }

    /// Runs `program` with `environment`; one that serves is stopped (SIGTERM) once it serves.
    Ended run(const Program& program, const std::vector<std::string>& environment) {
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";
        fs::remove(out);
        fs::remove(err);
        const pid_t pid = quorvel::test::startProgram(program.args, out.string(), err.string(),
                                                      dir_.string(), environment);
        EXPECT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!quorvel::test::programEnded(pid) && std::chrono::steady_clock::now() < deadline) {
            if (program.servesUntilStopped &&
                quorvel::test::readFile(out.string()).find("\nCA: ") != std::string::npos) {
                ::kill(pid, SIGTERM);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!quorvel::test::programEnded(pid) && std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << program.name << " neither ended nor served";
            ::kill(pid, SIGKILL);
        }
        const int status = quorvel::test::waitForProgram(pid).status;
        return {status, quorvel::test::readFile(out.string()),
                quorvel::test::readFile(err.string())};
    }

    fs::path dir_;
};

TEST_F(TemporaryFolderTest, AVariableThatNamesNoFolderIsNamedAndAFolderIsLeftEmpty) {
    const Program programs[] = {
        {"quorvel-replay",
         {QUORVEL_REPLAY_EXECUTABLE, quorvel::test::trackPath("city-phone-fixes-9h.csv"), "--to",
          "0:30:00", "--out", "out"},
         "the replay",
         false,
         {}},
        {"quorvel-backend-emulator",
         {QUORVEL_BACKEND_EMULATOR_EXECUTABLE},
         "the emulator",
         true,
         {}},
        // Its calls go to a proxy on a closed loopback port: they fail at once, on this machine.
        {"quorvel-demo",
         {QUORVEL_DEMO_EXECUTABLE},
         "the demo",
         false,
         {"http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
          "all_proxy=http://127.0.0.1:9"}},
#ifdef QUORVEL_FUZZ_GEOFENCES_EXECUTABLE
        // One input, an empty one: the target runs it once and ends.
        {"fuzz_geofences",
         {QUORVEL_FUZZ_GEOFENCES_EXECUTABLE, (dir_ / "fuzz-input").string()},
         "the fuzz target",
         false,
         {}},
#endif
    };
    std::ofstream(dir_ / "fuzz-input").flush();
    const fs::path missing = dir_ / "no-such-folder";
    const fs::path file = dir_ / "a-file";
    std::ofstream(file) << "not a folder";
    const fs::path folder = dir_ / "tmp";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string variable;  // the variable the error line names; none: the program runs
        std::string names;     // what it names
        std::string why;
        std::string wanted = "a folder that exists";  // what to name instead
    };
    const Case cases[] = {
        {"TMPDIR names no folder",
         {"TMPDIR=" + missing.string()},
         "TMPDIR",
         missing.string(),
         "No such file or directory"},
        {"TMPDIR is empty", {"TMPDIR="}, "TMPDIR", "", "No such file or directory"},
        {"TMPDIR names a file",
         {"TMPDIR=" + file.string()},
         "TMPDIR",
         file.string(),
         "not a folder"},
        {"TMPDIR unset, TMP names a file",
         {"TMPDIR", "TMP=" + file.string()},
         "TMP",
         file.string(),
         "not a folder"},
        {"TMPDIR names a folder where none can be made",
         {"TMPDIR=/proc"},
         "TMPDIR",
         "/proc",
         "no folder can be made there: No such file or directory",
         "a folder where one can be made"},
        {"TMPDIR names a folder", {"TMPDIR=" + folder.string()}, "", "", ""},
    };
    for (const Program& program : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program.name) + ", " + c.name);
            fs::remove_all(folder);
            fs::create_directories(folder);
            fs::remove_all(dir_ / "out");
            std::vector<std::string> environment = program.environment;
            environment.insert(environment.end(), c.environment.begin(), c.environment.end());
            const Ended ended = run(program, environment);
            // Nothing is left where the program made its folders.
            EXPECT_TRUE(fs::is_empty(folder));
            if (c.variable.empty()) {
                EXPECT_EQ(ended.status, 0) << ended.err;
                if (program.servesUntilStopped) {
                    EXPECT_NE(ended.out.find("\nCA: " + folder.string() + "/"), std::string::npos)
                        << ended.out;
                }
                continue;
            }
            EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
            EXPECT_EQ(ended.err, std::string(program.name) + ": " + c.variable + " names \"" +
                                     c.names + "\", where " + program.whose +
                                     " makes its temporary folders: " + c.why + " (name " +
                                     c.wanted + ", or unset " + c.variable + ")\n");
            EXPECT_EQ(ended.out, "") << "nothing started";
            EXPECT_FALSE(fs::exists(dir_ / "out"));
        }
    }
}

}  // namespace
