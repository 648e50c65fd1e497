/*
 * Fixed key/value tables, one per stored kind (strings, doubles, 64-bit integers, booleans, time
 * points, JSON dictionaries, string lists, byte blobs and registered activities), are used as
 * expected contents when a store file is read back. Each accessor builds its vector once in a
 * function-local static, which C++11 initialises safely on first call, and returns a const
 * reference, so every caller shares the same data. The entries sit at the edges of each kind:
 * empty values, an empty key, limits, signed zero and non-finite numbers.
 */
#pragma once
// The values in tests/data/store-790dc76.sqlite: a store that the key-value store of commit 790dc76
// wrote (each value stored once with another value and then with this one, a key stored and
// removed, the file checkpointed), read back by the test of today's store.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "storage/PersistentManager.h"

namespace quorvel::test::fixture {

// Covers an empty value, an empty key, keys that differ only in case, multibyte UTF-8, a JSON
// document stored as plain text and a 5000-character value.
inline const std::vector<std::pair<std::string, std::string>>& strings() {
    static const std::vector<std::pair<std::string, std::string>> v = {
        {"plain", "value"},
        {"empty", ""},
        {"", "empty key"},
        {"unicode", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"Key", "upper"},
        {"key", "lower"},
        {"LastTrackedLocation",
         R"({"accuracy":12.0,"altitude":-1.0,"battery":{"charging":false,"level":80},"bearing":-1.0,)"
         R"("confirmedAt":"2026-03-02T08:10:00Z","consentsMap":{"analysis":true},"isLast":false,)"
         R"("isPassive":false,"lat":45.5,"lng":9.25,"motionActivity":"walking","provider":"network",)"
         R"("speed":{"average":1.2,"current":1.0,"future":-1.0},"timestamp":"2026-03-02T08:00:00Z",)"
         R"("verticalAccuracy":-1.0})"},
        {"long", std::string(5000, 'x')},
    };
    return v;
}

// 5e-324 is the smallest subnormal and 1.7976931348623157e308 the largest finite double. Under ==,
// -0.0 equals 0.0 and NaN equals nothing, so std::signbit and std::isnan from <cmath> are needed
// to tell these entries apart.
inline const std::vector<std::pair<std::string, double>>& doubles() {
    static const std::vector<std::pair<std::string, double>> v = {
        {"zero", 0.0},
        {"negativeZero", -0.0},
        {"pi", 3.141592653589793},
        {"smallest", 5e-324},
        {"largest", 1.7976931348623157e308},
        {"negative", -12.5},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"notANumber", std::numeric_limits<double>::quiet_NaN()},
    };
    return v;
}

// The entries sit at and one past the 32-bit limits and at the 64-bit extremes. The minimum is
// written with LL because 2147483648 does not fit in int before it is negated.
inline const std::vector<std::pair<std::string, std::int64_t>>& ints() {
    static const std::vector<std::pair<std::string, std::int64_t>> v = {
        {"zero", 0},
        {"minusOne", -1},
        {"int32Max", 2147483647},
        {"int32Min", -2147483648LL},
        {"beyond32", 2147483648LL},
        {"year2100", 4102444800LL},
        {"int64Max", std::numeric_limits<std::int64_t>::max()},
        {"int64Min", std::numeric_limits<std::int64_t>::min()},
    };
    return v;
}

inline const std::vector<std::pair<std::string, bool>>& bools() {
    static const std::vector<std::pair<std::string, bool>> v = {{"yes", true}, {"no", false}};
    return v;
}

// Covers fractional seconds down to microseconds, the default TimePoint, a time before 1970 and
// one far in the future.
inline const std::vector<std::pair<std::string, quorvel::platform::TimePoint>>& dates() {
    using quorvel::platform::Clock;
    static const std::vector<std::pair<std::string, quorvel::platform::TimePoint>> v = {
        {"micro", Clock::fromUtc(2019, 6, 20, 10, 15, 30.123456)},
        {"epoch", quorvel::platform::TimePoint{}},
        {"before1970", Clock::fromUtc(1969, 7, 20, 20, 17, 40)},
        {"y2100", Clock::fromUtc(2100, 1, 1, 0, 0, 0)},
    };
    return v;
}

// 9007199254740993 is 2^53+1, which no double holds exactly, so it stays correct only if integers
// are kept as integers. "int" 7 and "real" 7.0 differ only in kind.
inline const std::vector<std::pair<std::string, nlohmann::json>>& dictionaries() {
    static const std::vector<std::pair<std::string, nlohmann::json>> v = {
        {"nested",
         {{"access", {{"int", 7}, {"real", 7.0}, {"flag", true}, {"zero", 0}, {"negative", -3}}},
          {"list", {"a", 1, 2.5, false, nullptr, nlohmann::json::object()}},
          {"text", "caf\xc3\xa9 \xe2\x82\xac"},
          {"big", 9007199254740993ULL},
          {"negativeZero", -0.0}}},
        {"empty", nlohmann::json::object()},
        {"QVTokenClient",
         {{"access_token", "fixture-token"}, {"expires_in", 3600}, {"token_type", "Bearer"}}},
    };
    return v;
}

// Covers order with an empty element, an empty list, non-ASCII text and 200 copies of a
// 40-character string.
inline const std::vector<std::pair<std::string, std::vector<std::string>>>& lists() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
        {"order", {"b", "", "a"}},
        {"empty", {}},
        {"unicode", {"\xc3\xa9", "\xf0\x9f\x98\x80"}},
        {"many", std::vector<std::string>(200, std::string(40, 'q'))},
    };
    return v;
}

// The bytes include zero, 0xff and a lone high bit, next to an empty blob.
inline const std::vector<std::pair<std::string, quorvel::PersistentManager::Bytes>>& datas() {
    static const std::vector<std::pair<std::string, quorvel::PersistentManager::Bytes>> v = {
        {"bytes", {0, 0xff, 0x80}},
        {"empty", {}},
    };
    return v;
}

// Maps each activity name to its list of hosts; "still" has an empty list.
inline const quorvel::PersistentManager::RegisteredActivity& activities() {
    static const quorvel::PersistentManager::RegisteredActivity v = {
        {"walking", {"Host.A", "Host.B"}}, {"still", {}}};
    return v;
}

}  // namespace quorvel::test::fixture
