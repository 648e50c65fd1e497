// Whether the simulated device could hand the app a fix it accepts (see FixReadiness.h).
#include "platform/simulator/FixReadiness.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

FixReadinessWatch::FixReadinessWatch(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

void FixReadinessWatch::resetState(ResetDepth depth) {
    forgetProcess();
    if (depth == ResetDepth::Everything) {
        reset();
    }
}

void FixReadinessWatch::reset() {
    ++changes_;
    appMayAsk_ = true;
    accuracy_.reset();
    observer_ = nullptr;
    readiness_ = DeviceSimulator::FixReadiness{};
    engineStart_.reset();
}

void FixReadinessWatch::watch(
    double accuracy,
    std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer) {
    accuracy_ = accuracy;
    observer_ = std::move(observer);
}

const char* FixReadinessWatch::why(TimePoint t) {
    const SimulatorSettings& s = device_.settings_;
    const char* blocked = nullptr;
    if (!device_.lifecycle.processRunning()) {
        blocked = "notRunning";
    } else if (!s.locationServicesEnabled) {
        blocked = "servicesOff";
    } else {
        switch (s.authorization) {
            case AuthorizationStatus::AuthorizedAlways:
                break;
            case AuthorizationStatus::AuthorizedWhenInUse:
                if (app().state() == ApplicationState::Background) {
                    blocked = "whenInUseInBackground";
                }
                break;
            case AuthorizationStatus::Denied:
                blocked = "denied";
                break;
            case AuthorizationStatus::Restricted:
                blocked = "restricted";
                break;
            case AuthorizationStatus::NotDetermined:
                // The app's first start asks for the motion permission, then for the location
                // one: while either prompt is up, the answer is to come.
                blocked = device_.permissions.locationPromptShowing() ||
                                  device_.permissions.motionPromptShowing()
                              ? "permissionPrompt"
                              : "notDetermined";
                break;
        }
    }
    if (blocked != nullptr) {
        engineStart_.reset();
        return blocked;
    }
    if (!engineStart_) {
        engineStart_ = appMayAsk_ ? t : t + std::chrono::seconds(1);
    }
    // A class is fine enough when its typical fix is: GPS and cell report an accuracy that
    // varies about a mean within bounds, Wi-Fi one figure.
    const Environment env = device_.world.environmentAt(t);
    const double age = secondsBetween(*engineStart_, t);
    const double gpsAccuracy = std::clamp(s.gpsAccuracyMean, s.gpsAccuracyMin, s.gpsAccuracyMax);
    const double cellAccuracy =
        std::clamp(s.cellAccuracyMean, s.cellAccuracyMin, s.cellAccuracyMax);
    const struct {
        bool there;
        double accuracy;
        double timeToFix;
    } sources[] = {{env.gps, gpsAccuracy, s.gpsTimeToFix},
                   {env.wifi, s.wifiAccuracy, s.wifiTimeToFix},
                   {env.cell, cellAccuracy, s.cellTimeToFix}};
    std::optional<double> soonest;
    for (const auto& source : sources) {
        if (source.there && source.accuracy <= *accuracy_) {
            if (age >= source.timeToFix) {
                return "ready";
            }
            soonest = std::min(soonest.value_or(source.timeToFix), source.timeToFix);
        }
    }
    if (!soonest) {
        return "noFineSource";
    }
    // The engine ticks once a second from its start.
    readiness_.warmAt =
        *engineStart_ + std::chrono::seconds(static_cast<long>(std::ceil(*soonest)));
    return "warmingUp";
}

void FixReadinessWatch::permissionChanged() {
    appMayAsk_ = false;
    const std::uint64_t change = ++changes_;
    MainLoop::main().post(
        [this, change] {
            if (change == changes_) {
                appMayAsk_ = true;
            }
        },
        TaskDomain::System);
}

void FixReadinessWatch::tick(TimePoint t) {
    if (!accuracy_) {
        return;
    }
    readiness_.warmAt.reset();
    const char* now = why(t);
    readiness_.now = now;
    readiness_.seconds[now] += 1.0;
    if (readiness_.now == "ready" && !readiness_.firstReadyAt) {
        readiness_.firstReadyAt = t;
    }
    if (observer_) {
        observer_(t, readiness_);
    }
}

}  // namespace quorvel::platform
