/*
 * Runs a program as a child process and collects how it ended. startProgram forks, points the
 * child's output and error at files, changes its folder and environment, and execs. waitForProgram
 * first waits without reaping, so the child's /proc status can still be read for its children's
 * CPU time. It then reaps the child with wait4 for the exit status and resource use. programEnded
 * looks for an exit without reaping, so waitForProgram can follow it.
 */
#include "support/ProgramRun.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

namespace {

// The user and system time of the waited-for children of `pid` (the 16th and 17th fields of its
// status file, in clock ticks); -1 when the file does not read.
double childrenCpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may contain spaces, so fields are split only after
    // the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) {
        values.push_back(field);
    }
    // After the name: state (field 3) ... cutime (16), cstime (17).
    if (values.size() < 15) {
        // Field 3 is index 0, so cutime and cstime, fields 16 and 17, are indices 13 and 14.
        return -1;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(values[13]) + std::stod(values[14])) / ticks;
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, const std::string& directory,
                   const std::vector<std::string>& environment) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto openOutput = [](const std::string& path) {
            return path.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        };
        int o = openOutput(out);
        int e = openOutput(err);
        // A failed setup ends the child with 120, a failed environment change with 122 and a
        // failed exec with 121, which waitForProgram reports as the status.
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
            ::_exit(120);
        }
        for (const auto& variable : environment) {
            const auto equals = variable.find('=');
            const int rc = equals == std::string::npos
                               ? ::unsetenv(variable.c_str())
                               : ::setenv(variable.substr(0, equals).c_str(),
                                          variable.c_str() + equals + 1, 1);
            if (rc != 0) {
                ::_exit(122);
            }
        }
        // execv takes non-const char pointers, so the arguments are copied into strings the child
        // may point into; args[0] must be a path, since execv does not search PATH.
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    return pid;
}

bool programEnded(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // A failed waitid, such as for a pid that is no child, counts as ended; otherwise si_pid stays
    // 0 until the child has exited.
    return rc < 0 || info.si_pid == pid;
}

ProgramRun waitForProgram(pid_t pid) {
    ProgramRun run;
    if (pid < 0) {
        return run;  // no child: the status stays -1
    }
    // Before the child is reaped, its status file still tells what its own children used.
    siginfo_t info{};
    int rc;
    do {
        // WNOWAIT leaves the child unreaped, so its /proc entry still exists when read below.
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        run.childrenCpuSeconds = childrenCpuOf(pid);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::wait4(pid, &status, 0, &run.usage);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid) {
        // Example: a child killed by signal 9 gives 137.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out,
                      const std::string& err, const std::string& directory,
                      const std::vector<std::string>& environment) {
    return waitForProgram(startProgram(args, out, err, directory, environment));
}

}  // namespace quorvel::test
