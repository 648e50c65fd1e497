#pragma once
// Runs a program of this build (the replay host, the backend emulator) as a child process, for the
// tests and benchmarks that drive it from outside.
#include <sys/resource.h>
#include <sys/types.h>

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
/// this process's environment and the variables `environment` set over it ("NAME=value"; a name
/// alone, "NAME", removes that variable).
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out = "",
                      const std::string& err = "", const std::string& directory = "",
                      const std::vector<std::string>& environment = {});

/// Starts `args` as runProgram does, without waiting for it: the child's process id, or -1.
pid_t startProgram(const std::vector<std::string>& args, const std::string& out = "",
                   const std::string& err = "", const std::string& directory = "",
                   const std::vector<std::string>& environment = {});
/// Whether the program `pid` (of startProgram) has ended; it stays to be waited for.
bool programEnded(pid_t pid);
/// Waits until the program `pid` (of startProgram) ends, and reaps it.
ProgramRun waitForProgram(pid_t pid);

}  // namespace quorvel::test
