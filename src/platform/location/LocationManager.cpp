#include "platform/location/LocationManager.h"

#include "platform/location/DeviceSimulator.h"

namespace quorvel::platform {

LocationManagerDelegate::~LocationManagerDelegate() {
    DeviceSimulator::shared().forgetDelegate(this);
}

void LocationManagerDelegate::didChangeAuthorization(LocationManager&, AuthorizationStatus) {}
void LocationManagerDelegate::didUpdateLocations(LocationManager&, const std::vector<Location>&) {}
void LocationManagerDelegate::didEnterRegion(LocationManager&, const CircularRegion&) {}
void LocationManagerDelegate::didExitRegion(LocationManager&, const CircularRegion&) {}
void LocationManagerDelegate::didFailWithError(LocationManager&, const LocationError&) {}
void LocationManagerDelegate::monitoringDidFail(LocationManager&,
                                                const std::optional<CircularRegion>&,
                                                const LocationError&) {}
void LocationManagerDelegate::didPauseLocationUpdates(LocationManager&) {}
void LocationManagerDelegate::didResumeLocationUpdates(LocationManager&) {}
void LocationManagerDelegate::didVisit(LocationManager&, const Visit&) {}

LocationManager::LocationManager() {
    id_ = DeviceSimulator::shared().registerManager(this);
}

LocationManager::~LocationManager() {
    DeviceSimulator::shared().unregisterManager(this);
}

void LocationManager::instrumentFixUsed(const Location& fix, const std::string& origin) {
    DeviceSimulator::shared().fixUsed(fix, origin);
}

void LocationManager::setDelegate(LocationManagerDelegate* delegate) {
    delegate_ = delegate;
    if (delegate != nullptr) {
        DeviceSimulator::shared().delegateAssigned(*this);
    }
}

void LocationManager::clearDelegate() {
    delegate_ = nullptr;
}

void LocationManager::startUpdatingLocation() {
    DeviceSimulator::shared().startUpdatingLocation(*this);
}
void LocationManager::stopUpdatingLocation() {
    DeviceSimulator::shared().stopUpdatingLocation(*this);
}

void LocationManager::startMonitoringSignificantLocationChanges() {
    DeviceSimulator::shared().startSignificantChanges(*this);
}
void LocationManager::stopMonitoringSignificantLocationChanges() {
    DeviceSimulator::shared().stopSignificantChanges(*this);
}

void LocationManager::startMonitoring(const CircularRegion& region) {
    DeviceSimulator::shared().startMonitoring(*this, region);
}
void LocationManager::stopMonitoring(const CircularRegion& region) {
    DeviceSimulator::shared().stopMonitoring(*this, region);
}

std::vector<CircularRegion> LocationManager::monitoredRegions() const {
    return DeviceSimulator::shared().monitoredRegions();
}

double LocationManager::maximumRegionMonitoringDistance() const {
    return DeviceSimulator::shared().settings().maximumRegionMonitoringDistance;
}

void LocationManager::stopMonitoringVisits() {
    DeviceSimulator::shared().stopMonitoringVisits(*this);
}

std::optional<Location> LocationManager::location() const {
    return DeviceSimulator::shared().lastLocation();
}

void LocationManager::requestAlwaysAuthorization() {
    DeviceSimulator::shared().requestAuthorization(*this, true);
}
void LocationManager::requestWhenInUseAuthorization() {
    DeviceSimulator::shared().requestAuthorization(*this, false);
}

AuthorizationStatus LocationManager::authorizationStatus() {
    return DeviceSimulator::shared().authorizationStatus();
}

bool LocationManager::locationServicesEnabled() {
    return DeviceSimulator::shared().locationServicesEnabled();
}

bool LocationManager::isLive() const {
    return DeviceSimulator::shared().isLive(id_);
}

}  // namespace quorvel::platform
