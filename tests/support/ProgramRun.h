#pragma once
// Runs a program of this build (the replay host) as a child process, for the tests and benchmarks
// that drive it from outside.
#include <sys/resource.h>

#include <string>
#include <vector>

namespace quorvel::test {

struct ProgramRun {
    /// The exit status, or 128 + the signal that ended it.
    int status = -1;
    /// The resources the child and the processes it waited for used.
    rusage usage{};
    /// The CPU time (user and system, seconds) of the processes the child waited for, apart from
    /// its own (the replay host's launches); -1 when it could not be read.
    double childrenCpuSeconds = -1;
};

/// Runs `args` (the program's path first) with its standard output and error written to the
/// files `out` and `err` ("" for /dev/null), in the folder `directory` ("" for this one), with
/// this process's environment and the variables `environment` ("NAME=value") set over it.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out = "",
                      const std::string& err = "", const std::string& directory = "",
                      const std::vector<std::string>& environment = {});

}  // namespace quorvel::test
