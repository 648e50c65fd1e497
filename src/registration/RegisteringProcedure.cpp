// stand-in until the owning subsystem lands
#include "registration/RegisteringProcedure.h"

#include "diagnostics/Log.h"
#include "facade/Core.h"
#include "facade/Costants.h"
#include "registration/ModuleKeys.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

RegisteringProcedure::RegisteringProcedure(Core& core) : core(core) {}

void RegisteringProcedure::start() {
    const bool trackingOn =
        BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
    if (!trackingOn) {
        core.stopTracking();
        Log::logBehaviour("regProcedure - tracker disabled");
    }
    ModuleKeys keys;
    if (!keys.getAppMobileKeyFromPlist()) {
        core.stopTracking();
        Log::logErrors("regProcedure - mobileKey not found");
        return;
    }
    if (registeringModule) {
        Log::logBehaviour("regProcedure - already registering");
        return;
    }
    if (!keys.isModuleRegistered()) {
        Log::logBehaviour("regProcedure - enrolment needs the backend connection, not started");
        return;
    }
    Log::logBehaviour("regProcedure - already registered");
    if (trackingOn) {
        core.startTracking(false);
    }
}

}  // namespace quorvel
