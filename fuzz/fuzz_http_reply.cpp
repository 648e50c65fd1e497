// A reply as the HTTP client reads it off a connection, in pieces of any size, then the close:
// whatever the peer sends, it is read within the bounds of its head, its fields and its body.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/http/HttpWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the answer to HEAD and the size of the pieces.
    const bool headRequest = (data[0] & 0x80) != 0;
    const std::size_t piece = (data[0] & 0x7F) + 1u;
    quorvel::platform::ReplyReader reader(headRequest);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    for (std::size_t at = 0; at < length; at += piece) {
        reader.feed(bytes + at, std::min(piece, length - at));
    }
    reader.closed();
    if (reader.state() == quorvel::platform::ReplyReader::State::Done &&
        reader.body().size() > quorvel::platform::kMaxReplyBodyBytes) {
        __builtin_trap();
    }
    return 0;
}
