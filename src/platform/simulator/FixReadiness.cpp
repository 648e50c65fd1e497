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
    ask_.reset();
    observer_ = nullptr;
    readiness_ = DeviceSimulator::FixReadiness{};
    session_.reset();
}

void FixReadinessWatch::watch(
    const DeviceSimulator::FixAsk& ask,
    std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer) {
    ask_ = ask;
    observer_ = std::move(observer);
}

std::optional<FixReadinessWatch::State> FixReadinessWatch::blocked() const {
    const SimulatorSettings& s = device_.settings_;
    if (!device_.lifecycle.processRunning()) {
        return State::NotRunning;
    }
    if (!s.locationServicesEnabled) {
        return State::ServicesOff;
    }
    switch (s.authorization) {
        case AuthorizationStatus::AuthorizedAlways:
            break;
        case AuthorizationStatus::AuthorizedWhenInUse:
            if (app().state() == ApplicationState::Background) {
                return State::WhenInUseInBackground;
            }
            break;
        case AuthorizationStatus::Denied:
            return State::Denied;
        case AuthorizationStatus::Restricted:
            return State::Restricted;
        case AuthorizationStatus::NotDetermined:
            // The app's first start asks for the motion permission, then for the location one:
            // while either prompt is up, the answer is to come.
            return device_.permissions.locationPromptShowing() ||
                           device_.permissions.motionPromptShowing()
                       ? State::PermissionPrompt
                       : State::NotDetermined;
    }
    // The OS's own rule for a manager of the app, one that allows background updates.
    if (!device_.updates.handsUpdates(true)) {
        return State::SuspendedWithoutLocationMode;
    }
    return std::nullopt;
}

FixReadinessWatch::State FixReadinessWatch::engine(TimePoint t, const TrueState& state) {
    if (!session_) {
        session_ = Session{appMayAsk_ ? t : t + std::chrono::seconds(1), std::nullopt, false};
    }
    Session& session = *session_;
    if (session.fine) {
        return State::Ready;
    }
    const SimulatorSettings& s = device_.settings_;
    const DeviceSimulator::FixAsk& ask = *ask_;
    const Environment env = device_.world.environmentAt(t, state);
    const double age = secondsBetween(session.start, t);
    // The engine's fix of this tick, delivered to the app's manager as the device delivers to
    // any: the first after the start, then one past the distance filter or markedly better.
    const double desired = Fixes::engineAccuracyFor(ask.desiredAccuracy);
    if (const auto c = age >= 0 ? device_.fixes.engineClass(age, env, desired) : std::nullopt) {
        const Fixes::Placed fix{ask.distanceFilter > 0.0
                                    ? device_.fixes.coordinateOf(*c, state.coordinate)
                                    : state.coordinate,
                                device_.fixes.accuracyOf(*c)};
        if (device_.fixes.isDelivered(session.last, fix, ask.distanceFilter)) {
            session.last = fix;
            if (fix.accuracy >= 0 && fix.accuracy <= ask.accepted) {
                session.fine = true;
                return State::Ready;
            }
        }
    }
    // None yet: whether a source there could hand one that fine, and when the first is warm.
    // Where none could, the device has shown it only once a source there handed its fixes: until
    // then it is warming up as any device does.
    const struct {
        bool there;
        Fixes::FixClass fixClass;
        double timeToFix;
    } sources[] = {{env.gps, Fixes::FixClass::Gps, s.gpsTimeToFix},
                   {env.wifi, Fixes::FixClass::Wifi, s.wifiTimeToFix},
                   {env.cell, Fixes::FixClass::Cell, s.cellTimeToFix}};
    std::optional<double> soonest;
    std::optional<double> soonestCoarse;
    bool coarseWarm = false;
    for (const auto& source : sources) {
        if (!source.there) {
            continue;
        }
        if (device_.fixes.couldBeAsFine(source.fixClass, ask.accepted)) {
            if (age >= source.timeToFix) {
                return State::CoarseFixes;
            }
            soonest = std::min(soonest.value_or(source.timeToFix), source.timeToFix);
        } else if (age >= source.timeToFix) {
            coarseWarm = true;
        } else {
            soonestCoarse = std::min(soonestCoarse.value_or(source.timeToFix), source.timeToFix);
        }
    }
    if (!soonest && (coarseWarm || !soonestCoarse)) {
        return State::NoFineSource;
    }
    if (!soonest) {
        soonest = soonestCoarse;
    }
    // The engine ticks once a second from its start.
    readiness_.warmAt =
        session.start + std::chrono::seconds(static_cast<long>(std::ceil(*soonest)));
    return State::WarmingUp;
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

void FixReadinessWatch::tick(TimePoint t, const TrueState& state) {
    if (!ask_) {
        return;
    }
    readiness_.warmAt.reset();
    State now;
    if (const auto kept = blocked()) {
        session_.reset();
        now = *kept;
    } else {
        now = engine(t, state);
    }
    readiness_.now = now;
    readiness_.seconds[static_cast<std::size_t>(now)] += 1.0;
    if (now == State::Ready && !readiness_.firstReadyAt) {
        readiness_.firstReadyAt = t;
    }
    if (observer_) {
        observer_(t, readiness_);
    }
}

}  // namespace quorvel::platform
