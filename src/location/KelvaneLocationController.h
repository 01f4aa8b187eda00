#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/EventTriggers.h"
#include "kelvane/Export.h"
#include "kelvane/platform/Location.h"

namespace kelvane {

/// The owner of the SDK's location manager. It asks for location permission, follows the
/// device while the backend has the location feature on (every new position is stored,
/// reverse-geocoded and reported), and keeps the 20 geofence triggers nearest to the device
/// monitored, handing region entries and exits to the event-trigger controller.
///
/// Calls may come from any thread; the controller runs them one at a time on the platform's
/// main thread (at once when called there, posted otherwise), where the manager's and the
/// geocoder's reports arrive too.
class KelvaneLocationController : private platform::LocationManagerDelegate {
 public:
  /// At most this many geofences are monitored at once.
  static constexpr std::size_t kMonitoredTriggerLimit = 20;

  static KelvaneLocationController& sharedInstance();

  // Permission.
  void checkLocationServiceAlwaysAuthorization();
  void checkLocationServiceInUseAuthorization();

  // Location updates.
  /// Starts updates when the status is authorised (always or when in use) and the backend's
  /// location switch (should_sync_location) is on.
  void startUpdatingLocation();
  /// Stops updates when the status is authorised; region monitoring goes on.
  void stopUpdatingLocation();
  void startMonitoringSignificantLocationChanges();
  void stopMonitoringSignificantLocationChanges();

  // Geofences.
  void addLocationEventTrigger(const KelvaneLocationEventTrigger& trigger);
  void removeLocationEventTrigger(const KelvaneLocationEventTrigger& trigger);
  void removeLocationEventTriggerForNotificationId(const std::string& notificationId);
  /// Stops every region the manager monitors, the host's own included.
  void stopMonitoringAllLocationEventTriggers();
  /// Monitors the kMonitoredTriggerLimit stored triggers nearest to `location`, and nothing else.
  void updateEventTriggersWithCurrentLocation(const platform::Location& location);
  /// The region of a trigger: its centre, its radius capped at the manager's maximum, its
  /// message id as identifier, entry or exit reported as its type asks.
  platform::CircularRegion getCLCircularRegionFromTrigger(const KelvaneLocationEventTrigger& trigger) const;
  void startMonitoringLocationEventTrigger(const KelvaneLocationEventTrigger& trigger);

  /// The up to `count` stored triggers nearest to `here` (geodesic distance), nearest first and
  /// in store order among equal distances, each with its distance; a trigger whose centre is
  /// off the earth is never among them, and none is when `here` is. The store's index of
  /// centres is read in a box around `here` that grows until the box alone decides the answer.
  static std::vector<KelvaneLocationEventTrigger> nearestStoredTriggers(const LocationCoordinate2D& here,
                                                                        std::size_t count);
  /// The same choice among `triggers` (in store order), reading every one of them.
  static std::vector<KelvaneLocationEventTrigger> nearestOf(std::vector<KelvaneLocationEventTrigger> triggers,
                                                            const LocationCoordinate2D& here, std::size_t count);

  // The last position and place ("%.8f" texts; empty before the first).
  std::string latitudeString() const;
  std::string longitudeString() const;
  std::string cityString() const;
  std::string countryString() const;
  /// Whether the manager delivers standard updates.
  bool isUpdatingLocation() const;
  std::shared_ptr<platform::LocationManager> locationManager() const { return manager_; }

  KelvaneLocationController(const KelvaneLocationController&) = delete;
  KelvaneLocationController& operator=(const KelvaneLocationController&) = delete;

 private:
  KelvaneLocationController();

  // The manager's reports.
  void didUpdateToLocation(platform::LocationManager&, const platform::Location& newLocation,
                           const std::optional<platform::Location>& oldLocation) override;
  void didFailWithError(platform::LocationManager&, const KLError& error) override;
  void didChangeAuthorizationStatus(platform::LocationManager&, platform::AuthorizationStatus status) override;
  void didEnterRegion(platform::LocationManager&, const platform::CircularRegion& region) override;
  void didExitRegion(platform::LocationManager&, const platform::CircularRegion& region) override;

  void geocoded(const std::string& latitude, const std::string& longitude,
                const std::vector<platform::Placemark>& placemarks, const std::optional<KLError>& error);
  void stopRegionsWithIdentifier(const std::string& identifier);

  std::shared_ptr<platform::LocationManager> manager_;
  std::shared_ptr<platform::ReverseGeocoder> geocoder_;
  std::shared_ptr<platform::LocationManagerDelegate> self_;  // non-owning, for the manager

  std::atomic<bool> configured_{false};
  mutable std::mutex mutex_;  // guards the texts only; never held while calling out
  std::string latitude_, longitude_, city_, country_;
};

}  // namespace kelvane
