// stand-in until the owning subsystem lands
#include "tracking/Positioning.h"

#include "diagnostics/Log.h"
#include "platform/mainloop/MainLoop.h"
#include "tracking/QVPositionReceiver.h"

namespace quorvel {

Positioning::Positioning() = default;

void Positioning::getPosition(double, std::shared_ptr<QVPositionReceiver> callbackFunction) {
    platform::MainLoop::main().post([receiver = std::move(callbackFunction)] {
        if (receiver) {
            receiver->onError(platform::Error{"Quorvel.ErrorPosition", 1, "no position"});
        }
    });
}

}  // namespace quorvel
