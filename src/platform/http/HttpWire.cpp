/*
 * Parses one HTTP/1.x reply from the pieces libcurl hands over and holds it to the head, field and
 * body bounds. Head lines go to headLine, which builds the status and header fields and, at the
 * blank line, lets headEnd choose how the body is framed. Body bytes go to bodyBytes, a loop over
 * stage_ that strips chunked framing and passes payload through takeBody, where the optional
 * Decoder inflates it into body_. finish is called when the connection reports the end, and it
 * settles bodies read to the close. fail records only the first reason, frees the body and
 * decoder, and makes every later call return false.
 */
#include "platform/http/HttpWire.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

// A chunk-size line is a number and perhaps an extension; anything longer is no chunked body.
constexpr std::size_t kMaxChunkLine = 1024;
// Each inflate call writes into a stack slice of this size, and each slice is checked against the
// body bound before it is appended, so the decoded body never grows past kMaxReplyBodyBytes.
constexpr std::size_t kInflateSlice = 16 * 1024;

// Works on a copy and passes each byte through unsigned char, because std::tolower on a negative
// char is undefined.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Only spaces and tabs are stripped, so "  a b\t" gives "a b", and a value that is all blanks
// gives an empty string.
std::string trimmed(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The token characters an HTTP field name may use: letters, digits and the listed symbols.
bool isFieldNameChar(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

/// The comma-separated items of a field's value, trimmed and lower-case.
std::vector<std::string> listItems(const std::string& value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The test is <= rather than < so that an empty item after a trailing comma is still visited,
    // then dropped. "gzip, chunked" gives {"gzip", "chunked"}, and an empty value gives no items.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            comma = value.size();
        }
        std::string item = lowerCase(trimmed(value.substr(start, comma - start)));
        if (!item.empty()) {
            items.push_back(std::move(item));
        }
        start = comma + 1;
    }
    return items;
}

// Returns a pointer into `headers`, or null when the field is absent; it stays valid only while
// the map is unchanged.
const std::string* field(const HttpHeaders& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::string bytesText(std::size_t bytes) {
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// Undoes a gzip or deflate coding as the body arrives, never past the body bound.
struct ReplyReader::Decoder {
    // Ok means keep feeding bytes, Bound means the decoded output would pass the body bound, and
    // Broken means zlib rejected the stream.
    enum class Result { Ok, Bound, Broken };

    explicit Decoder(bool gzip) : gzip(gzip) {}
    // inflateEnd is called only after a successful inflateInit2, which is what `started` records.
    ~Decoder() {
        if (started) {
            inflateEnd(&stream);
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    Result decode(const char* data, std::size_t size, std::string& out) {
        // Returning early on size 0 also keeps the first-call sniff from reading data[0] of an
        // empty piece.
        if (ended || size == 0) {
            return Result::Ok;  // what follows the end of the coded stream is ignored
        }
        if (!started) {
            // "deflate" is meant to be the zlib format; some servers send the bare stream.
            int bits = 15;
            if (gzip) {
                // 15 + 16 = 31 tells zlib to expect a gzip wrapper.
                bits += 16;
            } else {
                auto first = static_cast<unsigned char>(data[0]);
                // A zlib header declares method 8 in the low nibble, a window of at most 7 in the
                // high one, and (CMF*256+FLG) % 31 == 0. For 0x78 0x9C that is 30876 = 31*996, so
                // the stream is taken as zlib.
                bool zlib = (first & 0x0F) == 8 && (first >> 4) <= 7;
                if (zlib && size > 1) {
                    zlib = (first * 256u + static_cast<unsigned char>(data[1])) % 31 == 0;
                }
                if (!zlib) {
                    // Negative window bits make zlib read raw deflate with no header.
                    bits = -15;
                }
            }
            if (inflateInit2(&stream, bits) != Z_OK) {
                return Result::Broken;
            }
            started = true;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        unsigned char slice[kInflateSlice];
        for (;;) {
            stream.next_out = slice;
            stream.avail_out = sizeof slice;
            int rc = inflate(&stream, Z_NO_FLUSH);
            std::size_t produced = sizeof slice - stream.avail_out;
            // out.size() never exceeds the bound, so this subtraction cannot underflow. Output
            // that would pass the bound is dropped, not partly appended.
            if (produced > kMaxReplyBodyBytes - out.size()) {
                return Result::Bound;
            }
            out.append(reinterpret_cast<const char*>(slice), produced);
            if (rc == Z_STREAM_END) {
                ended = true;
                return Result::Ok;
            }
            // zlib made no progress, which here means the input of this call is used up.
            if (rc == Z_BUF_ERROR) {
                return Result::Ok;  // it needs the next bytes
            }
            if (rc != Z_OK) {
                return Result::Broken;
            }
            // All input is consumed and the slice was not filled, so nothing more is pending. A
            // full slice loops again to drain further output.
            if (stream.avail_in == 0 && stream.avail_out != 0) {
                return Result::Ok;
            }
        }
    }

    bool gzip;
    bool started = false;
    bool ended = false;
    z_stream stream{};
};

ReplyReader::ReplyReader(bool noBody) : noBody_(noBody) {}

ReplyReader::~ReplyReader() = default;

// Only the first reason and bound flag are kept, but every call clears the body and decoder. It
// returns false so callers can write `return fail(...)`.
bool ReplyReader::fail(std::string why, bool bound) {
    if (!failed_) {
        failed_ = true;
        failure_ = std::move(why);
        boundPassed_ = bound;
    }
    reusable_ = false;
    body_.clear();
    body_.shrink_to_fit();
    decoder_.reset();
    return false;
}

void ReplyReader::failBound(std::string why) {
    fail(std::move(why), true);
}

bool ReplyReader::headLine(const char* data, std::size_t size) {
    if (failed_) {
        return false;
    }
    // Every head byte, including interim heads and lines after the final head, counts toward the
    // head bound before the stage check.
    started_ = true;
    headBytes_ += size;
    if (headBytes_ > kMaxReplyHeadBytes) {
        return fail("its head is longer than " + bytesText(kMaxReplyHeadBytes), true);
    }
    if (stage_ != Stage::Head) {
        return true;  // a head after the final one is no business of this reply
    }
    std::string line(data, size);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // Example: "HTTP/1.1 200 OK" has "HTTP/1." at 0–6, '1' at 7, a space at 8, "200" at 9–11 and a
    // space at 12, so the status is 200 and statusLine_ is "HTTP/1.1 200 OK". Extra blanks around
    // the reason are dropped.
    if (!statusSeen_) {
        // "HTTP/1.x NNN reason", the reason optional.
        if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 ||
            !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
            !std::all_of(line.begin() + 9, line.begin() + 12,
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            (line.size() > 12 && line[12] != ' ')) {
            return fail("it is not an HTTP/1.x reply");
        }
        statusSeen_ = true;
        status_ = std::stoi(line.substr(9, 3));
        std::string reason = line.size() > 13 ? trimmed(line.substr(13)) : std::string();
        statusLine_ = line.substr(0, 12) + (reason.empty() ? std::string() : " " + reason);
        return true;
    }
    if (line.empty()) {
        return headEnd();
    }
    // A folded continuation is ignored when the previous line was not a field, because lastField_
    // was cleared then.
    if (line[0] == ' ' || line[0] == '\t') {
        // A field folded onto a further line goes on with one blank.
        if (auto it = headers_.find(lastField_); !lastField_.empty() && it != headers_.end()) {
            std::string more = trimmed(line);
            if (!more.empty()) {
                it->second += (it->second.empty() ? "" : " ") + more;
            }
        }
        return true;
    }
    // The count rises before the line is parsed, so lines skipped as non-fields also count toward
    // the field bound.
    if (++fields_ > kMaxReplyHeaderFields) {
        return fail(
            "its head has more than " + std::to_string(kMaxReplyHeaderFields) + " header fields",
            true);
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return isFieldNameChar(static_cast<unsigned char>(c)); })) {
        lastField_.clear();
        return true;  // not a field: left out
    }
    std::string name = line.substr(0, colon);
    std::string value = trimmed(line.substr(colon + 1));
    // The map lookup follows HttpHeaders' own comparison. A repeat becomes "a, b".
    auto it = headers_.find(name);
    if (it == headers_.end()) {
        headers_.emplace(name, std::move(value));
    } else {
        it->second += ", " + value;
    }
    lastField_ = std::move(name);
    return true;
}

bool ReplyReader::headEnd() {
    // Interim heads reset the fields but not headBytes_, and stage_ stays Head, so the next status
    // line is awaited.
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
        // An interim reply: the final one follows. Its bytes count towards the head's bound.
        statusSeen_ = false;
        headers_.clear();
        fields_ = 0;
        lastField_.clear();
        return true;
    }
    headDone_ = true;
    // No body means stage_ goes straight to End and no decoder is made, so headers such as
    // Content-Encoding are not consulted.
    if (noBody_ || status_ == 101 || status_ == 204 || status_ == 304) {
        stage_ = Stage::End;
        return true;
    }
    // Only a single coding is recognised. "gzip, br" lower-cases to a name matching neither, so
    // that body stays as received.
    if (const std::string* coding = field(headers_, "Content-Encoding")) {
        std::string name = lowerCase(trimmed(*coding));
        if (name == "gzip" || name == "x-gzip") {
            decoder_ = std::make_unique<Decoder>(true);
        } else if (name == "deflate") {
            decoder_ = std::make_unique<Decoder>(false);
        }
        // Any other coding was not asked for: the body is passed on as it came.
    }
    const std::string* length = field(headers_, "Content-Length");
    if (const std::string* codings = field(headers_, "Transfer-Encoding")) {
        // Framed twice: the length is not trusted, and the connection is not used again.
        if (length != nullptr) {
            reusable_ = false;
        }
        auto items = listItems(*codings);
        // Chunked applies only when it is the last transfer coding. Otherwise the body runs to the
        // close, as in Raw.
        stage_ = !items.empty() && items.back() == "chunked" ? Stage::ChunkSize : Stage::Raw;
        return true;
    }
    if (length == nullptr) {
        stage_ = Stage::Raw;  // to the close
        return true;
    }
    {
        // Repeated fields were joined with ", ": they must all say the same.
        std::string first;
        std::size_t start = 0;
        // "10, 10" passes and "10, 11" fails. An empty item also fails, so a blank Content-Length
        // is rejected. At most 18 digits keeps stoull below 10^18, well within 64 bits.
        while (start <= length->size()) {
            std::size_t comma = length->find(',', start);
            if (comma == std::string::npos) {
                comma = length->size();
            }
            std::string item = trimmed(length->substr(start, comma - start));
            if (item.empty() || item.size() > 18 ||
                !std::all_of(item.begin(), item.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
                (!first.empty() && item != first)) {
                return fail("its Content-Length is not a length");
            }
            first = item;
            start = comma + 1;
        }
        if (std::stoull(first) > kMaxReplyBodyBytes) {
            return fail("its body is longer than " + bytesText(kMaxReplyBodyBytes), true);
        }
        remaining_ = static_cast<std::size_t>(std::stoull(first));
    }
    stage_ = Stage::Length;
    // A zero length ends the body at once. bodyEnd succeeds there because the decoder never
    // started.
    return remaining_ > 0 || bodyEnd();
}

bool ReplyReader::nextLine(const char* data, std::size_t size, std::size_t& used,
                           std::string& line) {
    const bool trailer = stage_ == Stage::Trailers;
    const char* start = data + used;
    const std::size_t available = size - used;
    // line_ carries a partial line across calls, and take includes the newline when one is found.
    // For "1a\r\n", take is 4 and the line is "1a".
    const void* found = std::memchr(start, '\n', available);
    const std::size_t take =
        found == nullptr ? available
                         : static_cast<std::size_t>(static_cast<const char*>(found) - start) + 1;
    if (trailer) {
        headBytes_ += take;
        if (headBytes_ > kMaxReplyHeadBytes) {
            return fail("its head is longer than " + bytesText(kMaxReplyHeadBytes), true);
        }
    } else {
        rawBytes_ += take;
        if (rawBytes_ > kMaxReplyBodyBytes) {
            return fail("its body is longer than " + bytesText(kMaxReplyBodyBytes), true);
        }
        // The newline bytes count toward kMaxChunkLine as well.
        if (line_.size() + take > kMaxChunkLine) {
            return fail("its chunked body is malformed");
        }
    }
    line_.append(start, take);
    used += take;
    if (found == nullptr) {
        return false;
    }
    line_.pop_back();
    if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
    // The string is moved out and line_ is cleared so the next line starts empty.
    line = std::move(line_);
    line_.clear();
    return true;
}

bool ReplyReader::trailerLine(const std::string& line) {
    if (line.empty()) {
        return bodyEnd();
    }
    // fields_ carries on from the final head, so trailers share the same field bound.
    if (++fields_ > kMaxReplyHeaderFields) {
        return fail(
            "its head has more than " + std::to_string(kMaxReplyHeaderFields) + " header fields",
            true);
    }
    return true;  // trailer fields are not kept
}

bool ReplyReader::takeBody(const char* data, std::size_t size) {
    // Bytes are counted as received, before decoding. Chunk framing lines are added in nextLine,
    // so the raw bound covers framing and payload together.
    rawBytes_ += size;
    if (rawBytes_ > kMaxReplyBodyBytes) {
        return fail("its body is longer than " + bytesText(kMaxReplyBodyBytes), true);
    }
    if (!decoder_) {
        body_.append(data, size);
        return true;
    }
    switch (decoder_->decode(data, size, body_)) {
        case Decoder::Result::Ok:
            return true;
        case Decoder::Result::Bound:
            return fail(
                "its body is longer than " + bytesText(kMaxReplyBodyBytes) + " once decoded", true);
        case Decoder::Result::Broken:
            break;
    }
    return fail("its body could not be decoded");
}

bool ReplyReader::bodyBytes(const char* data, std::size_t size) {
    if (failed_) {
        return false;
    }
    if (stage_ == Stage::Head) {
        return fail("it is not an HTTP/1.x reply");  // a body before the head ended
    }
    std::size_t used = 0;
    // Each pass either consumes bytes or moves to another stage. A failure anywhere sets failed_
    // and stops the loop.
    while (!failed_ && used < size) {
        switch (stage_) {
            case Stage::Head:
            case Stage::End:
                // Bytes after the reply: the connection is out of step.
                reusable_ = false;
                used = size;
                break;
            case Stage::Raw:
                if (!takeBody(data + used, size - used)) {
                    break;
                }
                used = size;
                break;
            case Stage::Length:
            case Stage::ChunkData: {
                // At most remaining_ bytes are taken. With 5 remaining and 12 available, 5 go to
                // the body and the other 7 are parsed in ChunkEnd on the next pass.
                std::size_t n = std::min(remaining_, size - used);
                if (!takeBody(data + used, n)) {
                    break;
                }
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    if (stage_ == Stage::Length) {
                        // The result is not needed here, because a failure in bodyEnd sets failed_
                        // and ends the loop.
                        bodyEnd();
                    } else {
                        stage_ = Stage::ChunkEnd;
                    }
                }
                break;
            }
            case Stage::ChunkSize:
            case Stage::ChunkEnd:
            case Stage::Trailers: {
                std::string line;
                const Stage stage = stage_;
                if (!nextLine(data, size, used, line)) {
                    break;
                }
                if (stage == Stage::Trailers) {
                    trailerLine(line);
                } else if (stage == Stage::ChunkEnd) {
                    // Chunk data must be followed by an empty line.
                    if (!line.empty()) {
                        fail("its chunked body is malformed");
                    } else {
                        stage_ = Stage::ChunkSize;
                    }
                } else {
                    // Chunk extensions after ';' are dropped, so "1A;x=y" gives 26. At most 15 hex
                    // digits is 60 bits, so stoull cannot overflow.
                    std::string digits = trimmed(line.substr(0, line.find(';')));
                    if (digits.empty() || digits.size() > 15 ||
                        !std::all_of(digits.begin(), digits.end(), [](char c) {
                            return std::isxdigit(static_cast<unsigned char>(c));
                        })) {
                        fail("its chunked body is malformed");
                        break;
                    }
                    unsigned long long chunk = std::stoull(digits, nullptr, 16);
                    // Rejects a chunk that cannot fit in what is left under the raw bound. A size
                    // of 0 leads to the trailers.
                    if (chunk > kMaxReplyBodyBytes - std::min(rawBytes_, kMaxReplyBodyBytes)) {
                        fail("its body is longer than " + bytesText(kMaxReplyBodyBytes), true);
                        break;
                    }
                    remaining_ = static_cast<std::size_t>(chunk);
                    stage_ = chunk == 0 ? Stage::Trailers : Stage::ChunkData;
                }
                break;
            }
        }
    }
    return !failed_;
}

bool ReplyReader::bodyEnd() {
    // A decoder that started but never saw its stream's end means the compressed body was cut
    // short.
    if (decoder_ && decoder_->started && !decoder_->ended) {
        return fail("its compressed body ends before its stream does");
    }
    stage_ = Stage::End;
    decoder_.reset();
    return true;
}

bool ReplyReader::finish() {
    if (failed_) {
        return false;
    }
    if (!headDone_) {
        return fail(started_ ? "the connection closed before the reply was complete"
                             : "the connection closed without a reply");
    }
    // A body read to the close is complete only now. Length and chunked stages that are not yet
    // End are incomplete.
    if (stage_ == Stage::Raw) {
        return bodyEnd();
    }
    if (stage_ != Stage::End) {
        return fail("the connection closed before the reply was complete");
    }
    return true;
}

}  // namespace quorvel::platform
