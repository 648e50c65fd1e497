// Runs the backend emulator until interrupted.
//
//   quorvel-backend-emulator [--port N] [--mobile-key KEY]... [--client ID:SECRET]...
//                            [--token-lifetime SECONDS] [--dump FILE]
//
// Prints the base URL and the path of the CA file that clients must trust, one per line; on
// SIGINT or SIGTERM writes what it received to FILE (when given) and stops.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "backend-emulator/BackendEmulator.h"

using quorvel::emulator::BackendEmulator;

namespace {
int usage() {
    std::cerr << "usage: quorvel-backend-emulator [--port N] [--mobile-key KEY]... "
                 "[--client ID:SECRET]... [--token-lifetime SECONDS] [--dump FILE]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    BackendEmulator emulator;
    int port = 0;
    std::string dumpPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        std::string value = argv[++i];
        try {
            if (arg == "--port") {
                port = std::stoi(value);
            } else if (arg == "--mobile-key") {
                emulator.addMobileKey(value);
            } else if (arg == "--client") {
                auto colon = value.find(':');
                if (colon == std::string::npos) {
                    return usage();
                }
                emulator.addClient(value.substr(0, colon), value.substr(colon + 1));
            } else if (arg == "--token-lifetime") {
                emulator.setTokenLifetime(std::stoll(value));
            } else if (arg == "--dump") {
                dumpPath = value;
            } else {
                return usage();
            }
        } catch (const std::exception&) {
            return usage();
        }
    }

    // Wait for the stop signals synchronously; block them before any server thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    if (!emulator.start(port, &error)) {
        std::cerr << "quorvel-backend-emulator: " << error << "\n";
        return 1;
    }
    std::cout << "URL: " << emulator.baseUrl() << "\n"
              << "CA: " << emulator.caFile() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    if (!dumpPath.empty() && !emulator.writeDump(dumpPath)) {
        std::cerr << "quorvel-backend-emulator: cannot write " << dumpPath << "\n";
    }
    emulator.stop();
    return 0;
}
