/*
 * Checks how Reachability decides whether the network is usable. hasUsableDefaultRoute reads an
 * IPv4 and an IPv6 route table given as text, together with the set of interfaces that are up. It
 * must find a default route that is up, is not a reject route, and runs over an interface in that
 * set; garbage and empty tables give false. A static override fixes isNetworkAvailable's answer
 * until it is cleared.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/reachability/Reachability.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {

class ReachabilityTest : public PlatformTest {
protected:
    // The override is shared by all tests, so it is cleared before the base tear-down.
    void TearDown() override {
        Reachability::setOverride(std::nullopt);
        PlatformTest::TearDown();
    }
};

const std::string kV4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one IPv4 row with a fixed gateway and zero counters, so each case varies only the
// interface, destination, flags and mask.
std::string v4(const std::string& iface, const std::string& dest, const std::string& flags,
               const std::string& mask) {
    return iface + "\t" + dest + "\t010200C0\t" + flags + "\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
}

std::string v6(const std::string& dest, const std::string& prefix, const std::string& flags,
               const std::string& iface) {
    // Source and next hop are written as 32 zero digits, and the other fixed fields are the same
    // in each row.
    const std::string zero(32, '0');
    return dest + " " + prefix + " " + zero + " 00 " + zero + " 00000400 00000002 00000000 " +
           flags + " " + iface + "\n";
}

TEST_F(ReachabilityTest, DefaultRouteMustBeUpNotRejectAndOverAnInterfaceThatIsUp) {
    const std::string zero(32, '0');
    struct Case {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        std::set<std::string> up;
        bool expected;
    };
    // Each case changes one thing from the first: whether the interface is up, the destination and
    // mask, the flags, or which interface carries the route. In "loopback only", lo is not in the
    // up set.
    const std::vector<Case> cases = {
        {"ipv4 default over eth0",
         kV4Header + v4("eth0", "00000000", "0003", "00000000"),
         "",
         {"eth0"},
         true},
        {"interface down", kV4Header + v4("eth0", "00000000", "0003", "00000000"), "", {}, false},
        {"only a subnet route",
         kV4Header + v4("eth0", "000200C0", "0001", "00FFFFFF"),
         "",
         {"eth0"},
         false},
        {"route not up",
         kV4Header + v4("eth0", "00000000", "0002", "00000000"),
         "",
         {"eth0"},
         false},
        {"reject route",
         kV4Header + v4("eth0", "00000000", "0201", "00000000"),
         "",
         {"eth0"},
         false},
        {"loopback only",
         kV4Header + v4("lo", "00000000", "0003", "00000000"),
         "",
         {"eth0"},
         false},
        {"ipv6 default over wlan0",
         kV4Header,
         v6(zero, "00", "00000003", "wlan0"),
         {"wlan0"},
         true},
        {"ipv6 unreachable default on lo",
         kV4Header,
         v6(zero, "00", "00200200", "lo"),
         {"eth0"},
         false},
        {"ipv6 prefix route only",
         kV4Header,
         v6("fd000000000000000000000000000000", "40", "00000001", "eth0"),
         {"eth0"},
         false},
        {"garbage", "not a table", "also\nnot", {"eth0"}, false},
        {"empty", "", "", {"eth0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reachability::hasUsableDefaultRoute(c.ipv4, c.ipv6, c.up), c.expected);
    }
}

TEST_F(ReachabilityTest, OverrideFixesTheAnswerUntilCleared) {
    // Once set, isNetworkAvailable gives the fixed answer and override() reports it.
    Reachability::setOverride(false);
    EXPECT_FALSE(Reachability::isNetworkAvailable());
    EXPECT_EQ(Reachability::override(), false);
    Reachability::setOverride(true);
    EXPECT_TRUE(Reachability::isNetworkAvailable());
    // nullopt clears the override, so the answer comes from the system again.
    Reachability::setOverride(std::nullopt);
    EXPECT_FALSE(Reachability::override().has_value());
    // The system's own answer depends on the machine; asking must simply work.
    (void)Reachability::isNetworkAvailable();
}

}  // namespace
