// The emulator's command line: --help explains every option and succeeds; a bad command line is
// refused in one line, before anything starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProgramRun.h"
#include "support/TestSupport.h"

namespace {

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class EmulatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-emulator"); }
    void TearDown() override { quorvel::test::removeTree(dir_); }

    Output run(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVEL_BACKEND_EMULATOR_EXECUTABLE);
        const auto outPath = dir_ / "stdout";
        const auto errPath = dir_ / "stderr";
        const auto done = quorvel::test::runProgram(args, outPath.string(), errPath.string());
        return {done.status, contentOf(outPath), contentOf(errPath)};
    }

    std::filesystem::path dir_;
};

TEST_F(EmulatorProgramTest, HelpExplainsEveryOption) {
    const Output help = run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    // Each option the emulator reads has a line of its own that begins with it.
    for (const char* option :
         {"--port N", "--client-app KEY:APP_ID:BUNDLE_ID", "--mobile-key KEY", "--client ID:SECRET",
          "--group ID:NAME", "--crash-app-id ID", "--token-lifetime SECONDS", "--dump FILE",
          "--state-dump FILE", "--help"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;
    }
    // What it prints when it runs, and what a host needs to enrol.
    for (const char* says : {"\"URL: ", "\"CA: ", "SSL_CERT_FILE", "QVMobileKey",
                             "CFBundleIdentifier", "SIGINT or SIGTERM"}) {
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
    }
}

TEST_F(EmulatorProgramTest, ABadCommandLineIsRefusedInOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--nope", "x"},               // an option it does not know
        {"--port"},                    // an option without its value
        {"--port", "eighty"},          // a value that is not a number
        {"--client-app", "key:app"},   // too few parts
        {"--client", "only-an-id"},    // no secret
        {"--token-lifetime", "long"},  // not a number
        {"--help-me", "please"},       // not --help
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        const Output refused = run(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "") << "nothing started";
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.err.rfind("usage: quorvel-backend-emulator ", 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find("--help"), std::string::npos) << refused.err;
    }
}

}  // namespace
