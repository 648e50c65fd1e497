#pragma once
// The forwarder of delivered positions to the host's own HTTP endpoint. Its endpoint (stored as
// JSON under "QVCustomEdpoint") and its switch (stored under "QVEnableHttpForwarding") survive
// relaunches.
//
// stand-in until the owning subsystem lands: with forwarding on and an endpoint set, positions
// are queued in the store (at most 300, the oldest dropped) but not sent.
#include <memory>
#include <string>

namespace quorvel {

class CustomEndpoint;
class PositionModel;

class ForwarderLocation {
public:
    static inline const std::string KEY_ENDPOINT = "QVCustomEdpoint";
    static inline const std::string KEY_ENABLED = "QVEnableHttpForwarding";
    static constexpr std::size_t MAX_QUEUE = 300;

    static ForwarderLocation& sharedInstance();

    /// The stored endpoint, or null.
    std::shared_ptr<CustomEndpoint> endpointObject() const;
    /// Stores the endpoint as JSON; null removes it.
    void setEndpointObject(std::shared_ptr<CustomEndpoint> endpoint);
    bool enabled() const;
    void setEnabled(bool enabled);
    /// Queues a delivered position for the host's endpoint when forwarding is on.
    void forwardLocation(const std::shared_ptr<PositionModel>& location);

    ForwarderLocation(const ForwarderLocation&) = delete;
    ForwarderLocation& operator=(const ForwarderLocation&) = delete;

private:
    ForwarderLocation() = default;
};

}  // namespace quorvel
