// The host's Info.plist (XML or binary) and a localised .strings file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bundle/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto value = quorvel::platform::parsePropertyList(bytes, nullptr)) {
        quorvel::platform::writePropertyListXml(*value);
    }
    quorvel::platform::parseStringsFile(bytes);
    return 0;
}
