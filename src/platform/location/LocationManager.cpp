/*
 * Forwards every LocationManager operation to the process's single LocationService from
 * locationService(). The manager itself keeps only its settings, its delegate pointer, its label
 * and the identifier the service issued. The constructor registers the manager and the destructor
 * unregisters it, so the service knows which managers exist. A delegate's destructor asks the
 * service to forget it; that is what stops callbacks reaching a delegate that managers hold only
 * as a raw pointer. Every delegate callback defaults to doing nothing, so a delegate overrides
 * only what it needs.
 */
#include "platform/location/LocationManager.h"

#include "platform/location/LocationService.h"

namespace quorvel::platform {

LocationManagerDelegate::~LocationManagerDelegate() {
    // Runs in the base destructor, after any derived delegate's destructor, so the service must
    // drop every pending callback to this pointer.
    locationService().forgetDelegate(this);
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
    // The identifier stays valid after the process is killed, which is why isLive asks by
    // identifier rather than by pointer.
    id_ = locationService().registerManager(this);
}

LocationManager::~LocationManager() {
    locationService().unregisterManager(this);
}

void LocationManager::instrumentFixUsed(const Location& fix, const std::string& origin) {
    locationService().fixUsed(fix, origin);
}

void LocationManager::setDelegate(LocationManagerDelegate* delegate) {
    delegate_ = delegate;
    // Only a non-null delegate is reported to the service, which then posts the authorisation to
    // it. Passing null only clears the pointer, as clearDelegate does.
    if (delegate != nullptr) {
        locationService().delegateAssigned(*this);
    }
}

void LocationManager::clearDelegate() {
    // The service is not told. Services this manager started keep running, but their callbacks
    // find no delegate and deliver nothing.
    delegate_ = nullptr;
}

void LocationManager::startUpdatingLocation() {
    locationService().startUpdatingLocation(*this);
}
void LocationManager::stopUpdatingLocation() {
    locationService().stopUpdatingLocation(*this);
}

void LocationManager::startMonitoringSignificantLocationChanges() {
    locationService().startSignificantChanges(*this);
}
void LocationManager::stopMonitoringSignificantLocationChanges() {
    locationService().stopSignificantChanges(*this);
}

void LocationManager::startMonitoring(const CircularRegion& region) {
    locationService().startMonitoring(*this, region);
}
void LocationManager::stopMonitoring(const CircularRegion& region) {
    locationService().stopMonitoring(*this, region);
}

std::vector<CircularRegion> LocationManager::monitoredRegions() const {
    // The set is app-wide, not just the regions this manager started.
    return locationService().monitoredRegions();
}

double LocationManager::maximumRegionMonitoringDistance() const {
    return locationService().maximumRegionMonitoringDistance();
}

void LocationManager::stopMonitoringVisits() {
    locationService().stopMonitoringVisits(*this);
}

std::optional<Location> LocationManager::location() const {
    // The service's last fix, which any manager or service may have produced.
    return locationService().lastLocation();
}

void LocationManager::requestAlwaysAuthorization() {
    // true asks for always authorisation; the when-in-use request below passes false.
    locationService().requestAuthorization(*this, true);
}
void LocationManager::requestWhenInUseAuthorization() {
    locationService().requestAuthorization(*this, false);
}

AuthorizationStatus LocationManager::authorizationStatus() {
    return locationService().authorizationStatus();
}

bool LocationManager::locationServicesEnabled() {
    return locationService().locationServicesEnabled();
}

bool LocationManager::isLive() const {
    return locationService().isLive(id_);
}

}  // namespace quorvel::platform
