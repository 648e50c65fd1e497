#pragma once
// The interface of a tracker: it owns a location manager, is that manager's delegate while it
// runs, and hands the fixes it finds to the tracker arbiter. A tracker is created with its
// granularity (metres).
#include <string>

#include "platform/location/LocationManager.h"

namespace quorvel {

class PLocationTracker : public platform::LocationManagerDelegate {
public:
    virtual void setGranularity(double granularity) = 0;
    virtual std::string getLabel() const = 0;
    /// Starts delivering fixes.
    virtual void start() = 0;
    /// Stops delivering fixes.
    virtual void stop() = 0;
};

}  // namespace quorvel
