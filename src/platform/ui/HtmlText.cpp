/*
 * Turns HTML into plain text without running or fetching anything. The input must be valid UTF-8.
 * One pass drops comments, tags and whole script and style elements, decodes entities, and turns
 * block-level tags into line breaks. Text newlines become spaces. tidy() then collapses blanks
 * within each line, trims the lines and drops the empty ones.
 */
#include "platform/ui/HtmlText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "platform/runtime/Utf8.h"

namespace quorvel::platform {

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
    // NUL, values past U+10FFFF and UTF-16 surrogate values cannot be encoded, so they become
    // U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    out += encodeUtf8(cp);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes of UTF-8 sequences from reaching tolower as negative
    // values. Only ASCII letters change, so the length stays the same.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// Decodes the entity starting at `s[i]` ('&'); answers the characters consumed (0: not one).
std::size_t decodeEntity(const std::string& s, std::size_t i, std::string& out) {
    static const std::map<std::string, std::uint32_t> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    const auto semi = s.find(';', i);
    // The ';' must come within ten characters of the '&'. "&amp;" has it four characters on and
    // consumes five. When the limit fails, the caller copies '&' as plain text.
    if (semi == std::string::npos || semi - i > 10) {
        return 0;
    }
    const std::string name = s.substr(i + 1, semi - i - 1);
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        // "&#65;" reads 65 in decimal; "&#x41;" drops the x and reads 41 in hex. Both append "A".
        const std::string digits = name.substr(hex ? 2 : 1);
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                           : "0123456789") != std::string::npos) {
            return 0;
        }
        appendUtf8(out, static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
        return semi - i + 1;
    }
    // Named entities are matched case-sensitively, so "&AMP;" is left as written.
    auto found = named.find(name);
    if (found == named.end()) {
        return 0;
    }
    appendUtf8(out, found->second);
    return semi - i + 1;
}

/// Collapses blanks within lines, trims every line and drops empty ones.
std::string tidy(const std::string& raw) {
    std::string out;
    std::string line;
    auto flush = [&] {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            if (!out.empty()) {
                out += '\n';
            }
            out += line;
        }
        line.clear();
    };
    for (char c : raw) {
        if (c == '\n') {
            flush();
        } else if (c == ' ' || c == '\t' || c == '\r') {
            // Blanks at the start of a line are never added, and a run of spaces, tabs or CRs
            // becomes a single space. Example: "  a \t b \n\n c" gives "a b\nc".
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    flush();
    return out;
}

}  // namespace

std::optional<std::string> htmlToText(const std::string& html) {
    if (!isValidUtf8(html)) {
        return std::nullopt;
    }
    std::string raw;
    std::string lowered;  // the whole text in lower case, made once at the first script or style
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            if (html.compare(i, 4, "<!--") == 0) {
                const auto end = html.find("-->", i + 4);
                // An unterminated comment hides the rest of the document.
                i = end == std::string::npos ? html.size() : end + 3;
                continue;
            }
            const auto close = html.find('>', i);
            if (close == std::string::npos) {
                break;  // an unfinished tag: the rest is markup
            }
            std::string tag = lower(html.substr(i + 1, close - i - 1));
            const bool closing = !tag.empty() && tag[0] == '/';
            std::string name = tag.substr(closing ? 1 : 0);
            // The name stops at whitespace or '/', so "<br/>" and "<p class=x>" give "br" and "p".
            name = name.substr(0, name.find_first_of(" \t\r\n/"));
            i = close + 1;
            if (!closing && (name == "script" || name == "style")) {
                if (lowered.empty()) {
                    // The lowered copy is made once, and only if a script or style appears.
                    // Because lowering keeps the byte length, positions in it can be used in html.
                    lowered = lower(html);
                }
                // The search is case-insensitive, so "</SCRIPT>" also ends a script. If no end tag
                // is found, the rest of the document is dropped.
                const auto end = lowered.find("</" + name, i);
                if (end == std::string::npos) {
                    break;
                }
                const auto endClose = html.find('>', end);
                i = endClose == std::string::npos ? html.size() : endClose + 1;
                continue;
            }
            // Opening and closing tags both break lines, since closing is not checked here. Any
            // 'h' plus one digit counts as a heading.
            if (name == "br" || name == "p" || name == "div" || name == "li" || name == "tr" ||
                (name.size() == 2 && name[0] == 'h' &&
                 std::isdigit(static_cast<unsigned char>(name[1])))) {
                raw += '\n';
            }
            continue;
        }
        if (c == '&') {
            if (const auto used = decodeEntity(html, i, raw)) {
                i += used;
                continue;
            }
        }
        // Only tags and entities are decoded here; a source newline is just whitespace.
        raw += (c == '\n' ? ' ' : c);
        ++i;
    }
    return tidy(raw);
}

}  // namespace quorvel::platform
