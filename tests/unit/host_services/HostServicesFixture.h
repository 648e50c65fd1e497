#pragma once
// The host services on the simulated platform: the development log switch on, the backend on test
// hosts, the fake HTTP transport, the network up, and a host endpoint of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Costants.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"

namespace quorvel::test {

inline const std::string kHostUrl = "https://hooks.host.test/positions";
inline const std::string kPublicApi = "https://public.test";
inline const std::string kOperationsApi = "https://api.test";

class HostServicesTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist(hostInfoWithMobileKey("mk-host-1", "com.example.host", "1.0"));
        setBackendHosts(kOperationsApi, "https://auth.test", kPublicApi);
        fake = std::make_shared<platform::FakeHttpTransport>();
        platform::HttpSession::shared().setTransport(fake);
        platform::Reachability::setOverride(true);
        holdFrameworkOwnCalls();
    }

    static platform::TimePoint minute(int m) {
        return defaultStartTime() + std::chrono::minutes(m);
    }
    static std::string wire(platform::TimePoint t) { return QVDateFormatter::stringFromDate(t); }

    /// A delivered position at minute `m`, its latitude telling it apart.
    static std::shared_ptr<PositionModel> delivered(int m) {
        return std::make_shared<PositionModel>(
            PositionModel::fromJson({{"timestamp", wire(minute(m))},
                                     {"confirmedAt", wire(minute(m))},
                                     {"lat", 45.0 + 0.001 * m},
                                     {"lng", 9.19},
                                     {"accuracy", 12.5},
                                     {"motionActivity", "walking"}}));
    }
    static std::vector<std::string> storedQueue() {
        return PersistentManager::shared()
            .readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED)
            .value_or(std::vector<std::string>{});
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
    static void settle() { platform::MainLoop::main().runUntilIdle(); }
    static void runFor(platform::Duration d) { platform::MainLoop::main().runFor(d); }

    std::shared_ptr<platform::FakeHttpTransport> fake;
};

}  // namespace quorvel::test
