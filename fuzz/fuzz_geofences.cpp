// Stored geofence records, as a damaged store may hold them: the input is the stored list of the
// host's geofences, one record text per line. The registry reads the list as it does at start-up,
// judges each record for two tracked positions (telling the listener class a record names, when
// the host registered one) and stores what it read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzFolder.h"
#include "geofences/GeofenceManager.h"
#include "geofences/QVGeofence.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

namespace {

using namespace quorvel;
namespace platform = quorvel::platform;

constexpr std::size_t kMaxRecords = 64;

PositionModel positionAt(double lat, double lng) {
    return PositionModel::fromJson({{"timestamp", "2026-03-02T09:00:00.000Z"},
                                    {"confirmedAt", "2026-03-02T09:00:00.000Z"},
                                    {"lat", lat},
                                    {"lng", lng}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    platform::Clock::setTimeZone("UTC");
    platform::Console::setMuted(true);
    const auto root = quorvel::fuzz::madeFolder("geofences");
    platform::Files::setDocumentsDirectory(root.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    while (!input.empty() && texts.size() < kMaxRecords) {
        const std::size_t end = input.find('\n');
        texts.emplace_back(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    const auto type = QVGeofenceType::GeoFenceDefault;
    PersistentManager::shared().storeListString(rawValue(type), texts);

    auto& manager = GeofenceManager::shared();
    auto list = manager.getGeofenceStoredListForType(type);
    for (const auto& geofence : list) {
        geofence->description();
        if (auto text = geofence->serializeJsonInternal()) {
            QVGeofence::deserializeJsonInternal(*text);
        }
    }
    manager.replaceGeofenceAndStoreListForType(type, list);
    manager.checkAreasStatusAndForwardForPosition(positionAt(45.4642, 9.19));
    manager.checkAreasStatusAndForwardForPosition(positionAt(-33.86, 151.21));
    platform::MainLoop::main().runUntilIdle();
    manager.removeAllQVGeofences(type);
    platform::MainLoop::main().discardAll();
    return 0;
}
