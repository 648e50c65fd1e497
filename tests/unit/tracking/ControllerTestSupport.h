#pragma once
// Fixture of the tracking controller's tests: a host application with a mobile key, the location
// background mode and tracking switched on; Core (and with it the controller) is built by
// launch(). Tracker starts and stops, enrolment runs, module patches sent and popups are counted
// from what the device, the application, the backend and the user interface saw.
#include <memory>
#include <optional>
#include <string>

#include "TrackingTestSupport.h"
#include "facade/Core.h"
#include "platform/app/Application.h"
#include "platform/http/HttpSession.h"
#include "platform/ui/UserInterface.h"
#include "positions/PositionPersistence.h"
#include "registration_model/ModuleKeys.h"
#include "support/FakeHttpTransport.h"
#include "support/TransportSupport.h"
#include "tracking/ManagerLocationDelegate.h"
#include "visits/NewVisitEngine.h"

namespace quorvel::test {

/// What the framework did, counted.
struct ControllerCounts {
    std::size_t starts = 0;   // region tracker starts (its start's background task)
    std::size_t stops = 0;    // region tracker stops (its own significant-change service stopped)
    std::size_t retries = 0;  // enrolment runs that asked the backend (their step task)
    std::size_t patches = 0;  // module PATCH requests the backend received
    std::size_t popups = 0;   // alerts presented
    bool operator==(const ControllerCounts& o) const {
        return starts == o.starts && stops == o.stops && retries == o.retries &&
               patches == o.patches && popups == o.popups;
    }
    ControllerCounts operator-(const ControllerCounts& o) const {
        return {starts - o.starts, stops - o.stops, retries - o.retries, patches - o.patches,
                popups - o.popups};
    }
};

inline std::ostream& operator<<(std::ostream& out, const ControllerCounts& c) {
    return out << "{starts " << c.starts << ", stops " << c.stops << ", retries " << c.retries
               << ", patches " << c.patches << ", popups " << c.popups << "}";
}

class ControllerTest : public TrackingTest {
protected:
    void SetUp() override {
        TrackingTest::SetUp();
        unregisterDevice();  // each test says whether the device is enrolled
        // A backend that grants every token and answers nothing else: an enrolment run ends
        // without the client app (to be retried later), a module sync without an answer, so
        // that the next one is sent again in full.
        backend = std::make_shared<platform::FakeHttpTransport>();
        backend->on(
            platform::HttpMethod::Post, "*/oauth2/token",
            platform::FakeReply::json(
                200, {{"access_token", "t"}, {"token_type", "Bearer"}, {"expires_in", 3600}}));
        platform::HttpSession::shared().setTransport(backend);
    }

    platform::PlistValue::Dictionary hostInfo() const override {
        auto info = TrackingTest::hostInfo();
        info["QVMobileKey"] = "mobile-key-under-test";
        return info;
    }

    /// Builds Core with its controller and lets the start-up step and the controller's first
    /// authorisation report run.
    void launch() {
        Core::sharedInstance();
        loop.runUntilIdle();
    }

    static ManagerLocationDelegate& controller() {
        return Core::sharedInstance().getManagerLocation();
    }

    static void registerDevice() { storeRegistration("client-id", "client-secret", "device-1"); }
    static void unregisterDevice() { ModuleKeys().unRegisterModule(); }

    /// The visit engine's last accepted position, last confirmed `age` seconds ago after a stay
    /// of `stay` seconds; none when absent.
    void setLastAcceptedAge(std::optional<double> age, double stay = 0.0) {
        auto& holder = NewVisitEngine::shared().lastAccepted;
        if (!age) {
            holder.delete_();
            return;
        }
        const auto location = fix(home, 10.0, -*age - stay);
        auto position = std::make_shared<PositionModelWrapped>(
            record(location), location.timestamp(), location.timestamp());
        position->setBothConfirmAt(location.timestamp() + platform::seconds(stay));
        holder.setPosition(position);
    }

    ControllerCounts counts() {
        const auto& app = platform::Application::shared();
        return {app.backgroundTasksBegun("QV-Corvin"),
                sim.stats().locationTotal("regionsTracker.slcTracker").slcStops,
                app.backgroundTasksBegun("RegisteringProcedure"),
                backend->requestsMatching(platform::HttpMethod::Patch, "*/modules/device-1").size(),
                platform::UserInterface::shared().presentations().size()};
    }

    std::shared_ptr<platform::FakeHttpTransport> backend;
};

}  // namespace quorvel::test
