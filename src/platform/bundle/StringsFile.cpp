// The .strings table reader: `"key" = "value";` entries (keys and values quoted or bare words),
// `//` and `/* */` comments, backslash escapes, UTF-8 or UTF-16 (with a byte-order mark) text.
// A file that does not parse yields no entries at all and an error naming the line.
#include <cstdint>
#include <string_view>

#include "platform/bundle/Bundle.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::platform {
namespace {

struct ParseError {
    int line;
    std::string message;
};

// A high unit D800..DBFF must be followed by a low unit DC00..DFFF, and the pair stands for one
// code point above FFFF.
bool isHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 text (after its byte-order mark) to UTF-8.
std::optional<ParseError> decodeUtf16(std::string_view bytes, bool bigEndian, std::string& out) {
    if (bytes.size() % 2 != 0) {
        return ParseError{0, "UTF-16 text has an odd number of bytes"};
    }
    // Lines are counted on the decoded text, one per U+000A, so an error names the line a reader
    // of the file would see.
    int line = 1;
    auto unit = [&](std::size_t i) {
        // Little-endian bytes 41 00 give hi 00 and lo 41, the unit 0x0041.
        auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        return static_cast<char32_t>((hi << 8) | lo);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (isHighSurrogate(c)) {
            // The length is even, so i + 2 >= size means the high unit is the last one.
            if (i + 2 >= bytes.size() || !isLowSurrogate(unit(i + 2))) {
                return ParseError{line, "unpaired UTF-16 surrogate"};
            }
            // Worked pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; i then
            // moves past the low unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (isLowSurrogate(c)) {
            return ParseError{line, "unpaired UTF-16 surrogate"};
        }
        if (c == '\n') {
            ++line;
        }
        out += encodeUtf8(static_cast<std::uint32_t>(c));
    }
    return std::nullopt;
}

// Checks that `text` is well-formed UTF-8, naming the first line that is not (a line break is
// never part of a longer sequence, so each line can be checked on its own).
std::optional<ParseError> checkUtf8(std::string_view text) {
    int line = 1;
    std::size_t start = 0;
    // Using <= lets the part after the last line break be checked too, even when it is empty (text
    // ending in a break, or empty text); start then passes size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (!isValidUtf8(text.substr(start, end - start))) {
            return ParseError{line, "invalid UTF-8 text"};
        }
        ++line;
        start = end + 1;
    }
    return std::nullopt;
}

// Since '/' is a word character, a comment written right after a bare word is read into it:
// key//note is one word.
bool isBareWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Reads entries in one pass over text_, which must outlive the parser; line_ is moved only by
// advance(), so every step that may cross a line break goes through it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Each round reads one entry: a key, then ';' or '=' value ';', with space and comments
    // allowed between the parts. The first error ends the parse and leaves the entries read so far
    // in `entries`.
    std::optional<ParseError> parse(std::map<std::string, std::string>& entries) {
        for (;;) {
            if (auto e = skipSpaceAndComments()) {
                return e;
            }
            if (atEnd()) {
                return std::nullopt;
            }
            std::string key;
            if (auto e = readString(key, "a key")) {
                return e;
            }
            if (auto e = skipSpaceAndComments()) {
                return e;
            }
            std::string value;
            if (!atEnd() && peek() == ';') {
                value = key;  // `"key";` stands for `"key" = "key";`
            } else {
                if (atEnd() || peek() != '=') {
                    return error("expected '=' or ';' after the key \"" + key + "\"");
                }
                ++pos_;
                if (auto e = skipSpaceAndComments()) {
                    return e;
                }
                if (auto e = readString(value, "a value for the key \"" + key + "\"")) {
                    return e;
                }
                if (auto e = skipSpaceAndComments()) {
                    return e;
                }
            }
            if (atEnd() || peek() != ';') {
                return error("expected ';' after the entry for the key \"" + key + "\"");
            }
            ++pos_;
            // A key seen again replaces its earlier value.
            entries.insert_or_assign(std::move(key), std::move(value));
        }
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Past the end this gives '\0', which is no bare-word character and none of the punctuation
    // the parser looks for.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    ParseError error(const std::string& message) const { return ParseError{line_, message}; }
    char advance() {
        char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
        }
        return c;
    }

    // Fails only for a block comment that never closes, naming the line where it opened; a line
    // comment stops before its break, which the next round takes as space.
    std::optional<ParseError> skipSpaceAndComments() {
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (!atEnd() && peek() != '\n') {
                    advance();
                }
            } else if (c == '/' && peek(1) == '*') {
                int startLine = line_;
                // The opener and closer hold no line break, so skipping them without advance()
                // keeps line_ right.
                pos_ += 2;
                bool closed = false;
                while (!atEnd()) {
                    if (peek() == '*' && peek(1) == '/') {
                        pos_ += 2;
                        closed = true;
                        break;
                    }
                    advance();
                }
                if (!closed) {
                    return ParseError{startLine, "unterminated comment"};
                }
            } else {
                break;
            }
        }
        return std::nullopt;
    }

    // A quoted string goes to readQuoted; otherwise the longest run of bare-word characters is the
    // string, and `what` names the expected part, e.g. expected a key, found '='.
    std::optional<ParseError> readString(std::string& out, const std::string& what) {
        if (atEnd()) {
            return error("expected " + what + " but the file ended");
        }
        if (peek() == '"') {
            return readQuoted(out);
        }
        if (!isBareWordChar(peek())) {
            return error("expected " + what + ", found '" + std::string(1, peek()) + "'");
        }
        while (!atEnd() && isBareWordChar(peek())) {
            out.push_back(advance());
        }
        return std::nullopt;
    }

    // Reads up to four hex digits after \U or \u.
    std::optional<char32_t> readHex4() {
        char32_t v = 0;
        int digits = 0;
        while (digits < 4 && !atEnd() && hexDigitValue(peek()) >= 0) {
            v = (v << 4) | static_cast<char32_t>(hexDigitValue(advance()));
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        return v;
    }

    std::optional<ParseError> readQuoted(std::string& out) {
        // A string that runs off the end is reported at the line of its opening quote.
        int startLine = line_;
        ++pos_;  // opening quote
        for (;;) {
            if (atEnd()) {
                return ParseError{startLine, "unterminated quoted string"};
            }
            char c = advance();
            if (c == '"') {
                return std::nullopt;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd()) {
                return ParseError{startLine, "unterminated quoted string"};
            }
            // Taken before the escaped character is read, so an escape error names the line of the
            // backslash.
            int escapeLine = line_;
            char e = advance();
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'a':
                    out.push_back('\a');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case 'U':
                case 'u': {
                    auto cp = readHex4();
                    if (!cp) {
                        return ParseError{escapeLine, "\\U escape without hex digits"};
                    }
                    if (isHighSurrogate(*cp)) {
                        std::optional<char32_t> low;
                        if (peek() == '\\' && (peek(1) == 'U' || peek(1) == 'u')) {
                            pos_ += 2;
                            low = readHex4();
                        }
                        if (!low || !isLowSurrogate(*low)) {
                            return ParseError{escapeLine, "unpaired surrogate in a \\U escape"};
                        }
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (isLowSurrogate(*cp)) {
                        return ParseError{escapeLine, "unpaired surrogate in a \\U escape"};
                    }
                    out += encodeUtf8(static_cast<std::uint32_t>(*cp));
                    break;
                }
                default:
                    // Up to three octal digits in all: \101 gives 1*64 + 0*8 + 1 = 65, which goes
                    // through encodeUtf8 as a code point like a \U escape.
                    if (e >= '0' && e <= '7') {
                        char32_t v = static_cast<char32_t>(e - '0');
                        for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
                            v = (v << 3) | static_cast<char32_t>(advance() - '0');
                        }
                        out += encodeUtf8(static_cast<std::uint32_t>(v));
                    } else {
                        // \" \\ \' and any other escaped character stand for themselves.
                        out.push_back(e);
                    }
                    break;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

}  // namespace

StringsTable parseStringsFile(const std::string& bytes) {
    StringsTable table;
    std::string_view data(bytes);
    std::string decoded;
    std::optional<ParseError> failure;
    // The byte-order mark picks the decoding: FF FE is little-endian UTF-16, FE FF big-endian,
    // anything else UTF-8 with an EF BB BF mark dropped. Parsing runs only on text that decoded.
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xFE) {
        failure = decodeUtf16(data.substr(2), false, decoded);
    } else if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFE &&
               static_cast<unsigned char>(data[1]) == 0xFF) {
        failure = decodeUtf16(data.substr(2), true, decoded);
    } else {
        if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") {
            data.remove_prefix(3);
        }
        failure = checkUtf8(data);
        decoded.assign(data);
    }
    if (!failure) {
        failure = Parser(decoded).parse(table.entries);
    }
    if (failure) {
        table.entries.clear();
        table.error = failure->line > 0
                          ? "line " + std::to_string(failure->line) + ": " + failure->message
                          : failure->message;
    }
    return table;
}

}  // namespace quorvel::platform
