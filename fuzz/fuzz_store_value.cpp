// An archived value of the store (a dictionary, a list of texts, the registered activities) as a
// damaged store file may hold it, read back as the store reads it and logged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diagnostics/LogRedaction.h"
#include "json/JsonText.h"
#include "platform/runtime/JsonLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (auto value = quorvel::platform::readCbor(bytes, nullptr)) {
        quorvel::textWithoutCredentials(*value);
        quorvel::json_text::write(*value);
    }
    return 0;
}
