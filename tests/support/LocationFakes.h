#pragma once

// Controllable stand-ins for the device's location hardware and geocoding service.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "kelvane/platform/LinuxLocation.h"

namespace kelvane::test {

using namespace kelvane::platform;

/// A location manager the test drives: it records what it is asked, and calls the delegate
/// synchronously, on the test's thread, when the test delivers a position or a region event.
class FakeLocationManager : public LocationManager {
 public:
  void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) override;
  AuthorizationStatus authorizationStatus() const override;
  bool canRequestAlwaysAuthorization() const override { return canRequestAlways.load(); }
  bool canRequestWhenInUseAuthorization() const override { return canRequestWhenInUse.load(); }
  void requestAlwaysAuthorization() override;
  void requestWhenInUseAuthorization() override;
  void setDesiredAccuracy(double metres) override { desiredAccuracy = metres; }
  void setDistanceFilter(double metres) override { distanceFilter = metres; }
  void startUpdatingLocation() override;
  void stopUpdatingLocation() override;
  bool isUpdatingLocation() const override { return updating.load(); }
  void startMonitoringSignificantLocationChanges() override { significant = true; }
  void stopMonitoringSignificantLocationChanges() override { significant = false; }
  bool isMonitoringSignificantLocationChanges() const override { return significant.load(); }
  bool isMonitoringAvailableForCircularRegions() const override { return monitoringAvailable.load(); }
  double maximumRegionMonitoringDistance() const override { return maximumDistance.load(); }
  void startMonitoringForRegion(const CircularRegion& region) override;
  void stopMonitoringForRegion(const CircularRegion& region) override;
  std::vector<CircularRegion> monitoredRegions() const override;

  // What the test sets.
  void setStatus(AuthorizationStatus s);  // silently
  std::atomic<bool> canRequestAlways{true};
  std::atomic<bool> canRequestWhenInUse{true};
  std::atomic<bool> monitoringAvailable{true};
  std::atomic<double> maximumDistance{100000};

  // What the test reads.
  std::vector<AuthorizationRequest> authorizationRequests() const;
  std::atomic<double> desiredAccuracy{-1};
  std::atomic<double> distanceFilter{-1};
  std::atomic<bool> updating{false};
  std::atomic<bool> significant{false};
  std::atomic<int> startUpdatingCount{0};
  std::atomic<int> stopUpdatingCount{0};
  std::atomic<int> stopMonitoringCount{0};
  std::vector<KLError> refusals() const;
  /// When set, the calls that change what the manager does (updating, monitoring) are checked
  /// against it: calls made elsewhere, and calls that overlap one another, are counted.
  std::function<bool()> expectedThread;
  std::atomic<int> callsElsewhere{0};
  std::atomic<int> overlappingCalls{0};

  // What the device does (the delegate is called at once).
  void deliverLocation(const Location& location, const std::optional<Location>& old = std::nullopt);
  void deliverLocation(double latitude, double longitude);
  void changeAuthorization(AuthorizationStatus s);
  void enterRegion(const std::string& identifier);
  void exitRegion(const std::string& identifier);
  void fail(const KLError& error);

 private:
  // Counts a call made off the expected thread, or while another call is under way.
  class CallCheck {
   public:
    explicit CallCheck(FakeLocationManager& m);
    ~CallCheck();

   private:
    FakeLocationManager& m_;
  };
  std::shared_ptr<LocationManagerDelegate> delegate() const;
  std::atomic<int> callsUnderWay_{0};
  mutable std::mutex mutex_;
  std::weak_ptr<LocationManagerDelegate> delegate_;
  AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
  std::vector<AuthorizationRequest> requests_;
  std::vector<CircularRegion> regions_;
  std::vector<KLError> refusals_;
};

/// A geocoder with a table of places (as the Linux default) that can also fail, or hold its
/// answers until the test releases them. Completions run on the test's thread.
class FakeReverseGeocoder : public ReverseGeocoder {
 public:
  void reverseGeocodeLocation(const Location& location, Completion completion) override;

  void setPlaces(std::vector<GeocodingPlace> places);
  /// Every later request fails with `error` (nothing: answer again).
  void failWith(std::optional<KLError> error);
  /// Held answers wait for completeNext().
  void setHolding(bool hold);
  /// Answers the oldest held request; false when none waits.
  bool completeNext();
  std::vector<Location> requests() const;

 private:
  std::pair<std::vector<Placemark>, std::optional<KLError>> answerFor(const Location& location) const;
  mutable std::mutex mutex_;
  std::vector<GeocodingPlace> places_;
  std::optional<KLError> error_;
  bool holding_ = false;
  std::deque<std::pair<Location, Completion>> held_;
  std::vector<Location> requests_;
};

/// A position at (latitude, longitude), accurate to 10 m.
Location locationAt(double latitude, double longitude, std::optional<Date> timestamp = std::nullopt);

}  // namespace kelvane::test
