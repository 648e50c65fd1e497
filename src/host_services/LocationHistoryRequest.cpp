// stand-in until the owning subsystem lands
#include "host_services/LocationHistoryRequest.h"

#include "diagnostics/Log.h"
#include "host_services/QVLocationHistoryReceiver.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel {

LocationHistoryRequest::LocationHistoryRequest(platform::TimePoint from, platform::TimePoint to,
                                               QVSort sort,
                                               std::shared_ptr<QVLocationHistoryReceiver> callback)
    : from(from), to(to), sort(sort), delegate(std::move(callback)) {}

void LocationHistoryRequest::start() {
    Log::logBehaviour("locHistoryReq - starting the call/s");
    platform::MainLoop::main().post([self = shared_from_this()] {
        if (self->delegate) {
            self->delegate->onError();
        }
    });
}

}  // namespace quorvel
