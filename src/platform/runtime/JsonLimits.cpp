/*
 * Checks JSON text and CBOR archives before full parsing, so that deep nesting and inflated item
 * counts are refused early. parseJsonText runs a cheap character scan for depth, then calls
 * nlohmann's parser and turns its exceptions into short error text. readCbor first runs a SAX pass
 * with CborCheck, which builds nothing and stops at the first refused container or parse error,
 * and only then decodes the bytes for real. setError lets every caller pass a null error pointer.
 */
#include "platform/runtime/JsonLimits.h"

namespace quorvel::platform {
namespace {

void setError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Walks an archived value without building it: refuses nesting deeper than kMaxJsonDepth and
// lists or maps that announce more items than the remaining bytes can hold.
class CborCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    // Each item takes at least one byte, so no list or map can truly hold more items than the
    // input has bytes.
    explicit CborCheck(std::size_t size) : size_(size) {}
    // Stays empty unless a callback refused the input.
    std::string problem;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // For a map, elements counts key-value pairs.
    bool start_object(std::size_t elements) override { return enter(elements); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t elements) override { return enter(elements); }
    bool end_array() override { return leave(); }
    // Returning false stops the parse, and sax_parse then returns false.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        problem = "the archived value is malformed (byte " + std::to_string(position) + ")";
        return false;
    }

private:
    bool enter(std::size_t elements) {
        // The depth rises before the test, so with kMaxJsonDepth 512 the 513th open container is
        // refused.
        if (++depth_ > kMaxJsonDepth) {
            problem = "the archived value nests deeper than " + std::to_string(kMaxJsonDepth);
            return false;
        }
        // The size_t(-1) value is nlohmann's mark for an unknown count (indefinite-length CBOR)
        // and is let through. Example: a 4-byte input announcing 1000 items is refused before
        // anything is built.
        if (elements != static_cast<std::size_t>(-1) && elements > size_) {
            problem = "the archived value announces " + std::to_string(elements) + " items in " +
                      std::to_string(size_) + " bytes";
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t size_;
    int depth_ = 0;
};

}  // namespace

int jsonNestingDepth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Escapes are tracked so that a quote or bracket inside a string counts for nothing: in
        // "a\"[", the escaped quote does not end the string and the bracket is skipped.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                ++depth;
                if (depth > deepest) {
                    deepest = depth;
                }
                break;
            case ']':
            case '}':
                // The result is the peak depth, not the final one: {"a":[1,"]"]} gives 2, and
                // [[]][] gives 2.
                --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parseJsonText(std::string_view text, bool fragments,
                                            std::string* error) {
    // The scan comes first because the parser recurses once per nesting level.
    if (jsonNestingDepth(text) > kMaxJsonDepth) {
        setError(error,
                 "the text nests lists and objects deeper than " + std::to_string(kMaxJsonDepth));
        return std::nullopt;
    }
    try {
        nlohmann::json value = nlohmann::json::parse(text);
        // A top-level scalar such as 42 is accepted only when fragments is set.
        if (!fragments && !value.is_object() && !value.is_array()) {
            setError(error, "the text does not start with a list or an object");
            return std::nullopt;
        }
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text; only the position is kept.
        setError(error, "the text is not valid JSON (byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception& e) {
        setError(error, std::string("the text holds a value JSON cannot keep: ") + e.what());
    }
    return std::nullopt;
}

std::optional<nlohmann::json> readCbor(const std::vector<std::uint8_t>& bytes, std::string* error) {
    try {
        CborCheck check(bytes.size());
        // The true argument requires the value to use every byte, so trailing data fails this
        // pass.
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &check,
                                       nlohmann::json::input_format_t::cbor, true)) {
            setError(error,
                     check.problem.empty() ? "the archived value is malformed" : check.problem);
            return std::nullopt;
        }
        // Exceptions are off here, so a failure yields a discarded value rather than a throw.
        nlohmann::json value = nlohmann::json::from_cbor(bytes, true, false);
        if (value.is_discarded()) {
            setError(error, "the archived value is malformed");
            return std::nullopt;
        }
        return value;
    } catch (const std::exception& e) {
        setError(error, std::string("the archived value cannot be read: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
