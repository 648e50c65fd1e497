// Property lists over libplist: XML and binary forms, value kinds kept as they are written.
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/bundle/Bundle.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::platform {

// ---------------------------------------------------------------------------------------------
// PlistValue accessors

namespace {
// Copies the held value out when the variant holds exactly T and answers nothing otherwise, so no
// accessor converts between kinds: a Boolean asked for asInteger gives nothing, and so does "YES"
// text asked for asBoolean.
template <typename T, typename Variant>
std::optional<T> alternative(const Variant& value) {
    if (const auto* held = std::get_if<T>(&value)) {
        return *held;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> PlistValue::asString() const {
    return alternative<std::string>(value_);
}
std::optional<bool> PlistValue::asBoolean() const {
    return alternative<bool>(value_);
}
std::optional<std::int64_t> PlistValue::asInteger() const {
    return alternative<std::int64_t>(value_);
}
std::optional<double> PlistValue::asReal() const {
    return alternative<double>(value_);
}
std::optional<TimePoint> PlistValue::asDate() const {
    return alternative<TimePoint>(value_);
}

// An integer is widened to a double and a real is passed through. Integers beyond 2^53 may round
// in the conversion, so asInteger is the exact reading.
std::optional<double> PlistValue::asNumber() const {
    if (auto i = asInteger()) {
        return static_cast<double>(*i);
    }
    return asReal();
}

// ---------------------------------------------------------------------------------------------
namespace {

// Property-list dates count from 2001-01-01T00:00:00Z.
constexpr std::int64_t kReferenceDateEpochSeconds = 978307200;

// Lets a unique_ptr own a libplist node so that plist_free runs on every return path of the parse
// and write functions.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// Nesting deeper than this is refused rather than risking the stack on a hostile file.
constexpr int kMaxDepth = 512;

// Run on every string value and every dictionary key read from libplist. An embedded NUL or bytes
// that are not UTF-8 fail the whole parse rather than yielding a damaged text.
bool validText(const std::string& text, std::string& error) {
    if (text.find('\0') != std::string::npos) {
        error = "a text holds a NUL character";
        return false;
    }
    if (!isValidUtf8(text)) {
        error = "a text is not valid UTF-8";
        return false;
    }
    return true;
}

// Reads `size` bytes starting at `at` as one unsigned big-endian number; for example, bytes 0x01
// 0x02 with size 2 give 0x0102, which is 258. The caller keeps at + size within the view, and a
// size of 0 gives 0.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Dates are kept as 32-bit seconds from 2001: 1933-01-01 to 2068-12-31 fit with room.
constexpr double kEarliestDate = -2145916800.0;  // 1933-01-01 from 2001-01-01
constexpr double kLatestDate = 2145830400.0;     // 2068-12-31

// The binary form checked before libplist reads it, which asserts on texts holding a NUL and
// reads integers beyond 64 bits and dates beyond 32-bit seconds wrongly: every object must lie in
// the file, and such values are refused.
bool scanBinary(std::string_view d, std::string& error) {
    // Every structural refusal carries the same prefix, while out-of-range values set their own
    // messages so callers can tell the two apart.
    auto malformed = [&error](const char* why) {
        error = std::string("not a valid binary property list: ") + why;
        return false;
    };
    // The file needs at least the 8-byte header and the 32-byte trailer.
    if (d.size() < 8 + 32) {
        return malformed("too short");
    }
    // The trailer holds the width of each offset-table entry at byte 6, the object count at bytes
    // 8 to 15 and the offset table's position at bytes 24 to 31.
    const std::size_t trailer = d.size() - 32;
    const std::size_t offsetSize = static_cast<unsigned char>(d[trailer + 6]);
    const std::uint64_t objects = bigEndian(d, trailer + 8, 8);
    const std::uint64_t table = bigEndian(d, trailer + 24, 8);
    // The offset table must fit between its start and the trailer, so each later read of an entry
    // stays in bounds. Bounding the counts by the trailer position first keeps objects *
    // offsetSize from overflowing.
    if (offsetSize == 0 || offsetSize > 8 || objects > trailer || table > trailer ||
        objects * offsetSize > trailer - table) {
        return malformed("bad trailer");
    }
    // Walks every object through the offset table rather than following references, so each object
    // is checked once however it is reached.
    for (std::uint64_t i = 0; i < objects; ++i) {
        const std::uint64_t at =
            bigEndian(d, static_cast<std::size_t>(table + i * offsetSize), offsetSize);
        // An offset below 8 would point into the header, and one at or past the trailer would
        // point outside the object area.
        if (at < 8 || at >= trailer) {
            return malformed("object outside the file");
        }
        // The high nibble of the marker is the object type and the low nibble its size or length
        // information.
        const auto marker = static_cast<unsigned char>(d[at]);
        const unsigned type = marker >> 4;
        const unsigned info = marker & 0x0F;
        std::size_t body = static_cast<std::size_t>(at) + 1;
        // An integer marker 0x1n holds 2^n bytes, so n runs from 0 to 4; for example, 0x13 means 8
        // bytes. Any n above 4, or a body that runs into the trailer, is refused.
        if (type == 0x1) {
            if (info > 4 || body + (std::size_t{1} << info) > trailer) {
                return malformed("bad integer");
            }
            // A 16-byte integer passes only when its high 8 bytes are zero and its low 8 bytes fit
            // in a signed 64-bit value, since PlistValue holds integers as int64.
            if (info == 4 &&
                (bigEndian(d, body, 8) != 0 ||
                 bigEndian(d, body + 8, 8) >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
                error = "an integer is out of the 64-bit range";
                return false;
            }
        } else if (marker == 0x33) {
            // Marker 0x33 is a date: an 8-byte big-endian double of seconds from the reference
            // date. Its bits are copied into a double and checked to be finite and within the
            // range that the 32-bit seconds field of libplist's dates can hold.
            if (body + 8 > trailer) {
                return malformed("bad date");
            }
            const std::uint64_t bits = bigEndian(d, body, 8);
            double seconds = 0;
            std::memcpy(&seconds, &bits, sizeof seconds);
            if (!std::isfinite(seconds) || seconds < kEarliestDate || seconds > kLatestDate) {
                error = "a date is outside 1933-2068";
                return false;
            }
        } else if (type == 0x5 || type == 0x6) {
            // Type 5 is single-byte text and type 6 is UTF-16. A length below 15 sits in the
            // marker itself.
            std::uint64_t length = info;
            // A low nibble of 15 means the length follows as its own integer object, whose marker
            // must be 0x1n with n at most 3 (1 to 8 bytes). For example, 0x5F 0x10 0x20 is a
            // 32-byte text whose body starts right after the 0x20.
            if (info == 0x0F) {
                if (body >= trailer) {
                    return malformed("bad text length");
                }
                const auto lengthMarker = static_cast<unsigned char>(d[body]);
                const std::size_t lengthSize = std::size_t{1} << (lengthMarker & 0x0F);
                if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3 ||
                    body + 1 + lengthSize > trailer) {
                    return malformed("bad text length");
                }
                length = bigEndian(d, body + 1, lengthSize);
                body += 1 + lengthSize;
            }
            // The length counts characters, so UTF-16 text takes two bytes per unit. Checking
            // length against trailer first keeps length * unit from overflowing.
            const std::uint64_t unit = type == 0x5 ? 1 : 2;
            if (length > trailer || body + length * unit > trailer) {
                return malformed("text outside the file");
            }
            // Any code unit equal to zero is a NUL and is refused here, because libplist would
            // assert on it.
            for (std::uint64_t k = 0; k < length; ++k) {
                if (bigEndian(d, static_cast<std::size_t>(body + k * unit), unit) == 0) {
                    error = "a text holds a NUL character";
                    return false;
                }
            }
        }
    }
    return true;
}

// The XML form checked before libplist reads it: no NUL (raw or as a character reference),
// integers within 64 bits, dates within 1933-2068.
bool scanXml(std::string_view d, std::string& error) {
    // A raw NUL anywhere in the document is refused before any tag is examined.
    if (d.find('\0') != std::string_view::npos) {
        error = "a text holds a NUL character";
        return false;
    }
    // Refuses character references that spell zero with one or more zero digits. For example,
    // "&#0;" and "&#x00;" are refused, while "&#10;" passes because scanning stops at '1', which
    // is not ';'. "&#;" also passes, since it has no digit at all.
    for (std::size_t at = d.find("&#"); at != std::string_view::npos; at = d.find("&#", at + 2)) {
        std::size_t k = at + 2;
        const bool hex = k < d.size() && (d[k] == 'x' || d[k] == 'X');
        k += hex ? 1 : 0;
        while (k < d.size() && d[k] == '0') {
            ++k;
        }
        // The condition k > at + 2 + (hex ? 1 : 0) demands at least one consumed zero digit.
        if (k < d.size() && d[k] == ';' && k > at + 2 + (hex ? 1 : 0)) {
            error = "a text holds a NUL character";
            return false;
        }
    }
    // Runs `check` on the whitespace-trimmed text between each `open` tag and the next `close`. A
    // tag with no closing tag ends the scan for that tag name.
    auto contents = [&d](const char* open, const char* close, auto check) {
        for (std::size_t at = d.find(open); at != std::string_view::npos;
             at = d.find(open, at + 1)) {
            const std::size_t start = at + std::strlen(open);
            const std::size_t end = d.find(close, start);
            if (end == std::string_view::npos) {
                return true;  // left to the parser
            }
            std::string_view text = d.substr(start, end - start);
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
                text.remove_prefix(1);
            }
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
                text.remove_suffix(1);
            }
            if (!check(text)) {
                return false;
            }
        }
        return true;
    };
    // Strips one sign and the leading zeros but keeps a final digit, so "00012" becomes "12" and
    // "000" becomes "0".
    const bool integersFit = contents("<integer>", "</integer>", [](std::string_view text) {
        const bool negative = !text.empty() && text.front() == '-';
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            text.remove_prefix(1);
        }
        while (text.size() > 1 && text.front() == '0') {
            text.remove_prefix(1);
        }
        // Fewer than 19 digits always fits in int64. Above that, only exactly 19 digits can pass,
        // and they are compared as text against the limit, which works because both have the same
        // length.
        if (text.size() < 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
            return true;  // short enough, or not a number at all (left to the parser)
        }
        // A negative value may reach one more than a positive one. For example,
        // "-9223372036854775808" passes, while "9223372036854775808" and any 20-digit value are
        // refused.
        const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
        return text.size() == 19 && text <= limit;
    });
    if (!integersFit) {
        error = "an integer is out of the 64-bit range";
        return false;
    }
    // Only the leading four-digit year is judged. A year outside 1933 to 2068 is refused, and so
    // is a fifth digit where the '-' should be, which would be a year above 9999.
    const bool datesFit = contents("<date>", "</date>", [](std::string_view text) {
        if (text.size() < 4 ||
            text.substr(0, 4).find_first_not_of("0123456789") != std::string_view::npos) {
            return true;  // left to the parser
        }
        const int year = std::atoi(std::string(text.substr(0, 4)).c_str());
        return year >= 1933 && year <= 2068 && (text.size() == 4 || text[4] == '-');
    });
    if (!datesFit) {
        error = "a date is outside 1933-2068";
        return false;
    }
    return true;
}

// Converts a libplist node tree into PlistValue, recursing with depth + 1 for each array item and
// dictionary value. The first failure writes `error` and unwinds the whole conversion with
// nothing.
std::optional<PlistValue> fromNode(plist_t node, int depth, std::string& error) {
    if (node == nullptr) {
        error = "empty node";
        return std::nullopt;
    }
    // The depth limit bounds recursion in fromNode itself, so a deeply nested file fails with a
    // message instead of exhausting the stack.
    if (depth > kMaxDepth) {
        error = "nesting too deep";
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Negative integers come back in two's complement.
            return PlistValue(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        // String values are read with their stored length, so text after an embedded NUL would
        // reach validText and be refused there. Keys come back as a C string that this code must
        // free.
        case PLIST_STRING:
        case PLIST_KEY: {
            std::string text;
            if (plist_get_node_type(node) == PLIST_STRING) {
                std::uint64_t length = 0;
                const char* p = plist_get_string_ptr(node, &length);
                text = p != nullptr ? std::string(p, length) : std::string();
            } else {
                // Keys hold no NUL (the scan before parsing refused those).
                char* s = nullptr;
                plist_get_key_val(node, &s);
                text = s != nullptr ? std::string(s) : std::string();
                std::free(s);
            }
            if (!validText(text, error)) {
                return std::nullopt;
            }
            return PlistValue(std::move(text));
        }
        // A data value of length zero, or one whose pointer is null, becomes an empty Data vector.
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            PlistValue::Data data;
            if (p != nullptr && length > 0) {
                data.assign(reinterpret_cast<const std::uint8_t*>(p),
                            reinterpret_cast<const std::uint8_t*>(p) + length);
            }
            return PlistValue(std::move(data));
        }
        // libplist gives whole seconds and microseconds from the reference date.
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The seconds are shifted by kReferenceDateEpochSeconds before building the TimePoint.
            // toNode subtracts the same amount when writing, so a date round-trips.
            Duration since = std::chrono::seconds(kReferenceDateEpochSeconds + sec) +
                             std::chrono::microseconds(usec);
            return PlistValue(TimePoint(since));
        }
        // Elements are reserved up front and converted in order, so the array keeps the file's
        // order.
        case PLIST_ARRAY: {
            PlistValue::Array items;
            std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1, error);
                if (!item) {
                    return std::nullopt;
                }
                items.push_back(std::move(*item));
            }
            return PlistValue(std::move(items));
        }
        // libplist allocates both the key and the iterator, so both are freed with std::free on
        // every exit, including the early returns.
        case PLIST_DICT: {
            PlistValue::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                // A null item marks the end of the dictionary. The key handed back then is freed
                // too.
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                std::string name = key != nullptr ? std::string(key) : std::string();
                std::free(key);
                if (!validText(name, error)) {
                    std::free(it);
                    return std::nullopt;
                }
                auto value = fromNode(item, depth + 1, error);
                if (!value) {
                    std::free(it);
                    return std::nullopt;
                }
                // insert_or_assign means that if the same key came back twice, the later value
                // would replace the earlier one.
                dict.insert_or_assign(std::move(name), std::move(*value));
            }
            std::free(it);
            return PlistValue(std::move(dict));
        }
        // UIDs become plain integers, so they read back as Kind::Integer and are written out as
        // integers.
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return PlistValue(static_cast<std::int64_t>(u));
        }
        case PLIST_NONE:
            break;
    }
    error = "unknown value kind";
    return std::nullopt;
}

// Builds a fresh libplist node tree. The caller owns the returned root and frees it through
// PlistHandle, and each child is handed to its array or dictionary node.
plist_t toNode(const PlistValue& value) {
    switch (value.kind()) {
        case PlistValue::Kind::String:
            return plist_new_string(value.asString()->c_str());
        case PlistValue::Kind::Boolean:
            return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case PlistValue::Kind::Integer:
            // A negative integer is written as its two's-complement bit pattern, which fromNode's
            // PLIST_UINT case casts back to the same int64.
            return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
        case PlistValue::Kind::Real:
            return plist_new_real(*value.asReal());
        case PlistValue::Kind::Date: {
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              value.asDate()->time_since_epoch())
                              .count() -
                          kReferenceDateEpochSeconds * 1000000;
            // Floor division keeps usec in the range 0 to 999999 for dates before the reference.
            // For example, -1500000 microseconds gives sec = -2 and usec = 500000.
            std::int64_t sec = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
            std::int64_t usec = micros - sec * 1000000;
            // The format keeps 32-bit seconds; dates outside 1933..2069 are clamped.
            sec = std::clamp<std::int64_t>(sec, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max());
            return plist_new_date(static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec));
        }
        case PlistValue::Kind::Data: {
            const auto* data = value.asData();
            return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
        }
        // Items and keys are written in the order the containers hold them, so dictionary keys
        // come out sorted because std::map keeps them sorted.
        case PlistValue::Kind::Array: {
            plist_t array = plist_new_array();
            for (const auto& item : *value.asArray()) {
                plist_array_append_item(array, toNode(item));
            }
            return array;
        }
        case PlistValue::Kind::Dictionary: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, item] : *value.asDictionary()) {
                plist_dict_set_item(dict, key.c_str(), toNode(item));
            }
            return dict;
        }
    }
    // Only reached for a Kind value outside the enumerators. It yields an empty string node.
    return plist_new_string("");
}

}  // namespace

// The steps run in a fixed order: remove the BOM, bound the size, pick the form, run the matching
// scan, parse with libplist, then convert. The scans must come before plist_from_memory because
// they refuse input that libplist cannot read correctly.
std::optional<PlistValue> parsePropertyList(const std::string& bytes, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<PlistValue> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    std::string_view data(bytes);
    // Only a UTF-8 byte-order mark is removed. A file that is nothing but a BOM then counts as
    // empty.
    if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") {
        data.remove_prefix(3);
    }
    if (data.empty()) {
        return fail("empty property list");
    }
    // libplist takes 32-bit lengths, so anything larger is refused rather than truncated by the
    // casts below.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("property list too large");
    }
    std::string refused;
    // The same form test chooses both the scan and, later, the failure message.
    const bool binary = plist_is_binary(data.data(), static_cast<std::uint32_t>(data.size())) != 0;
    if (!(binary ? scanBinary(data, refused) : scanXml(data, refused))) {
        return fail(refused);
    }
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    // The handle owns the root from here on, so the tree is freed after fromNode has copied
    // everything out.
    PlistHandle handle(root);
    if (root == nullptr) {
        return fail(plist_is_binary(data.data(), static_cast<std::uint32_t>(data.size())) != 0
                        ? "not a valid binary property list"
                        : "not a valid XML property list");
    }
    std::string why;
    // The conversion writes into a local string, so `error` is touched only through fail and stays
    // unchanged on success.
    auto value = fromNode(root, 0, why);
    if (!value) {
        return fail(why);
    }
    return value;
}

// The XML text is copied out of libplist's buffer before that buffer is freed. A null buffer
// yields an empty string.
std::string writePropertyListXml(const PlistValue& value) {
    PlistHandle root(toNode(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &out, &length);
    std::string text = out != nullptr ? std::string(out, length) : std::string();
    plist_to_xml_free(out);
    return text;
}

// Mirrors writePropertyListXml, but uses the binary encoder and its own free function.
std::string writePropertyListBinary(const PlistValue& value) {
    PlistHandle root(toNode(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &out, &length);
    std::string bytes = out != nullptr ? std::string(out, length) : std::string();
    plist_to_bin_free(out);
    return bytes;
}

}  // namespace quorvel::platform
