#pragma once
// The forwarder of delivered positions to the host's own HTTP endpoint. Its endpoint (stored as
// JSON under "QVCustomEdpoint") and its switch (stored under "QVEnableHttpForwarding") survive
// relaunches.
//
// With forwarding on and an endpoint with a URL set, every delivered position joins a persisted
// queue ("QVForwardingLocationsQueue", at most 300, the oldest dropped), and the whole queue goes
// out in one request through ModuleRegisteredConn::forwardLocations unless a send that started
// less than 900 s ago is still open (the persisted flag "QVSemaphorForwardingLocations" and its
// start time "QVElapsingSemaphorForwardingLocations" guard this, also across a relaunch). An
// answer below 500 ends the batch (a client error drops it) and sends whatever was queued
// meanwhile; a server error or no reply puts the batch back at the head of the queue, where it
// waits for the next delivered position. With forwarding off or no endpoint a position is only
// logged.
//
// stand-in until the owning subsystem lands: the endpoint's builder and its checks are not here.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

class CustomEndpoint;
class PositionModel;

class ForwarderLocation {
public:
    static inline const std::string KEY_ENDPOINT = "QVCustomEdpoint";
    static inline const std::string KEY_ENABLED = "QVEnableHttpForwarding";
    static constexpr std::size_t MAX_QUEUE = 300;
    /// Seconds after which a send still open no longer holds the next one back.
    static constexpr double SEND_TIMEOUT = 900.0;

    static ForwarderLocation& sharedInstance();

    /// The stored endpoint, or null.
    std::shared_ptr<CustomEndpoint> endpointObject() const;
    /// Stores the endpoint as JSON; null removes it.
    void setEndpointObject(std::shared_ptr<CustomEndpoint> endpoint);
    bool enabled() const;
    void setEnabled(bool enabled);
    /// Queues a delivered position for the host's endpoint and sends the queue when no send is
    /// open; only logs when forwarding is off or no endpoint is set.
    void forwardLocation(const std::shared_ptr<PositionModel>& location);

    ForwarderLocation(const ForwarderLocation&) = delete;
    ForwarderLocation& operator=(const ForwarderLocation&) = delete;

private:
    ForwarderLocation() = default;
    std::vector<std::string> queue() const;
    void setQueue(const std::vector<std::string>& queue);
    void sendAndResetLocationsQueue();
    void callbackLocationForwarded(std::int64_t statusCode, const std::vector<std::string>& batch);
};

}  // namespace quorvel
