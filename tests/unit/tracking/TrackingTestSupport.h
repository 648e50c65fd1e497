#pragma once
// Fixture of the tracking tests: the simulated device, a host application that declares
// the "location" background mode and switches the development logs on (so every channel reaches
// the captured console), fixes built at exact geodesic distances, and a count of console lines.
#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/location/Location.h"
#include "positions/PositionModel.h"
#include "support/ConsoleLines.h"
#include "support/SimulatedDevice.h"
#include "support/TransportSupport.h"
#include "tracking/TrackerManager.h"

namespace quorvel::test {

/// The point `metres` from `from` along `bearing` (degrees), on the WGS-84 geodesic.
inline platform::Coordinate2D destination(const platform::Coordinate2D& from, double bearing,
                                          double metres) {
    platform::Coordinate2D to;
    GeographicLib::Geodesic::WGS84().Direct(from.latitude, from.longitude, bearing, metres,
                                            to.latitude, to.longitude);
    return to;
}

/// `seconds` after the test's start instant.
inline platform::TimePoint at(double seconds) {
    return defaultStartTime() + platform::seconds(seconds);
}

/// A fix with the given accuracy and time, no speed or course.
inline platform::Location fix(platform::Coordinate2D where, double accuracy, double seconds,
                              double speed = -1.0) {
    return platform::Location(where, 0.0, accuracy, 5.0, -1.0, speed, at(seconds));
}

/// A position record of a fix, as the arbiter keeps it.
inline std::shared_ptr<PositionModel> record(const platform::Location& location,
                                             double avgSpeed = -1.0) {
    return std::make_shared<PositionModel>(location, avgSpeed);
}

class TrackingTest : public SimulatedDeviceTest {
protected:
    void SetUp() override {
        SimulatedDeviceTest::SetUp();
        // An enrolled device: the tracking controller (built with Core, which the trackers reach
        // through the facade) stops every tracker of a device that is not.
        storeRegistration("client-id", "client-secret", "device-1");
    }

    platform::PlistValue::Dictionary hostInfo() const override {
        return {
            {"CFBundleIdentifier", "com.example.host"},
            {"QVDebugLogDevelopment", true},
            {"QVTrackingEnabledUpdate", true},
            {"NSLocationAlwaysUsageDescription", "always"},
            {"UIBackgroundModes", platform::PlistValue::Array{platform::PlistValue("location")}},
        };
    }

    /// The arbiter; built only once the fixture has set the platform up.
    static TrackerManager& arbiter() { return TrackerManager::shared(); }
    static RegionsTracker& regions() { return arbiter().getRegionTracker(); }

    /// Fixes handed to the flow hub so far with this origin tag.
    static std::uint64_t forwarded(LocationDescription tag) {
        const auto& all = arbiter().forwardedByOrigin();
        auto found = all.find(tag);
        return found == all.end() ? 0 : found->second;
    }

    /// "Always" authorised, region events without latency; motion authorisation left undecided.
    World world() const override {
        return {.motionAuthorized = false, .regionsWithoutLatency = true};
    }
    /// The same world with no positioning source at all: only injected fixes exist.
    World quietWorld() const {
        auto quiet = world();
        quiet.noPositioningSource = true;
        return quiet;
    }

    /// The application's monitored regions whose identifier begins with `prefix`.
    std::vector<platform::CircularRegion> regionsWithPrefix(const std::string& prefix) const {
        std::vector<platform::CircularRegion> found;
        for (const auto& region : sim.monitoredRegions()) {
            if (region.identifier().rfind(prefix, 0) == 0) {
                found.push_back(region);
            }
        }
        return found;
    }

    /// Captured console lines that contain `text`.
    static std::size_t count(const std::string& text) { return consoleLinesContaining(text); }
};

}  // namespace quorvel::test
