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
#include "store/KelvaneStoreController.h"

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

// --- the box around a position ----------------------------------------------------------

constexpr double kFirstSearchRadius = 250;  // metres
// On the WGS84 ellipsoid a path between two points is at least as long as the meridian arc
// between their latitudes (the meridian's radius of curvature is at least a(1 - e²)), and its
// run in longitude at latitude φ costs at least a·cos φ per radian (the parallel's radius is
// N·cos φ with N ≥ a). The constants are taken slightly smaller, which only widens the box.
constexpr double kMinMeridianRadius = 6335439.0 * 0.9999;
constexpr double kEquatorialRadius = 6378137.0 * 0.9999;
// Beyond this no two points of the earth are apart (half a meridian is 20,003,931 m).
constexpr double kFarthest = 20.1e6;
// Widens every box edge: the index keeps its bounds in single precision (rounded outwards).
constexpr double kSlackDegrees = 1e-5;

// Boxes (one, or two across the antimeridian) holding every point within `radius` of `here`.
std::vector<KelvaneStoreController::CentreBox> boxAround(const LocationCoordinate2D& here, double radius) {
  using Box = KelvaneStoreController::CentreBox;
  constexpr double kDegrees = 180 / M_PI;
  if (radius >= kFarthest) return {Box{-90, 90, -180, 180}};
  const double dLat = radius / kMinMeridianRadius * kDegrees + kSlackDegrees;
  const double south = here.latitude - dLat, north = here.latitude + dLat;
  if (south <= -90 || north >= 90) return {Box{std::max(south, -90.0), std::min(north, 90.0), -180, 180}};
  // Along the path the latitude stays within the band, so the parallels are no smaller than
  // the one nearest the pole.
  const double farthestLatitude = std::max(std::fabs(south), std::fabs(north));
  const double dLon = radius / (kEquatorialRadius * std::cos(farthestLatitude / kDegrees)) * kDegrees + kSlackDegrees;
  if (dLon >= 180) return {Box{south, north, -180, 180}};
  const double west = here.longitude - dLon, east = here.longitude + dLon;
  if (west < -180) return {Box{south, north, -180, east}, Box{south, north, west + 360, 180}};
  if (east > 180) return {Box{south, north, west, 180}, Box{south, north, -180, east - 360}};
  return {Box{south, north, west, east}};
}

// The next search radius when `found` centres are not enough for `wanted`: about as much more
// area as the density seen so far needs.
double grownRadius(double radius, std::size_t found, std::size_t wanted) {
  // Steps of 1.5 at least: the last step overshoots by at most that much, and the box (a
  // square around a circle) then holds few rows beyond those needed, even from outside a dense area.
  if (found == 0) return radius * 1.5;
  return radius * std::max(1.5, 1.3 * std::sqrt(static_cast<double>(wanted) / static_cast<double>(found)));
}

// The entries of `centres` that can be among the `count` nearest to `here`. The index's
// centres are within kIndexSlack metres of the rows' and the spherical distance within
// kSphereError of the geodesic, so an entry whose estimate exceeds the count-th smallest one by
// the bound below is farther than each of those count entries, whatever the exact figures.
std::vector<KelvaneStoreController::IndexedCentre> keepPossiblyNearest(
    std::vector<KelvaneStoreController::IndexedCentre> centres, const LocationCoordinate2D& here, std::size_t count) {
  constexpr double kSphereError = 0.01, kIndexSlack = 10;
  if (centres.size() <= count) return centres;
  std::vector<double> rough(centres.size());
  for (std::size_t i = 0; i < centres.size(); ++i)
    rough[i] = sphericalDistance({centres[i].latitude, centres[i].longitude}, here);
  std::vector<double> sorted = rough;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(count - 1), sorted.end());
  const double bound = (sorted[count - 1] + kIndexSlack) * (1 + kSphereError) / (1 - kSphereError) + kIndexSlack + 1;
  std::vector<KelvaneStoreController::IndexedCentre> kept;
  for (std::size_t i = 0; i < centres.size(); ++i)
    if (rough[i] <= bound) kept.push_back(centres[i]);
  return kept;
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

std::vector<KelvaneLocationEventTrigger> KelvaneLocationController::nearestOf(
    std::vector<KelvaneLocationEventTrigger> triggers, const LocationCoordinate2D& here, std::size_t count) {
  measureDistances(triggers, here, count);
  // Only the nearest few matter: order those, by distance and then by store order.
  std::vector<std::size_t> order(triggers.size());
  std::iota(order.begin(), order.end(), 0);
  const std::size_t n = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<long>(n), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      const double da = triggers[a].distance(), db = triggers[b].distance();
                      return da < db || (da == db && a < b);
                    });
  std::vector<KelvaneLocationEventTrigger> nearest;
  for (std::size_t i = 0; i < n; ++i) {
    auto& t = triggers[order[i]];
    if (std::isinf(t.distance())) break;
    nearest.push_back(std::move(t));
  }
  return nearest;
}

std::vector<KelvaneLocationEventTrigger> KelvaneLocationController::nearestStoredTriggers(
    const LocationCoordinate2D& here, std::size_t count) {
  if (!here.isValid() || count == 0) return {};
  auto& store = KelvaneStoreController::sharedInstance();
  auto rowsOf = [&](const std::vector<KelvaneStoreController::IndexedCentre>& centres) {
    std::vector<std::int64_t> ids;
    ids.reserve(centres.size());
    for (const auto& c : centres) ids.push_back(c.rowId);
    std::vector<KelvaneLocationEventTrigger> out;
    for (const auto& t : store.getLocationEventTriggersWithRowIds(std::move(ids)))
      out.push_back(KelvaneLocationEventTrigger::configurationFromRLMLocationEventTrigger(t));
    return out;
  };
  double radius = kFirstSearchRadius;
  for (;;) {
    const auto boxes = boxAround(here, radius);
    const bool wholeEarth = boxes.size() == 1 && boxes.front().minLatitude <= -90 && boxes.front().maxLatitude >= 90 &&
                            boxes.front().minLongitude <= -180 && boxes.front().maxLongitude >= 180;
    auto centres = store.getLocationEventTriggerCentresInBoxes(boxes);
    if (!centres)
      return nearestOf(KelvaneEventTriggerController::sharedInstance().getLocationEventTriggers(), here, count);
    if (centres->size() < count && !wholeEarth) {
      radius = grownRadius(radius, centres->size(), count);
      continue;
    }
    // Only the rows that can be among the nearest are read (see keepPossiblyNearest).
    const std::size_t inBox = centres->size();
    auto kept = keepPossiblyNearest(std::move(*centres), here, count);
    auto nearest = nearestOf(rowsOf(kept), here, count);
    if (nearest.size() < count && kept.size() < inBox) {
      // Rows whose centre reads otherwise than the index says: take every row of the box.
      nearest = nearestOf(rowsOf(store.getLocationEventTriggerCentresInBoxes(boxes).value_or(
                              std::vector<KelvaneStoreController::IndexedCentre>{})),
                          here, count);
    }
    // Every centre outside the box is farther than `radius`: once `count` of those found are
    // nearer than that, no centre outside can be among them, nor tie with the last.
    if (wholeEarth || (nearest.size() == count && nearest.back().distance() < radius)) return nearest;
    radius =
        nearest.size() == count ? nearest.back().distance() * 1.01 + 1 : grownRadius(radius, nearest.size(), count);
  }
}

void KelvaneLocationController::updateEventTriggersWithCurrentLocation(const platform::Location& location) {
  onMain([this, location] {
    stopMonitoringAllLocationEventTriggers();
    for (const auto& t : nearestStoredTriggers(location.coordinate, kMonitoredTriggerLimit))
      startMonitoringLocationEventTrigger(t);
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
