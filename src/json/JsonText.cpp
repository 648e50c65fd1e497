/*
 * Implements the shared JSON rules on nlohmann::json: write checks a value with isWritable before
 * dumping it in strict mode, and parse caps the nesting depth of the raw text before parsing and
 * keeps only objects and lists. The Logged variants turn either result into an optional and put
 * the reason on the error channel. wholeNumber maps integers and whole reals onto one signed
 * 64-bit range for callers that read integers, and writtenAlike compares two values kind by kind
 * as their written text would differ.
 */
#include "json/JsonText.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "diagnostics/Log.h"
#include "platform/runtime/JsonLimits.h"

namespace quorvel::json_text {

bool isWritable(const nlohmann::json& value) {
    // Walks the tree with an explicit stack rather than recursion, so deep nesting cannot exhaust
    // the call stack before the depth check stops it. Each entry carries the depth of its
    // container: the top value is depth 0, so a top-level list is level 1, kMaxDepth nested levels
    // pass and one more is refused.
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        switch (current->type()) {
            case nlohmann::json::value_t::number_float:
                // Only reals can be non-finite; signed and unsigned integers are always writable.
                if (!std::isfinite(current->get_ref<const double&>())) {
                    return false;
                }
                break;
            case nlohmann::json::value_t::object:
            case nlohmann::json::value_t::array:
                if (depth + 1 > kMaxDepth) {
                    return false;
                }
                for (const auto& element : *current) {
                    pending.emplace_back(&element, depth + 1);
                }
                break;
            // Binary and discarded values have no JSON text form, so they make the whole value
            // unwritable.
            case nlohmann::json::value_t::binary:
            case nlohmann::json::value_t::discarded:
                return false;
            default:
                break;
        }
    }
    return true;
}

bool writtenAlike(const nlohmann::json& a, const nlohmann::json& b) {
    using value_t = nlohmann::json::value_t;
    // Kinds are compared first, so 1 and 1.0 differ, and signed and unsigned integers count as
    // separate kinds here.
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
        case value_t::null:
            return true;
        case value_t::boolean:
            return a.get_ref<const bool&>() == b.get_ref<const bool&>();
        case value_t::number_integer:
            return a.get_ref<const std::int64_t&>() == b.get_ref<const std::int64_t&>();
        case value_t::number_unsigned:
            return a.get_ref<const std::uint64_t&>() == b.get_ref<const std::uint64_t&>();
        case value_t::number_float: {
            const double x = a.get_ref<const double&>();
            const double y = b.get_ref<const double&>();
            // Bitwise comparison rather than ==: 0.0 and -0.0 differ, and a NaN equals a NaN with
            // the same bits.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case value_t::object: {
            if (a.size() != b.size()) {
                return false;
            }
            // nlohmann::json objects iterate in sorted key order, so walking both objects in step
            // compares them key by key.
            auto j = b.begin();
            for (auto i = a.begin(); i != a.end(); ++i, ++j) {
                if (i.key() != j.key() || !writtenAlike(*i, *j)) {
                    return false;
                }
            }
            return true;
        }
        case value_t::array: {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t k = 0; k < a.size(); ++k) {
                if (!writtenAlike(a[k], b[k])) {
                    return false;
                }
            }
            return true;
        }
        default:
            return false;  // binary and discarded values are never written
    }
}

WriteResult write(const nlohmann::json& value) {
    WriteResult result;
    // dump would write a non-finite real as null rather than fail, so such values are refused here
    // before writing.
    if (!isWritable(value)) {
        result.invalid = true;
        return result;
    }
    try {
        // Indent -1 gives compact text, ensure_ascii false keeps UTF-8 as it is, and the strict
        // handler throws on invalid UTF-8, which the catch below turns into `error`.
        result.text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        result.error = e.what();
    }
    return result;
}

std::optional<std::string> writeLogged(const nlohmann::json& value, std::string_view invalidMessage,
                                       std::string_view failurePrefix) {
    WriteResult result = write(value);
    if (result.invalid) {
        Log::logErrors(std::string(invalidMessage));
    } else if (!result.text) {
        Log::logErrors(std::string(failurePrefix) + result.error);
    }
    return std::move(result.text);
}

ParseResult parse(std::string_view text) {
    ParseResult result;
    // The depth is measured on the raw text first, so an over-deep text is refused before any
    // value is built.
    if (platform::jsonNestingDepth(text) > kMaxDepth) {
        result.error = "the text nests lists and objects deeper than " + std::to_string(kMaxDepth);
        return result;
    }
    try {
        nlohmann::json value = nlohmann::json::parse(text);
        // nlohmann::json::parse accepts any value at the top level, such as 42 or a lone string;
        // those are refused here.
        if (!value.is_object() && !value.is_array()) {
            result.error = "the text does not start with a list or an object";
            return result;
        }
        result.value = std::move(value);
    } catch (const nlohmann::json::exception& e) {
        result.error = e.what();
    }
    return result;
}

std::optional<nlohmann::json> parseObjectLogged(std::string_view text, std::string_view typeName) {
    ParseResult parsed = parse(text);
    // A failed parse and a parse that yields a list get distinct messages, both prefixed with
    // `typeName`.
    if (!parsed.value) {
        Log::logErrors(std::string(typeName) +
                       " - invalid string to convert into json with error: " + parsed.error);
        return std::nullopt;
    }
    if (!parsed.value->is_object()) {
        Log::logErrors(std::string(typeName) + " - json is not a dictionary");
        return std::nullopt;
    }
    return std::move(parsed.value);
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    // Positive integers are held unsigned, so 9223372036854775808 (2^63) parses but does not fit
    // the signed range and gives nothing.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is exact as a double; the signed range is [-2^63, 2^63).
        constexpr double kLimit = 9223372036854775808.0;
        // The range test comes before the cast because converting an out-of-range double to an
        // integer is undefined behaviour. Examples: 3.0 gives 3, 3.5 gives nothing, 1e19 gives
        // nothing, and -2^63 is exact and accepted.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -kLimit && d < kLimit) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::json_text
