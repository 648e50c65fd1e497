/*
 * Answers whether the network is reachable, either from a test override held in an atomic or by
 * reading the kernel's IPv4 and IPv6 route tables and the non-loopback interfaces that are up and
 * running. Each route line is split into whitespace-separated fields; a default route counts only
 * when its flags are up and not reject and its interface is in that set. A platform reset to
 * defaults clears the override.
 */
#include "platform/reachability/Reachability.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {

namespace {

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

// 0: ask the system, 1: available, 2: unavailable.
std::atomic<int> overrideState{0};

// A test's override is a setting: a reset to defaults asks the system again.
[[maybe_unused]] const bool overrideResetRegistered = [] {
    // Lighter reset depths keep the override; only Everything goes back to asking the system.
    atPlatformReset(PlatformService::Reachability, [](ResetDepth depth) {
        if (depth == ResetDepth::Everything) {
            overrideState.store(0);
        }
    });
    return true;
}();

std::string readFile(const char* path) {
    // A missing or unreadable file gives an empty string, which parses as no routes.
    std::ifstream in(path);
    std::ostringstream out;
    if (in) {
        out << in.rdbuf();
    }
    return out.str();
}

std::set<std::string> upInterfaces() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    // On failure the set stays empty, so no route can match an interface.
    if (::getifaddrs(&list) != 0) {
        return names;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        unsigned flags = entry->ifa_flags;
        if (entry->ifa_name != nullptr && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 &&
            (flags & IFF_LOOPBACK) == 0) {
            names.insert(entry->ifa_name);
        }
    }
    ::freeifaddrs(list);
    return names;
}

bool parseHex(const std::string& text, unsigned long* value) {
    // More than 16 hex digits would exceed 64 bits; stoul throws on overflow or non-hex text,
    // which the catch below turns into false.
    if (text.empty() || text.size() > 16) {
        return false;
    }
    try {
        std::size_t used = 0;
        *value = std::stoul(text, &used, 16);
        // Rejects trailing characters: for "1G" stoul stops after one character, so used is 1 and
        // the parse fails.
        return used == text.size();
    } catch (...) {
        return false;
    }
}

bool usable(unsigned long flags, const std::string& interface,
            const std::set<std::string>& interfaces) {
    return (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0 &&
           interfaces.count(interface) != 0;
}

}  // namespace

bool Reachability::hasUsableDefaultRoute(const std::string& ipv4Routes,
                                         const std::string& ipv6Routes,
                                         const std::set<std::string>& interfaces) {
    // IPv4: "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", a header line first.
    std::istringstream v4(ipv4Routes);
    std::string line;
    bool header = true;
    while (std::getline(v4, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (fields >> field) {
            f.push_back(field);
        }
        unsigned long destination = 0, flags = 0, mask = 0;
        // A default route has destination 0 and mask 0 (fields 1 and 7); e.g. "eth0 00000000
        // <gateway> 0003 0 0 100 00000000" passes when eth0 is in the set, flags 0003 holding the
        // up bit.
        if (f.size() >= 8 && parseHex(f[1], &destination) && parseHex(f[3], &flags) &&
            parseHex(f[7], &mask) && destination == 0 && mask == 0 &&
            usable(flags, f[0], interfaces)) {
            return true;
        }
    }
    // IPv6: "dest prefixlen src srcprefixlen gateway metric refcnt use flags iface", no header.
    std::istringstream v6(ipv6Routes);
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (fields >> field) {
            f.push_back(field);
        }
        unsigned long prefix = 0, flags = 0;
        // The IPv6 default route has a destination of 32 zero hex digits and prefix length 0;
        // flags are field 8 and the interface field 9.
        if (f.size() >= 10 && f[0] == std::string(32, '0') && parseHex(f[1], &prefix) &&
            prefix == 0 && parseHex(f[8], &flags) && usable(flags, f[9], interfaces)) {
            return true;
        }
    }
    return false;
}

bool Reachability::isNetworkAvailable() {
    int state = overrideState.load();
    if (state != 0) {
        return state == 1;
    }
    return hasUsableDefaultRoute(readFile("/proc/net/route"), readFile("/proc/net/ipv6_route"),
                                 upInterfaces());
}

void Reachability::setOverride(std::optional<bool> available) {
    overrideState.store(!available ? 0 : (*available ? 1 : 2));
}

std::optional<bool> Reachability::override() {
    int state = overrideState.load();
    if (state == 0) {
        return std::nullopt;
    }
    return state == 1;
}

}  // namespace quorvel::platform
