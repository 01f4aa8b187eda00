#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/Export.h"
#include "kelvane/platform/Location.h"

/// The Linux defaults of the location services.
namespace kelvane::platform {

/// Settings of the Linux location manager.
struct KELVANE_API LinuxLocationOptions {
  /// The status the manager reports until the host changes it.
  AuthorizationStatus authorizationStatus = AuthorizationStatus::AuthorizedWhenInUse;
  /// The largest region radius the manager accepts, in metres.
  double maximumRegionMonitoringDistance = 100000;
};

/// A recorded permission request.
enum class AuthorizationRequest { Always, WhenInUse };

/// The Linux location manager. There is no positioning hardware: the host feeds positions
/// (one at a time, or a whole GPX track), and the manager applies the distance filter and
/// derives region entries and exits from them: a position inside a monitored circle that the
/// previous position was outside of is an entry, the reverse an exit. A region that starts
/// being monitored takes its state from the last fed position, so starting to watch a circle
/// the device is already in reports nothing. Positions are delivered only while the status
/// is authorised (always or when in use). Delegate calls are posted to `callbackQueue`.
class KELVANE_API LinuxLocationManager : public LocationManager {
 public:
  LinuxLocationManager(std::shared_ptr<Executor> callbackQueue, LinuxLocationOptions options = {});
  ~LinuxLocationManager() override;

  void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) override;
  AuthorizationStatus authorizationStatus() const override;
  bool canRequestAlwaysAuthorization() const override { return true; }
  bool canRequestWhenInUseAuthorization() const override { return true; }
  /// Requests are recorded and logged; the host decides the answer with setAuthorizationStatus.
  void requestAlwaysAuthorization() override;
  void requestWhenInUseAuthorization() override;
  void setDesiredAccuracy(double metres) override;
  void setDistanceFilter(double metres) override;
  void startUpdatingLocation() override;
  void stopUpdatingLocation() override;
  bool isUpdatingLocation() const override;
  void startMonitoringSignificantLocationChanges() override;
  void stopMonitoringSignificantLocationChanges() override;
  bool isMonitoringSignificantLocationChanges() const override;
  bool isMonitoringAvailableForCircularRegions() const override { return true; }
  double maximumRegionMonitoringDistance() const override;
  void startMonitoringForRegion(const CircularRegion& region) override;
  void stopMonitoringForRegion(const CircularRegion& region) override;
  std::vector<CircularRegion> monitoredRegions() const override;

  // --- what the host does -----------------------------------------------------------------
  /// Sets the status; a change is reported to the delegate.
  void setAuthorizationStatus(AuthorizationStatus status);
  std::vector<AuthorizationRequest> authorizationRequests() const;
  double desiredAccuracy() const;
  double distanceFilter() const;
  /// One position. An invalid coordinate is refused (false) and reported as a failure.
  bool feedLocation(const Location& location);
  /// Feeds a track. `speedFactor` <= 0 feeds every point now, in order; a positive factor
  /// replays the track on `callbackQueue` with the gaps of its timestamps divided by the
  /// factor (points without a time are one second apart). Returns how many points it takes.
  std::size_t replayTrack(const std::vector<Location>& track, double speedFactor = 0);

 private:
  struct KELVANE_LOCAL Impl;
  std::shared_ptr<Impl> impl_;
};

/// Reads the points of a GPX 1.0/1.1 file: the track points, or the route points when there
/// are none, or the waypoints when there are neither; each with its "lat", "lon", optional
/// <ele> and <time> (ISO 8601, UTC or with an offset). Points without a valid coordinate are
/// skipped. Nothing and `error` set when the file cannot be read or is not GPX. Files above
/// 64 MiB and points beyond one million are refused.
KELVANE_API std::vector<Location> readGpxTrack(const std::filesystem::path& file, std::string* error = nullptr);
KELVANE_API std::vector<Location> readGpxTrackFromMemory(const std::string& xml, std::string* error = nullptr);

/// A place the table geocoder knows: a circle with its city and country.
struct KELVANE_API GeocodingPlace {
  LocationCoordinate2D center;
  double radius = 0;  // metres
  std::string city;
  std::string country;
};

/// The Linux reverse geocoder: answers from a table of places (the nearest place whose circle
/// holds the position), and with no placemark elsewhere. Completions are posted to
/// `callbackQueue`. An invalid coordinate is answered with an error.
class KELVANE_API TableReverseGeocoder : public ReverseGeocoder {
 public:
  explicit TableReverseGeocoder(std::shared_ptr<Executor> callbackQueue, std::vector<GeocodingPlace> places = {});
  void reverseGeocodeLocation(const Location& location, Completion completion) override;
  void setPlaces(std::vector<GeocodingPlace> places);
  /// The answer for `coordinate`, without the queue.
  std::vector<Placemark> placemarksFor(const LocationCoordinate2D& coordinate) const;

 private:
  std::shared_ptr<Executor> queue_;
  mutable std::mutex mutex_;
  std::vector<GeocodingPlace> places_;
};

}  // namespace kelvane::platform
