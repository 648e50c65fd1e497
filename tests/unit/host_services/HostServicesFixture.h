#pragma once
// The host services over the fake backend, with a host endpoint of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/QVDateFormatter.h"
#include "positions/PositionModel.h"
#include "support/BackendFixture.h"

namespace quorvel::test {

inline const std::string kHostUrl = "https://hooks.host.test/positions";

class HostServicesTest : public FakeBackendTest {
protected:
    static platform::TimePoint minute(int m) {
        return defaultStartTime() + std::chrono::minutes(m);
    }
    static std::string wire(platform::TimePoint t) { return QVDateFormatter::stringFromDate(t); }

    /// A delivered position at minute `m`, its latitude telling it apart.
    static std::shared_ptr<PositionModel> delivered(int m) {
        return std::make_shared<PositionModel>(positionAt(wire(minute(m)), 45.0 + 0.001 * m));
    }
    /// The latitudes of every item the host endpoint was sent, in order.
    std::vector<double> forwardedLatitudes(const std::string& urlPattern = kHostUrl + "*") const {
        std::vector<double> latitudes;
        for (const auto& request : fake->requestsMatching(platform::HttpMethod::Post, urlPattern)) {
            auto body = nlohmann::json::parse(request.body);
            for (const auto& item : body["items"]) {
                latitudes.push_back(item["location"]["latitude"].get<double>());
            }
        }
        return latitudes;
    }
    std::size_t forwards() const {
        return fake->requestsMatching(platform::HttpMethod::Post, kHostUrl + "*").size();
    }
    static void runFor(platform::Duration d) { platform::MainLoop::main().runFor(d); }
};

}  // namespace quorvel::test
