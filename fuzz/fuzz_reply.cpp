// A backend's or a host endpoint's reply body: read as JSON (fragments allowed), then logged
// without its credentials, as the backend connection manager does with every reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/LogRedaction.h"
#include "platform/runtime/JsonLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto reply = quorvel::platform::parseJsonText(body, true, nullptr)) {
        quorvel::textWithoutCredentials(*reply);
    }
    return 0;
}
