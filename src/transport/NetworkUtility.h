#pragma once
// Whether the device can reach the internet right now: asked at the start of every backend call.

namespace quorvel {

class NetworkUtility {
public:
    /// True when a route to the internet is up now, without a connection that must first be set
    /// up. Synchronous, never fails, logs nothing.
    bool isNetworkAvailable() const;
};

}  // namespace quorvel
