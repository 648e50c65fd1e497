#pragma once
// A fresh platform with a host application whose Info.plist switches the development logs on (so
// every channel prints to the captured console) and carries a mobile key, plus look-ups of the
// captured console lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/ConsoleLines.h"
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
