// A recorded track: GPX, or CSV.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/simulator/Track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto track = text.find('<') != std::string::npos
                     ? quorvel::platform::parseGpx(text, &error)
                     : quorvel::platform::parseTrackCsv(text, &error);
    if (track && !track->points().empty()) {
        // Interpolated states along the track, as the simulator reads them.
        const auto first = track->points().front().time;
        const auto last = track->points().back().time;
        for (int i = 0; i <= 4; ++i) {
            track->stateAt(first + (last - first) * i / 4);
        }
    }
    return 0;
}
