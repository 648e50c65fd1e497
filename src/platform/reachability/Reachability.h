#pragma once
// Whether the device can reach the network right now. On Linux: a default route (IPv4 or IPv6)
// that is up, not a reject route, and goes over an interface other than loopback that is up and
// running. Tests and the simulator set a fixed answer instead.
#include <optional>
#include <set>
#include <string>

namespace quorvel::platform {

class Reachability {
public:
    /// True when a route to the internet is up now. Synchronous, never fails (a table that cannot
    /// be read counts as no route), logs nothing, may be asked from any thread.
    static bool isNetworkAvailable();

    /// A fixed answer for tests and the simulator; nothing asks the system again.
    static void setOverride(std::optional<bool> available);
    static std::optional<bool> override();

    /// The Linux test over the kernel's route tables (the text of /proc/net/route and of
    /// /proc/net/ipv6_route) and the names of the non-loopback interfaces that are up and running.
    static bool hasUsableDefaultRoute(const std::string& ipv4Routes, const std::string& ipv6Routes,
                                      const std::set<std::string>& upInterfaces);
};

}  // namespace quorvel::platform
