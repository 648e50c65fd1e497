// stand-in until the owning subsystem lands
#include "tracking/ManagerLocationDelegate.h"

#include "diagnostics/Log.h"
#include "facade/Core.h"
#include "facade/Costants.h"
#include "platform/app/Application.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackerManager.h"

namespace quorvel {

ManagerLocationDelegate::ManagerLocationDelegate(double granularity)
    : granularity(floored(granularity)) {}

double ManagerLocationDelegate::floored(double value) const {
    const double minimum = Costants::MINIMUM_ACCURACY_ALLOWED;
    if (value < minimum) {
        Log::logDebugMode("Minimum granularity is " + toString(std::optional<double>(minimum)) +
                          "mt, granularity set to " + toString(std::optional<double>(minimum)) +
                          ". (You asked " + toString(std::optional<double>(value)) + ")");
        return minimum;
    }
    return value;
}

void ManagerLocationDelegate::start(bool isBackgroundFetch) {
    if (Core::sharedInstance().isTrackingActive()) {
        recalculateTrackers(isBackgroundFetch);
    }
}

void ManagerLocationDelegate::stopAll() {
    Log::logBehaviour("locManager - stoppingTracker");
    TrackerManager::shared().stopTracking();
}

double ManagerLocationDelegate::getGranularity() const {
    return granularity;
}

void ManagerLocationDelegate::setGranularity(double value) {
    granularity = floored(value);
    TrackerManager::shared().setGranularity(granularity);
}

void ManagerLocationDelegate::changeState(int newState) {
    const auto appState = platform::Application::shared().state();
    if (appState == platform::ApplicationState::Background) {
        showingIosPopup = false;
    }
    PersistentManager::shared().storeInt(Costants::APPLICATION_STATE_INTERNAL, newState);
    Log::logBehaviour("locManager - received new state " + std::to_string(newState) +
                      ", while ios state is: " + std::to_string(static_cast<int>(appState)));
    if (state == BACKGROUND && newState == BACKGROUND) {
        state = INACTIVE;
        Log::logBehaviour("locManager - detection double background state -> terminate");
    } else {
        state = newState;
    }
    recalculateTrackers(false);
}

bool ManagerLocationDelegate::isLocationTrackingAvailable() {
    Log::logDebugMode("Location tracking is not available yet");
    return false;
}

void ManagerLocationDelegate::recalculateTrackers(bool isBackgroundFetch) {
    Log::logBehaviour("locManager - recalculating trackers, state " + std::to_string(state) +
                      ", background fetch " + (isBackgroundFetch ? "true" : "false"));
}

}  // namespace quorvel
