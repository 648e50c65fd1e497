/*
 * Makes random version-4 UUIDs from one 64-bit Mersenne Twister kept behind a mutex. The engine is
 * made on first use, either from the seed given to seedUuidGenerator or, without one, from two
 * std::random_device draws. A full platform reset drops the engine, so the next UUID draws a fresh
 * OS seed unless a seed is given again.
 */
#include "platform/runtime/Uuid.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {
struct UuidState {
    std::mutex mutex;
    std::optional<std::mt19937_64> engine;
};
UuidState& uuidState() {
    static UuidState* s = [] {
        auto* made = new UuidState;
        atPlatformReset(PlatformService::Uuid, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->engine.reset();
            }
        });
        return made;
    }();
    return *s;
}
}  // namespace

void seedUuidGenerator(unsigned long long seed) {
    auto& s = uuidState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.engine.emplace(seed);
}

std::string newUuidString() {
    auto& s = uuidState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.engine) {
        std::random_device rd;
        s.engine.emplace((static_cast<unsigned long long>(rd()) << 32) ^ rd());
    }
    unsigned char b[16];
    // Two 64-bit draws fill the 16 bytes, each written low byte first.
    for (int i = 0; i < 16; i += 8) {
        auto v = (*s.engine)();
        for (int j = 0; j < 8; ++j) {
            b[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace quorvel::platform
