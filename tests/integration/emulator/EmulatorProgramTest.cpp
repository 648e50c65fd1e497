// The emulator's command line: --help explains every option and succeeds; a bad command line (an
// option of one value given twice, a dump file that cannot be written) is refused in one line that
// names the argument, before anything starts; a port another program listens on is refused, and
// that program keeps every connection. Whichever signal stops it, it writes its dumps and leaves
// nothing in its temporary folder; a dump it cannot write at the stop ends it with status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

/// A TCP socket of the test's own on 127.0.0.1, closed with it.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void setOption(int option) {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, option, &yes, sizeof yes);
    }
    /// Binds to 127.0.0.1:`port` (0: a free port) and listens; the port, or 0.
    int listenOn(int port = 0) {
        sockaddr_in address = loopback(port);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return 0;
        }
        return ntohs(address.sin_port);
    }
    bool connectTo(int port) {
        sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    /// A connection this listening socket accepts within `timeout`, or none.
    std::optional<Socket> accept(std::chrono::milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    explicit Socket(int fd) : fd_(fd) {}
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    int fd_;
};

/// What holds the port "{port}" stands for before the emulator starts.
enum class Port {
    Free,            // nothing: no "{port}" in the arguments
    Listened,        // a socket of the test's own listens on it
    ListenedShared,  // ... with SO_REUSEPORT set, as servers with the HTTP library's defaults do
    LeftInTimeWait,  // nothing listens; a connection a server closed first is in TIME_WAIT on it
};

/// How the emulator takes its command line.
enum class Outcome {
    Serves,     // it prints its URL and serves until stopped, then ends with status 0
    Refused,    // a bad argument: one line naming it, status 2, nothing started
    PortInUse,  // one line naming the port, status 1, nothing started
    DumpLost,   // it serves until stopped, cannot write a dump then: one line, status 1
};

/// `text` with every "{name}" replaced by its value.
std::string filledIn(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), value);
            at += value.size();
        }
    }
    return text;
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
                             "CFBundleIdentifier", "SIGINT or SIGTERM", "SIGHUP", "SIGQUIT"}) {
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
    }
}

TEST_F(EmulatorProgramTest, EveryArgumentIsCheckedAndAPortInUseIsRefused) {
    const std::string see = " (see quorvel-backend-emulator --help)\n";
    std::ofstream(dir_ / "a-file") << "not a folder";
    const std::string dumps[] = {"--dump", "{dir}/requests.json", "--state-dump",
                                 "{dir}/state.json"};
    struct Case {
        std::vector<std::string> args;  // "{dir}": a folder of the test's
        Port port;
        Outcome outcome;
        std::vector<std::string> says;         // on the error line
        int stop = SIGTERM;                    // the signal that stops it once it serves
        std::string removedWhileServing = "";  // a folder of the test's, there until it serves
    } cases[] = {
        {{"--nope", "x"}, Port::Free, Outcome::Refused, {"unknown option --nope"}},
        {{"--help-me", "please"}, Port::Free, Outcome::Refused, {"unknown option --help-me"}},
        {{"--port"}, Port::Free, Outcome::Refused, {"--port needs a value"}},
        {{"--dump", ""}, Port::Free, Outcome::Refused, {"--dump needs a value"}},
        {{"--port", "eighty"},
         Port::Free,
         Outcome::Refused,
         {"--port: expected a port number from 0 to 65535", "\"eighty\""}},
        {{"--port", "8080x"}, Port::Free, Outcome::Refused, {"--port: ", "\"8080x\""}},
        {{"--port", "-1"}, Port::Free, Outcome::Refused, {"--port: ", "\"-1\""}},
        {{"--port", "65536"}, Port::Free, Outcome::Refused, {"--port: ", "\"65536\""}},
        {{"--client-app", "key:app"},
         Port::Free,
         Outcome::Refused,
         {"--client-app: expected KEY:APP_ID:BUNDLE_ID", "\"key:app\""}},
        {{"--client-app", "key::bundle"}, Port::Free, Outcome::Refused, {"\"key::bundle\""}},
        {{"--client", "only-an-id"},
         Port::Free,
         Outcome::Refused,
         {"--client: expected ID:SECRET", "\"only-an-id\""}},
        {{"--group", "g-1"},
         Port::Free,
         Outcome::Refused,
         {"--group: expected ID:NAME", "\"g-1\""}},
        {{"--token-lifetime", "long"},
         Port::Free,
         Outcome::Refused,
         {"--token-lifetime: expected a whole number of seconds from 1 to 3153600000", "\"long\""}},
        {{"--token-lifetime", "-5"},
         Port::Free,
         Outcome::Refused,
         {"--token-lifetime: ", "\"-5\""}},
        {{"--token-lifetime", "0"}, Port::Free, Outcome::Refused, {"--token-lifetime: ", "\"0\""}},
        {{"--token-lifetime", "60s"},
         Port::Free,
         Outcome::Refused,
         {"--token-lifetime: ", "\"60s\""}},
        {{"--token-lifetime", "3153600001"},
         Port::Free,
         Outcome::Refused,
         {"--token-lifetime: ", "\"3153600001\""}},
        // The ends of each range are taken.
        {{"--port", "0", "--token-lifetime", "1"}, Port::Free, Outcome::Serves, {}},
        {{"--token-lifetime", "3153600000"}, Port::Free, Outcome::Serves, {}},
        // A port another program listens on is refused, whether or not that program shares it.
        {{"--port", "{port}"}, Port::Listened, Outcome::PortInUse, {"port {port} ", "in use"}},
        {{"--port", "{port}"},
         Port::ListenedShared,
         Outcome::PortInUse,
         {"port {port} ", "in use"}},
        // Connections an earlier server closed do not hold the port.
        {{"--port", "{port}"}, Port::LeftInTimeWait, Outcome::Serves, {}},
        // An option of one value is refused a second time, whatever the values.
        {{"--port", "0", "--port", "0"}, Port::Free, Outcome::Refused, {"--port given twice"}},
        {{"--token-lifetime", "60", "--crash-app-id", "app", "--token-lifetime", "61"},
         Port::Free,
         Outcome::Refused,
         {"--token-lifetime given twice"}},
        {{"--crash-app-id", "a", "--crash-app-id", "b"},
         Port::Free,
         Outcome::Refused,
         {"--crash-app-id given twice"}},
        {{"--dump", "{dir}/one.json", "--dump", "{dir}/two.json"},
         Port::Free,
         Outcome::Refused,
         {"--dump given twice"}},
        {{"--state-dump", "{dir}/one.json", "--state-dump", "{dir}/one.json"},
         Port::Free,
         Outcome::Refused,
         {"--state-dump given twice"}},
        // The others may come more than once.
        {{"--mobile-key", "k1", "--mobile-key", "k2", "--client", "i:s", "--client", "j:t",
          "--client-app", "k:a:b", "--client-app", "l:c:d", "--group", "g:G", "--group", "h:H"},
         Port::Free,
         Outcome::Serves,
         {}},
        // A dump file that cannot be written is refused before anything starts.
        {{"--dump", "{dir}/no-such-folder/requests.json"},
         Port::Free,
         Outcome::Refused,
         {"--dump: \"{dir}/no-such-folder/requests.json\" cannot be written: No such file or "
          "directory"}},
        {{"--state-dump", "{dir}"},
         Port::Free,
         Outcome::Refused,
         {"--state-dump: \"{dir}\" cannot be written: Is a directory"}},
        {{"--dump", "{dir}/requests.json", "--state-dump", "{dir}/a-file/state.json"},
         Port::Free,
         Outcome::Refused,
         {"--state-dump: \"{dir}/a-file/state.json\" cannot be written: Not a directory"}},
        // Each signal that stops it writes the dumps and removes its temporary folder.
        {{std::begin(dumps), std::end(dumps)}, Port::Free, Outcome::Serves, {}, SIGTERM},
        {{std::begin(dumps), std::end(dumps)}, Port::Free, Outcome::Serves, {}, SIGINT},
        {{std::begin(dumps), std::end(dumps)}, Port::Free, Outcome::Serves, {}, SIGHUP},
        {{std::begin(dumps), std::end(dumps)}, Port::Free, Outcome::Serves, {}, SIGQUIT},
        // A dump that cannot be written at the stop is a failure; the other is written.
        {{"--dump", "{dir}/gone/requests.json", "--state-dump", "{dir}/state.json"},
         Port::Free,
         Outcome::DumpLost,
         {"cannot write {dir}/gone/requests.json"},
         SIGTERM,
         "gone"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) {
            shown += " " + arg;
        }
        SCOPED_TRACE(shown + " with the port " +
                     (c.port == Port::Free             ? "free"
                      : c.port == Port::Listened       ? "listened on"
                      : c.port == Port::ListenedShared ? "listened on and shared"
                                                       : "left in TIME_WAIT") +
                     ", stopped by " + ::sigabbrev_np(c.stop));
        for (const char* name : {"requests.json", "state.json"}) {
            std::filesystem::remove(dir_ / name);
        }
        // A temporary folder of its own, to see what it leaves there.
        const auto temporary = dir_ / "tmp";
        std::filesystem::remove_all(temporary);
        std::filesystem::create_directories(temporary);
        if (!c.removedWhileServing.empty()) {
            std::filesystem::create_directories(dir_ / c.removedWhileServing);
        }
        Socket holder;
        int port = 0;
        if (c.port == Port::ListenedShared) {
            holder.setOption(SO_REUSEADDR);
            holder.setOption(SO_REUSEPORT);
        }
        if (c.port == Port::LeftInTimeWait) {
            holder.setOption(SO_REUSEADDR);  // as the emulator's own sockets have it
        }
        if (c.port != Port::Free) {
            port = holder.listenOn();
            ASSERT_NE(port, 0);
        }
        if (c.port == Port::LeftInTimeWait) {
            Socket client;
            ASSERT_TRUE(client.connectTo(port));
            auto served = holder.accept(std::chrono::seconds(30));
            ASSERT_TRUE(served);
            served->close();  // the server closes first: its end waits in TIME_WAIT
            char byte = 0;
            ASSERT_EQ(::read(client.fd(), &byte, 1), 0);
            client.close();
            holder.close();
            Socket plain;  // without SO_REUSEADDR the port is still taken
            ASSERT_EQ(plain.listenOn(port), 0);
        }
        auto withPort = [&](const std::string& text) {
            return filledIn(text, {{"{port}", std::to_string(port)}, {"{dir}", dir_.string()}});
        };

        std::vector<std::string> args = {QUORVEL_BACKEND_EMULATOR_EXECUTABLE};
        for (const auto& arg : c.args) {
            args.push_back(withPort(arg));
        }
        const auto outPath = dir_ / "stdout";
        const auto errPath = dir_ / "stderr";
        // The child makes them anew: nothing of an earlier case may be read as its output.
        std::filesystem::remove(outPath);
        std::filesystem::remove(errPath);
        const pid_t pid = quorvel::test::startProgram(args, outPath.string(), errPath.string(), "",
                                                      {"TMPDIR=" + temporary.string()});
        ASSERT_GT(pid, 0);
        // It either ends or prints its URL and authority and serves.
        bool serving = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!quorvel::test::programEnded(pid) && std::chrono::steady_clock::now() < deadline) {
            if (contentOf(outPath).find("\nCA: ") != std::string::npos) {
                serving = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A program that holds the port gets every connection made to it.
        if (c.port == Port::Listened || c.port == Port::ListenedShared) {
            constexpr int kConnections = 16;
            std::vector<Socket> clients(kConnections);
            for (auto& client : clients) {
                ASSERT_TRUE(client.connectTo(port));
            }
            int accepted = 0;
            while (accepted < kConnections && holder.accept(std::chrono::seconds(10))) {
                ++accepted;
            }
            EXPECT_EQ(accepted, kConnections);
        }
        if (!c.removedWhileServing.empty()) {
            std::filesystem::remove_all(dir_ / c.removedWhileServing);
        }
        if (!quorvel::test::programEnded(pid)) {
            ::kill(pid, c.stop);
        }
        const int status = quorvel::test::waitForProgram(pid).status;
        const std::string out = contentOf(outPath);
        const std::string err = contentOf(errPath);
        // Its key folder is gone, however it ended.
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        // The dumps asked for that could be written are, in JSON.
        for (const char* name : {"requests.json", "state.json"}) {
            const bool asked = std::find(c.args.begin(), c.args.end(),
                                         std::string("{dir}/") + name) != c.args.end();
            const bool written = serving && asked;
            EXPECT_EQ(std::filesystem::exists(dir_ / name), written) << name;
            if (written) {
                EXPECT_FALSE(
                    nlohmann::json::parse(contentOf(dir_ / name), nullptr, false).is_discarded())
                    << name;
            }
        }

        if (c.outcome == Outcome::Serves) {
            EXPECT_TRUE(serving) << err;
            EXPECT_EQ(status, 0) << err;
            const std::string url =
                "URL: https://127.0.0.1:" + (port != 0 ? withPort("{port}\n") : "");
            EXPECT_EQ(out.rfind(url, 0), 0u) << out;
            EXPECT_EQ(err, "");
            continue;
        }
        if (c.outcome == Outcome::DumpLost) {
            EXPECT_TRUE(serving) << err;
            EXPECT_EQ(status, 1) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.rfind("quorvel-backend-emulator: ", 0), 0u) << err;
            for (const auto& says : c.says) {
                EXPECT_NE(err.find(withPort(says)), std::string::npos) << says << " in " << err;
            }
            continue;
        }
        EXPECT_FALSE(serving) << "it started: " << out;
        EXPECT_EQ(status, c.outcome == Outcome::Refused ? 2 : 1) << err;
        EXPECT_EQ(out, "") << "nothing started";
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("quorvel-backend-emulator: ", 0), 0u) << err;
        for (const auto& says : c.says) {
            EXPECT_NE(err.find(withPort(says)), std::string::npos) << says << " in " << err;
        }
        if (c.outcome == Outcome::Refused) {
            EXPECT_TRUE(err.size() > see.size() && err.substr(err.size() - see.size()) == see)
                << err;
        }
    }
}

}  // namespace
