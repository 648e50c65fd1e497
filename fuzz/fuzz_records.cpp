// Stored JSON records: a position record (the upload queue, the last tracked position) and the
// host's custom endpoint, as a damaged store may hold them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "transport/CustomEndpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto record = quorvel::PositionModel::fromStoredText(text)) {
        record->isValid();
        record->getQVLocation();
        record->serializeJson();
    }
    if (auto endpoint = quorvel::CustomEndpoint::fromJson(text)) {
        endpoint->serializeToJson();
    }
    return 0;
}
