// Property lists over libplist: XML and binary forms, value kinds kept as they are written.
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/bundle/Bundle.h"

namespace quorvel::platform {

// ---------------------------------------------------------------------------------------------
// PlistValue accessors

namespace {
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

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// Nesting deeper than this is refused rather than risking the stack on a hostile file.
constexpr int kMaxDepth = 512;

std::optional<PlistValue> fromNode(plist_t node, int depth, std::string& error) {
    if (node == nullptr) {
        error = "empty node";
        return std::nullopt;
    }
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
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING) {
                plist_get_string_val(node, &s);
            } else {
                plist_get_key_val(node, &s);
            }
            std::string text = s != nullptr ? std::string(s) : std::string();
            std::free(s);
            return PlistValue(std::move(text));
        }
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
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            Duration since = std::chrono::seconds(kReferenceDateEpochSeconds + sec) +
                             std::chrono::microseconds(usec);
            return PlistValue(TimePoint(since));
        }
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
        case PLIST_DICT: {
            PlistValue::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                std::string name = key != nullptr ? std::string(key) : std::string();
                std::free(key);
                auto value = fromNode(item, depth + 1, error);
                if (!value) {
                    std::free(it);
                    return std::nullopt;
                }
                dict.insert_or_assign(std::move(name), std::move(*value));
            }
            std::free(it);
            return PlistValue(std::move(dict));
        }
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

plist_t toNode(const PlistValue& value) {
    switch (value.kind()) {
        case PlistValue::Kind::String:
            return plist_new_string(value.asString()->c_str());
        case PlistValue::Kind::Boolean:
            return plist_new_bool(*value.asBoolean() ? 1 : 0);
        case PlistValue::Kind::Integer:
            return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
        case PlistValue::Kind::Real:
            return plist_new_real(*value.asReal());
        case PlistValue::Kind::Date: {
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              value.asDate()->time_since_epoch())
                              .count() -
                          kReferenceDateEpochSeconds * 1000000;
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
    return plist_new_string("");
}

}  // namespace

std::optional<PlistValue> parsePropertyList(const std::string& bytes, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<PlistValue> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    std::string_view data(bytes);
    if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") {
        data.remove_prefix(3);
    }
    if (data.empty()) {
        return fail("empty property list");
    }
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("property list too large");
    }
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    PlistHandle handle(root);
    if (root == nullptr) {
        return fail(plist_is_binary(data.data(), static_cast<std::uint32_t>(data.size())) != 0
                        ? "not a valid binary property list"
                        : "not a valid XML property list");
    }
    std::string why;
    auto value = fromNode(root, 0, why);
    if (!value) {
        return fail(why);
    }
    return value;
}

std::string writePropertyListXml(const PlistValue& value) {
    PlistHandle root(toNode(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &out, &length);
    std::string text = out != nullptr ? std::string(out, length) : std::string();
    plist_to_xml_free(out);
    return text;
}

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
