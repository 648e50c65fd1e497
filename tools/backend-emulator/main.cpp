// Runs the backend emulator, with the backend's whole contract, until interrupted.
//
//   quorvel-backend-emulator [--port N] [--mobile-key KEY]... [--client ID:SECRET]...
//                            [--client-app KEY:APP_ID:BUNDLE_ID]... [--group ID:NAME]...
//                            [--crash-app-id ID] [--token-lifetime SECONDS] [--dump FILE]
//                            [--state-dump FILE]
//   quorvel-backend-emulator --help
//
// Prints the base URL and the path of the CA file that clients must trust, one per line; on
// SIGINT, SIGTERM, SIGHUP or SIGQUIT writes the requests it received to the --dump FILE and what
// the backend holds (devices, positions, crash reports, forwarded positions...) to the
// --state-dump FILE, removes its keys and stops.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "platform/runtime/Utf8.h"

using quorvel::emulator::BackendContract;
using quorvel::emulator::BackendEmulator;

namespace {
const char* const kUsage =
    "usage: quorvel-backend-emulator [--port N] [--mobile-key KEY]... [--client ID:SECRET]... "
    "[--client-app KEY:APP_ID:BUNDLE_ID]... [--group ID:NAME]... [--crash-app-id ID] "
    "[--token-lifetime SECONDS] [--dump FILE] [--state-dump FILE]";

// The lifetimes --token-lifetime takes: a token that is valid at all, and at most a century.
constexpr long long kLongestTokenLifetime = 100LL * 365 * 24 * 3600;

/// A bad command line: one line naming the argument, status 2.
int refuse(const std::string& why) {
    std::cerr << "quorvel-backend-emulator: " << quorvel::platform::shownText(why)
              << " (see quorvel-backend-emulator --help)\n";
    return 2;
}

int help() {
    std::cout
        << kUsage << "\n\n"
        << R"(Serves the backend's contract (token endpoint, operations and public APIs, crash service,
host endpoint) over HTTPS on 127.0.0.1, with a certificate authority of its own. It prints
"URL: <its base URL>" and "CA: <the PEM file of its authority>", one per line; a host trusts
that file through SSL_CERT_FILE. It serves until SIGINT or SIGTERM (Ctrl-C), or a SIGHUP (its
terminal closed) or SIGQUIT, then writes the files asked for, removes its keys and stops; a file
it cannot write then ends it with exit status 1. A host enrols only with a mobile key given with
--client-app. Its keys go to a folder of its own in the system's temporary folder (TMPDIR).

  --port N              listen on port N, from 0 to 65535 (default 0: a free port); a port
                        another program listens on is refused (exit status 1)
  --client-app KEY:APP_ID:BUNDLE_ID
                        the client application of mobile key KEY (a host's QVMobileKey): its
                        identifier APP_ID and the bundle identifier BUNDLE_ID the host's
                        CFBundleIdentifier must match; the token endpoint accepts KEY
  --mobile-key KEY      a mobile key the token endpoint accepts without a client application
                        (a device with only this key gets tokens but never enrols)
  --client ID:SECRET    client credentials the token endpoint accepts, as those of a device
                        enrolled earlier
  --group ID:NAME       a project group the public API's group lookup finds
  --crash-app-id ID     the crash service accepts reports only for application ID (default:
                        any)
  --token-lifetime SECONDS
                        the lifetime ("expires_in") of the tokens it issues, from 1 to
                        3153600000 (default 3600)
  --dump FILE           at the stop, writes every request received to FILE (JSON); a FILE
                        that cannot be written is refused at the start
  --state-dump FILE     at the stop, writes what the backend holds to FILE (JSON): client
                        applications, devices with their positions, crash reports, forwarded
                        positions; a FILE that cannot be written is refused at the start
  --help                prints this text

Every option but --port, --crash-app-id, --token-lifetime, --dump and --state-dump may be given
more than once. Example, for the example host (examples/host):
  quorvel-backend-emulator --client-app example-host-key:example-host-app:com.example.host
)";
    return 0;
}

/// `value` cut at its first `parts - 1` colons; nothing when it has fewer or a part is empty.
std::vector<std::string> splitColons(const std::string& value, std::size_t parts) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < parts) {
        auto colon = value.find(':', start);
        if (colon == std::string::npos) {
            return {};
        }
        out.push_back(value.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(value.substr(start));
    for (const auto& part : out) {
        if (part.empty()) {
            return {};
        }
    }
    return out;
}

/// `text` as a whole number from `lowest` to `highest`, or nothing.
std::optional<long long> wholeNumber(const std::string& text, long long lowest, long long highest) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return std::nullopt;
        }
    }
    const long long number = std::stoll(text);
    if (number < lowest || number > highest) {
        return std::nullopt;
    }
    return number;
}

/// Why the file `path` cannot be written ("" when it can): it is opened for writing as the stop
/// will open it, without changing it, and removed again when this made it.
std::string whyNotWritable(const std::string& path) {
    // Without O_NONBLOCK a named pipe would hold the start until something reads it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    if (made) {
        ::unlink(path.c_str());
    }
    return "";
}

/// Writes a dump at the stop: whether it was written, with a line naming the file otherwise.
bool written(const std::string& path, const std::function<bool(const std::string&)>& write) {
    if (path.empty()) {
        return true;
    }
    errno = 0;
    if (write(path)) {
        return true;
    }
    const int why = errno;
    std::cerr << "quorvel-backend-emulator: cannot write " << quorvel::platform::shownText(path)
              << (why != 0 ? std::string(": ") + std::strerror(why) : std::string()) << "\n";
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    BackendEmulator emulator;
    BackendContract backend(emulator);
    int port = 0;
    std::string dumpPath;
    std::string stateDumpPath;
    // The options of one value: a second one is refused rather than taken over the first.
    static const std::set<std::string> kOnce = {"--port", "--crash-app-id", "--token-lifetime",
                                                "--dump", "--state-dump"};
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            return help();
        }
        static const char* const kOptions[] = {"--port",           "--mobile-key", "--client",
                                               "--client-app",     "--group",      "--crash-app-id",
                                               "--token-lifetime", "--dump",       "--state-dump"};
        if (std::find(std::begin(kOptions), std::end(kOptions), arg) == std::end(kOptions)) {
            return refuse("unknown option " + arg);
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            return refuse(arg + " needs a value");
        }
        if (kOnce.count(arg) != 0 && !given.insert(arg).second) {
            return refuse(arg + " given twice");
        }
        std::string value = argv[++i];
        auto badValue = [&](const std::string& expected) {
            return refuse(arg + ": expected " + expected + ", not \"" + value + "\"");
        };
        if (arg == "--port") {
            auto number = wholeNumber(value, 0, 65535);
            if (!number) {
                return badValue("a port number from 0 to 65535 (0: a free port)");
            }
            port = static_cast<int>(*number);
        } else if (arg == "--mobile-key") {
            emulator.addMobileKey(value);
        } else if (arg == "--client") {
            auto parts = splitColons(value, 2);
            if (parts.empty()) {
                return badValue("ID:SECRET, neither empty");
            }
            emulator.addClient(parts[0], parts[1]);
        } else if (arg == "--client-app") {
            auto parts = splitColons(value, 3);
            if (parts.empty()) {
                return badValue("KEY:APP_ID:BUNDLE_ID, none of them empty");
            }
            backend.addClientApp(parts[0], parts[1], parts[2]);
        } else if (arg == "--group") {
            auto parts = splitColons(value, 2);
            if (parts.empty()) {
                return badValue("ID:NAME, neither empty");
            }
            backend.addGroup({{"id", parts[0]},
                              {"name", parts[1]},
                              {"description", ""},
                              {"createdAt", "2026-01-01T00:00:00Z"},
                              {"labels", nlohmann::json::array()}});
        } else if (arg == "--crash-app-id") {
            backend.setCrashAppId(value);
        } else if (arg == "--token-lifetime") {
            auto seconds = wholeNumber(value, 1, kLongestTokenLifetime);
            if (!seconds) {
                return badValue("a whole number of seconds from 1 to " +
                                std::to_string(kLongestTokenLifetime));
            }
            emulator.setTokenLifetime(*seconds);
        } else {
            // A dump that could not be written at the stop would lose the whole session.
            const std::string why = whyNotWritable(value);
            if (!why.empty()) {
                return refuse(arg + ": \"" + value + "\" cannot be written: " + why);
            }
            (arg == "--dump" ? dumpPath : stateDumpPath) = value;
        }
    }

    // Wait for the stop signals synchronously; block them before any server thread starts. A
    // closed terminal (SIGHUP) and SIGQUIT stop it as Ctrl-C does: the dumps are written and the
    // keys removed.
    sigset_t signals;
    sigemptyset(&signals);
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&signals, stop);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    if (!emulator.start(port, &error)) {
        std::cerr << "quorvel-backend-emulator: " << quorvel::platform::shownText(error) << "\n";
        return 1;
    }
    std::cout << "URL: " << emulator.baseUrl() << "\n"
              << "CA: " << emulator.caFile() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    const bool requests =
        written(dumpPath, [&](const std::string& path) { return emulator.writeDump(path); });
    const bool state =
        written(stateDumpPath, [&](const std::string& path) { return backend.writeDump(path); });
    emulator.stop();
    return requests && state ? 0 : 1;
}
