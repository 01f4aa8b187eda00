#include "location/KelvaneLocationController.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/Identity.h"
#include "location/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneHttpClient.h"
#include "model/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "platform/Log.h"

namespace kelvane {

using platform::AuthorizationStatus;
using platform::Platform;

namespace {

constexpr double kDesiredAccuracyThreeKilometers = 3000;
constexpr double kDistanceFilterMetres = 100;

using platform::logLine;

template <class F>
void guarded(const F& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logLine(std::string("Location task failed: ") + e.what());
  } catch (...) {
    logLine("Location task failed");
  }
}

// Runs `f` on the main thread: at once when already there, posted otherwise. This is what
// serialises the controller's work, whichever thread calls.
template <class F>
void onMain(F f) {
  auto& main = *Platform::current().mainThread;
  if (main.isCurrent()) {
    f();
    return;
  }
  main.post([f = std::move(f)] { guarded(f); });
}

bool isAuthorized(AuthorizationStatus s) {
  return s == AuthorizationStatus::AuthorizedAlways || s == AuthorizationStatus::AuthorizedWhenInUse;
}

bool inForeground() { return Platform::current().application->state() == platform::ApplicationState::Active; }

// "%.8f", whatever the process's locale.
std::string degreesText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 8);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

// The "Location" opt-in, as the facade records it.
void recordLocationOptIn(bool flag) {
  KelvaneTag tag;
  tag.setCategory(std::string("opt_in"));
  tag.setName("Location");
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  if (flag) {
    client.addAttachedTagToQueue(std::move(tag));
  } else {
    client.addRemovedTagToQueue(std::move(tag));
  }
}

// Great-circle metres on a sphere of the earth's mean radius: within 1% of the geodesic.
double sphericalDistance(const LocationCoordinate2D& a, const LocationCoordinate2D& b) {
  constexpr double kRadius = 6371008.8, kRad = M_PI / 180;
  const double dLat = (b.latitude - a.latitude) * kRad, dLon = (b.longitude - a.longitude) * kRad;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

// Sets each trigger's distance from `here`: the geodesic for every trigger that can be among
// the `nearest` closest, a larger spherical estimate for the others (which keeps them out of
// the first `nearest` places). The estimate is within kError of the geodesic, so a trigger
// whose estimate exceeds the nearest-th smallest estimate by more than that can never make it.
// A centre off the earth gets an infinite distance.
void measureDistances(std::vector<KelvaneLocationEventTrigger>& triggers, const LocationCoordinate2D& here,
                      std::size_t nearest) {
  constexpr double kError = 0.01;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<double> rough(triggers.size());
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const auto c = triggers[i].dot_coordinate();
    rough[i] = c.isValid() && here.isValid() ? sphericalDistance(c, here) : kInfinity;
  }
  double bound = kInfinity;
  if (triggers.size() > nearest && nearest > 0) {
    std::vector<double> sorted = rough;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(nearest - 1), sorted.end());
    bound = sorted[nearest - 1] * (1 + kError) / (1 - kError) + 1;
  }
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    if (rough[i] <= bound) {
      const double d = platform::distanceBetween(triggers[i].dot_coordinate(), here);
      triggers[i].setDistance(std::isnan(d) ? kInfinity : d);
    } else {
      triggers[i].setDistance(rough[i]);
    }
  }
}

}  // namespace

KelvaneLocationController& KelvaneLocationController::sharedInstance() {
  // Never destroyed: the manager may report until the process ends. The manager is set up
  // after the one-time creation, so that no platform code runs inside a static initialiser
  // (a manager that calls back into the controller at once finds it ready).
  static KelvaneLocationController* instance = new KelvaneLocationController();
  if (!instance->configured_.exchange(true)) {
    instance->manager_->setDesiredAccuracy(kDesiredAccuracyThreeKilometers);
    instance->manager_->setDistanceFilter(kDistanceFilterMetres);
    instance->manager_->setDelegate(instance->self_);
  }
  return *instance;
}

KelvaneLocationController::KelvaneLocationController()
    : manager_(Platform::current().locationManager), geocoder_(Platform::current().reverseGeocoder) {
  self_ = std::shared_ptr<platform::LocationManagerDelegate>(static_cast<platform::LocationManagerDelegate*>(this),
                                                             [](platform::LocationManagerDelegate*) {});
}

// --- permission --------------------------------------------------------------------------

void KelvaneLocationController::checkLocationServiceAlwaysAuthorization() {
  onMain([this] {
    const auto status = manager_->authorizationStatus();
    if (status == AuthorizationStatus::Restricted || status == AuthorizationStatus::Denied) {
      logLine("Authorization Status Restricted or Denied");
    } else if (status == AuthorizationStatus::AuthorizedAlways) {
      return;
    }
    auto manager = manager_;
    if (inForeground()) {
      if (!manager->canRequestAlwaysAuthorization()) return;
      logLine("Requesting Always Authorization");
      Platform::current().mainThread->post([manager] { guarded([&] { manager->requestAlwaysAuthorization(); }); });
      return;
    }
    logLine("Authorization status not determined and Application is not in foreground.");
    Platform::current().mainThread->post([manager] {
      guarded([&] {
        if (!manager->canRequestAlwaysAuthorization()) return;
        logLine("Requesting Always Authorization");
        manager->requestAlwaysAuthorization();
      });
    });
  });
}

void KelvaneLocationController::checkLocationServiceInUseAuthorization() {
  onMain([this] {
    const auto status = manager_->authorizationStatus();
    if (status == AuthorizationStatus::Restricted || status == AuthorizationStatus::Denied) {
      logLine("Authorization Status Restricted or Denied");
      return;
    }
    if (isAuthorized(status)) return;
    auto manager = manager_;
    if (inForeground()) {
      if (!manager->canRequestWhenInUseAuthorization()) return;
    } else {
      logLine("Authorization status not determined and Application is not in foreground.");
    }
    Platform::current().mainThread->post([manager] {
      guarded([&] {
        if (!manager->canRequestWhenInUseAuthorization()) return;
        logLine("Requesting When In Use Authorization");
        manager->requestWhenInUseAuthorization();
      });
    });
  });
}

void KelvaneLocationController::didChangeAuthorizationStatus(platform::LocationManager&, AuthorizationStatus status) {
  onMain([this, status] {
    if (isAuthorized(status)) {
      if (kelvaneappstorage::sharedInstance().should_sync_location()) manager_->startUpdatingLocation();
      recordLocationOptIn(true);
    } else if (status == AuthorizationStatus::Restricted || status == AuthorizationStatus::Denied) {
      recordLocationOptIn(false);
    }
  });
}

// --- updates -------------------------------------------------------------------------------

void KelvaneLocationController::startUpdatingLocation() {
  onMain([this] {
    if (isAuthorized(manager_->authorizationStatus()) && kelvaneappstorage::sharedInstance().should_sync_location())
      manager_->startUpdatingLocation();
  });
}

void KelvaneLocationController::stopUpdatingLocation() {
  onMain([this] {
    if (isAuthorized(manager_->authorizationStatus())) manager_->stopUpdatingLocation();
  });
}

void KelvaneLocationController::startMonitoringSignificantLocationChanges() {
  onMain([this] {
    manager_->stopUpdatingLocation();
    manager_->startMonitoringSignificantLocationChanges();
  });
}

void KelvaneLocationController::stopMonitoringSignificantLocationChanges() {
  onMain([this] {
    manager_->stopMonitoringSignificantLocationChanges();
    manager_->startUpdatingLocation();
  });
}

bool KelvaneLocationController::isUpdatingLocation() const { return manager_->isUpdatingLocation(); }

void KelvaneLocationController::didUpdateToLocation(platform::LocationManager&, const platform::Location& location,
                                                    const std::optional<platform::Location>&) {
  onMain([this, location] {
    const std::string latitude = degreesText(location.coordinate.latitude);
    const std::string longitude = degreesText(location.coordinate.longitude);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latitude_ = latitude;
      longitude_ = longitude;
    }
    auto& storage = kelvaneappstorage::sharedInstance();
    storage.setLocation_latitude(latitude);
    storage.setLocation_longitude(longitude);
    // The report carries the coordinates that were geocoded, even when a later position has
    // come in meanwhile.
    geocoder_->reverseGeocodeLocation(location,
                                      [this, latitude, longitude](const std::vector<platform::Placemark>& placemarks,
                                                                  const std::optional<KLError>& error) {
                                        onMain([=] { geocoded(latitude, longitude, placemarks, error); });
                                      });
    updateEventTriggersWithCurrentLocation(location);
  });
}

void KelvaneLocationController::geocoded(const std::string& latitude, const std::string& longitude,
                                         const std::vector<platform::Placemark>& placemarks,
                                         const std::optional<KLError>& error) {
  if (error) {
    logLine("Geocode failed with error: " + error->description());
    return;
  }
  std::string city, country;
  if (!placemarks.empty()) {
    city = placemarks.front().locality.value_or("");
    country = placemarks.front().country.value_or("");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    city_ = city;
    country_ = country;
  }
  auto& storage = kelvaneappstorage::sharedInstance();
  storage.setLocation_city(city);
  storage.setLocation_country(country);
  KelvaneHttpClient::sharedHTTPClient().updateLocationWithLatitude(latitude, longitude, city, country);
}

void KelvaneLocationController::didFailWithError(platform::LocationManager&, const KLError& error) {
  logLine("didFailWithError: " + error.description());
}

// --- geofences -----------------------------------------------------------------------------

platform::CircularRegion KelvaneLocationController::getCLCircularRegionFromTrigger(
    const KelvaneLocationEventTrigger& trigger) const {
  platform::CircularRegion region;
  region.center = trigger.dot_coordinate();
  const double radius = trigger.radius();
  region.radius = std::min(std::isnan(radius) ? 0.0 : radius, manager_->maximumRegionMonitoringDistance());
  region.identifier = trigger.notification_id().value_or("");
  region.notifyOnEntry = trigger.trigger_type() == EventTriggerTypeEnterLocation;
  region.notifyOnExit = trigger.trigger_type() == EventTriggerTypeExitLocation;
  return region;
}

void KelvaneLocationController::startMonitoringLocationEventTrigger(const KelvaneLocationEventTrigger& trigger) {
  onMain([this, trigger] {
    if (!manager_->isMonitoringAvailableForCircularRegions()) return;
    manager_->startMonitoringForRegion(getCLCircularRegionFromTrigger(trigger));
  });
}

void KelvaneLocationController::addLocationEventTrigger(const KelvaneLocationEventTrigger& trigger) {
  startMonitoringLocationEventTrigger(trigger);
}

void KelvaneLocationController::stopRegionsWithIdentifier(const std::string& identifier) {
  for (const auto& region : manager_->monitoredRegions())
    if (region.identifier == identifier) manager_->stopMonitoringForRegion(region);
}

void KelvaneLocationController::removeLocationEventTrigger(const KelvaneLocationEventTrigger& trigger) {
  removeLocationEventTriggerForNotificationId(trigger.notification_id().value_or(""));
}

void KelvaneLocationController::removeLocationEventTriggerForNotificationId(const std::string& notificationId) {
  onMain([this, notificationId] { stopRegionsWithIdentifier(notificationId); });
}

void KelvaneLocationController::stopMonitoringAllLocationEventTriggers() {
  onMain([this] {
    for (const auto& region : manager_->monitoredRegions()) manager_->stopMonitoringForRegion(region);
  });
}

void KelvaneLocationController::updateEventTriggersWithCurrentLocation(const platform::Location& location) {
  onMain([this, location] {
    stopMonitoringAllLocationEventTriggers();
    auto triggers = KelvaneEventTriggerController::sharedInstance().getLocationEventTriggers();
    measureDistances(triggers, location.coordinate, kMonitoredTriggerLimit);
    // Only the nearest few matter: order those, by distance and then by store order.
    std::vector<std::size_t> order(triggers.size());
    std::iota(order.begin(), order.end(), 0);
    const std::size_t count = std::min(kMonitoredTriggerLimit, order.size());
    std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](std::size_t a, std::size_t b) {
      const double da = triggers[a].distance(), db = triggers[b].distance();
      return da < db || (da == db && a < b);
    });
    for (std::size_t i = 0; i < count; ++i) {
      const auto& t = triggers[order[i]];
      if (std::isinf(t.distance())) break;
      startMonitoringLocationEventTrigger(t);
    }
  });
}

void KelvaneLocationController::didEnterRegion(platform::LocationManager&, const platform::CircularRegion& region) {
  KelvaneEventTriggerController::sharedInstance().triggerEventWithIdentifier(region.identifier);
}

void KelvaneLocationController::didExitRegion(platform::LocationManager&, const platform::CircularRegion& region) {
  KelvaneEventTriggerController::sharedInstance().triggerEventWithIdentifier(region.identifier);
}

// --- state ---------------------------------------------------------------------------------

std::string KelvaneLocationController::latitudeString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latitude_;
}
std::string KelvaneLocationController::longitudeString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return longitude_;
}
std::string KelvaneLocationController::cityString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return city_;
}
std::string KelvaneLocationController::countryString() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return country_;
}

}  // namespace kelvane
