#include "support/ProgramRun.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out,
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
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
            ::_exit(120);
        }
        for (const auto& variable : environment) {
            const auto equals = variable.find('=');
            if (equals == std::string::npos || ::setenv(variable.substr(0, equals).c_str(),
                                                        variable.c_str() + equals + 1, 1) != 0) {
                ::_exit(122);
            }
        }
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ProgramRun run;
    if (pid < 0) {
        return run;  // no child: the status stays -1
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::wait4(pid, &status, 0, &run.usage);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
}

}  // namespace quorvel::test
