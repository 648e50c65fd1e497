// A scenario script of the replay host and a saved device state of the simulator.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    quorvel::platform::Scenario::parse(text, &error, "");
    auto state = nlohmann::json::parse(text, nullptr, false);
    if (state.is_object()) {
        quorvel::platform::DeviceSimulator::shared().restoreDeviceState(state, &error);
    }
    return 0;
}
