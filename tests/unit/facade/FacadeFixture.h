#pragma once
// A fresh platform with a host application whose Info.plist switches the development logs on (so
// every channel prints to the captured console) and carries a mobile key, a fake backend that
// records the framework's own requests, plus look-ups of the captured console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "support/BackendFixture.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"

namespace quorvel::test {

class FacadeTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        writeHostInfo(hostInfo());
    }

    /// The host's Info.plist; a test may change it before the framework first reads it.
    virtual platform::PlistValue::Dictionary hostInfo() const {
        return {
            {"CFBundleIdentifier", "com.example.host"},
            {"CFBundleExecutable", "HostApp"},
            {"QVDebugLogDevelopment", true},
            {"QVMobileKey", "mobile-key-under-test"},
            {"NSLocationAlwaysUsageDescription", "always"},
            {"NSLocationWhenInUseUsageDescription", "in use"},
        };
    }

    void writeHostInfo(const platform::PlistValue::Dictionary& info) {
        const std::string folder = documents() + "/HostApp.app";
        platform::Files::createDirectories(folder);
        platform::Files::writeWhole(folder + "/Info.plist",
                                    platform::writePropertyListXml(platform::PlistValue(info)));
        platform::Bundle::main().setPath(folder);
    }

    /// Sends the framework's requests to the fake backend: the token endpoint answers with a token
    /// that lasts 100 days (so that no later call of a test waits for a token fetch); the module
    /// resource answers each PATCH, and the crash service each upload, with 500 (a failed
    /// sync stores no server copy and a failed upload keeps its crash, so every later run sends
    /// them again).
    void useFakeBackend() {
        setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
        fake = std::make_shared<platform::FakeHttpTransport>();
        platform::HttpSession::shared().setTransport(fake);
        platform::Reachability::setOverride(true);
        fake->on(platform::HttpMethod::Post, kAuthServer + "/oauth2/token",
                 platform::FakeReply::json(200, tokenReply(100 * 24 * 3600)));
        fake->on(platform::HttpMethod::Patch, kModules + "/" + kDeviceId,
                 platform::FakeReply::empty(500));
        fake->on(platform::HttpMethod::Post, "*/crashes/upload", platform::FakeReply::empty(500));
    }

    /// Stores the enrolment of the device `kDeviceId`.
    static void enrol() { storeRegistration(kClientId, kClientSecret, kDeviceId); }

    /// The fake backend's requests so far, token fetches left out: "module sync" for a PATCH of
    /// the module, "crash upload", else the method and URL.
    std::vector<std::string> backendCalls() const {
        std::vector<std::string> calls;
        for (const auto& r : fake->requests()) {
            if (r.url == kAuthServer + "/oauth2/token") {
                continue;
            }
            if (r.method == platform::HttpMethod::Patch && r.url == kModules + "/" + kDeviceId) {
                calls.emplace_back("module sync");
            } else if (platform::FakeHttpTransport::matches("*/crashes/upload", r.url)) {
                calls.emplace_back("crash upload");
            } else {
                calls.push_back(std::string(platform::httpMethodName(r.method)) + " " + r.url);
            }
        }
        return calls;
    }

    /// How many of `backendCalls()` are `call`.
    std::size_t backendCalls(const std::string& call) const {
        const auto calls = backendCalls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    std::shared_ptr<platform::FakeHttpTransport> fake;

    static void runUntilIdle() { platform::MainLoop::main().runUntilIdle(); }

    static std::vector<std::string> lines() { return platform::Console::captured(); }

    /// Captured lines of the host-visible debug channel.
    static std::vector<std::string> debugLines() {
        std::vector<std::string> debug;
        for (const auto& line : lines()) {
            if (line.rfind("[Quorvel]: ", 0) == 0) {
                debug.push_back(line);
            }
        }
        return debug;
    }

    /// Captured lines that contain `text`.
    static std::size_t count(const std::string& text) { return consoleLinesContaining(text); }

    /// Index of the first captured line containing `text` at or after `from`; -1 when none.
    static long indexOf(const std::string& text, long from = 0) {
        auto all = lines();
        for (long i = from; i < static_cast<long>(all.size()); ++i) {
            if (all[i].find(text) != std::string::npos) {
                return i;
            }
        }
        return -1;
    }
};

}  // namespace quorvel::test
