#pragma once
// The framework's own backend traffic against the backend emulator: the emulated backend with
// the framework's registration runs and module syncs let loose (the daily operations stay done,
// so a token fetch adds nothing of its own), and Core built and settled with the emulator's
// records of its start-up cleared.
#include <chrono>
#include <functional>
#include <string>

#include "facade/Core.h"
#include "registration/QVModelUtility.h"
#include "registration/RegisteringProcedure.h"
#include "registration_model/ModuleKeys.h"
#include "support/BackendFixture.h"

namespace quorvel::test {

class FrameworkBackendTest : public EmulatedBackendTest {
protected:
    /// `buildCore` false: Core is left for the test to build.
    explicit FrameworkBackendTest(bool buildCore = true) : buildCore_(buildCore) {}

    void SetUp() override {
        EmulatedBackendTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        RegisteringProcedure::resetProcessState();
        QVModelUtility::patchInProgress = false;
        if (buildCore_) {
            buildCoreSettled();
            emulator.clearRequests();
        }
    }

    /// Turns the main loop until `done` holds (or `limit` of virtual time passes), then until
    /// nothing is left to do.
    static bool runUntil(const std::function<bool()>& done,
                         platform::Duration limit = std::chrono::hours(1)) {
        const bool reached = platform::MainLoop::main().runUntil(done, limit);
        platform::MainLoop::main().runUntilIdle();
        return reached;
    }

    /// Builds Core and settles its start-up, with the registration runs it would start on its own
    /// ended at once: only the runs a test starts itself enrol.
    static void buildCoreSettled() {
        RegisteringProcedure::registeringModule = true;
        Core::sharedInstance();
        platform::MainLoop::main().runUntilIdle();
        RegisteringProcedure::registeringModule = false;
    }

    /// Client id, client secret and device id are all stored.
    static bool registered() { return ModuleKeys().isModuleRegistered(); }

    std::size_t received(const std::string& method, const std::string& pathPattern) const {
        return emulator.requestsTo(method, pathPattern).size();
    }

private:
    bool buildCore_;
};

}  // namespace quorvel::test
