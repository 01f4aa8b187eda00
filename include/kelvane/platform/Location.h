#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/Types.h"
#include "kelvane/platform/Executor.h"

namespace kelvane {

/// A point on the earth, in degrees (WGS84).
struct KELVANE_API LocationCoordinate2D {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const LocationCoordinate2D& o) const { return latitude == o.latitude && longitude == o.longitude; }
  /// Latitude in [-90, 90] and longitude in [-180, 180], both finite.
  bool isValid() const;
};

}  // namespace kelvane

/// The device's location services: where the device is, circular-region monitoring and
/// reverse geocoding.
namespace kelvane::platform {

class Clock;
class Console;

/// Who may read the device's location.
enum class AuthorizationStatus : int {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AuthorizedAlways = 3,
  AuthorizedWhenInUse = 4,
};
KELVANE_API const char* authorizationStatusName(AuthorizationStatus status);

/// One position fix.
struct KELVANE_API Location {
  LocationCoordinate2D coordinate;
  double altitude = 0;            // metres
  double horizontalAccuracy = 0;  // metres; negative: the coordinate is not valid
  std::optional<Date> timestamp;  // when the fix was taken
};

/// Metres between two points along the WGS84 ellipsoid (the geodesic); NaN when a point is
/// not a valid coordinate.
KELVANE_API double distanceBetween(const LocationCoordinate2D& a, const LocationCoordinate2D& b);

/// A circle to watch. Identifiers are unique among the monitored regions: monitoring a
/// region with an identifier already in use replaces the old one.
struct KELVANE_API CircularRegion {
  LocationCoordinate2D center;
  double radius = 0;  // metres
  std::string identifier;
  bool notifyOnEntry = true;
  bool notifyOnExit = true;
  bool operator==(const CircularRegion& o) const {
    return center == o.center && radius == o.radius && identifier == o.identifier && notifyOnEntry == o.notifyOnEntry &&
           notifyOnExit == o.notifyOnExit;
  }
  bool containsCoordinate(const LocationCoordinate2D& c) const;
};

class LocationManager;

/// What a location manager reports. Every method is optional.
class KELVANE_API LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  /// A new position; `oldLocation` is the one delivered before it, if any.
  virtual void didUpdateToLocation(LocationManager&, const Location& newLocation,
                                   const std::optional<Location>& oldLocation) {}
  virtual void didFailWithError(LocationManager&, const KLError& error) {}
  virtual void didChangeAuthorizationStatus(LocationManager&, AuthorizationStatus status) {}
  virtual void didEnterRegion(LocationManager&, const CircularRegion& region) {}
  virtual void didExitRegion(LocationManager&, const CircularRegion& region) {}
};

/// The device's location manager. Thread-safe; the delegate is called on the queue the
/// implementation names (the Linux default: the main thread), never with a lock held.
class KELVANE_API LocationManager {
 public:
  virtual ~LocationManager() = default;

  /// The delegate is not owned; it is dropped when its owner releases it.
  virtual void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) = 0;

  virtual AuthorizationStatus authorizationStatus() const = 0;
  /// Whether the device offers each kind of request (older systems have neither).
  virtual bool canRequestAlwaysAuthorization() const = 0;
  virtual bool canRequestWhenInUseAuthorization() const = 0;
  virtual void requestAlwaysAuthorization() = 0;
  virtual void requestWhenInUseAuthorization() = 0;

  /// Standard updates: a new position once the device moved `distanceFilter` metres from the
  /// last one delivered; `desiredAccuracy` in metres.
  virtual void setDesiredAccuracy(double metres) = 0;
  virtual void setDistanceFilter(double metres) = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  virtual bool isUpdatingLocation() const = 0;
  /// Coarse updates after moves of about 500 metres.
  virtual void startMonitoringSignificantLocationChanges() = 0;
  virtual void stopMonitoringSignificantLocationChanges() = 0;
  virtual bool isMonitoringSignificantLocationChanges() const = 0;

  /// Circular regions (at most kMaximumMonitoredRegions per app; beyond that a new region is
  /// refused and reported through didFailWithError).
  static constexpr std::size_t kMaximumMonitoredRegions = 20;
  virtual bool isMonitoringAvailableForCircularRegions() const = 0;
  virtual double maximumRegionMonitoringDistance() const = 0;
  virtual void startMonitoringForRegion(const CircularRegion& region) = 0;
  /// Stops the monitored region with the region's identifier.
  virtual void stopMonitoringForRegion(const CircularRegion& region) = 0;
  virtual std::vector<CircularRegion> monitoredRegions() const = 0;
};

/// A reverse-geocoding result.
struct KELVANE_API Placemark {
  std::optional<std::string> locality;  // the city
  std::optional<std::string> country;
  bool operator==(const Placemark& o) const { return locality == o.locality && country == o.country; }
};

/// Turns positions into places. The completion gets the placemarks (possibly none) or an
/// error; it runs on the queue the implementation names (the Linux default: the main thread).
class KELVANE_API ReverseGeocoder {
 public:
  using Completion = std::function<void(const std::vector<Placemark>& placemarks, const std::optional<KLError>& error)>;
  virtual ~ReverseGeocoder() = default;
  virtual void reverseGeocodeLocation(const Location& location, Completion completion) = 0;
};

}  // namespace kelvane::platform
