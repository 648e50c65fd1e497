// stand-in until the owning subsystem lands
#include "visits/LocationUploaderEngine.h"

#include "diagnostics/Log.h"

namespace quorvel {

LocationUploaderEngine& LocationUploaderEngine::shared() {
    static LocationUploaderEngine* instance = new LocationUploaderEngine;
    return *instance;
}

void LocationUploaderEngine::sendToServer(const std::string& from) {
    Log::logLocationUploaderEngine("sendToServer - from: " + from + ", nothing queued");
}

}  // namespace quorvel
