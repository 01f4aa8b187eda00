// The location part of the demo host: the device walks through Vondelpark, Amsterdam, along a
// GPX track shipped with the demo, and back. A trigger message waits for the park's geofence;
// it fires on the way in (a local notification, an alert, a "trigger" tag to the backend) and a
// cool-down keeps it quiet on the way back. Every 100 m the position goes to the backend with
// the city and country of the demo's geocoding table.

#include "demo_location.h"

#include <kelvane/Kelvane.h>

// The SDK's internals, which the demo looks at to show what happened behind the facade.
#include "core/Identity.h"
#include "location/KelvaneEventTriggerController.h"
#include <kelvane/platform/Location.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#ifndef KELVANE_DEMO_DATA_DIR
#define KELVANE_DEMO_DATA_DIR "data"
#endif

namespace kelvane::demo {

namespace {

using namespace std::chrono_literals;

// Counts the backend's answers to location updates and trigger tags.
class LocationReports : public KelvaneHttpClientDelegate {
 public:
  void didUpdateLocation(KelvaneHttpClient&, const Dictionary&) override { bump(locations_); }
  void didFailToUpdateLocation(KelvaneHttpClient&, const std::optional<KLError>& e) override {
    std::cout << "  location update failed" << (e ? ": " + e->description() : std::string()) << std::endl;
    bump(locations_);
  }
  void didAttachTag(KelvaneHttpClient&, const Dictionary& r) override {
    std::cout << "  [backend] tag accepted: " << r.dump() << std::endl;
    bump(tags_);
  }
  int locations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locations_;
  }
  int tags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_;
  }
  bool waitUntilQuiet() {
    // Quiet: no new answer for a second.
    int last = -1;
    for (int i = 0; i < 30; ++i) {
      int now = locations() + tags();
      if (now == last) return true;
      last = now;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }

 private:
  void bump(int& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++n;
  }
  mutable std::mutex mutex_;
  int locations_ = 0;
  int tags_ = 0;
};

}  // namespace

void runLocationDemo() {
  std::cout << "== Location and geofence triggers" << std::endl;
  const auto& platform = platform::Platform::current();
  auto manager = std::dynamic_pointer_cast<platform::LinuxLocationManager>(platform.locationManager);
  auto geocoder = std::dynamic_pointer_cast<platform::TableReverseGeocoder>(platform.reverseGeocoder);
  if (!manager || !geocoder) {
    std::cout << "  (the host installed its own location services; skipping)" << std::endl;
    return;
  }
  // The places this demo's geocoder knows.
  geocoder->setPlaces(
      {{{52.3676, 4.9041}, 8000, "Amsterdam", "Netherlands"}, {{52.0907, 5.1214}, 6000, "Utrecht", "Netherlands"}});

  auto& sdk = KelvaneSDK::sharedInstance();
  sdk.requestWhenInUseLocationPermission();  // already granted on this host: nothing to ask
  sdk.startUpdatingLocation();
  std::cout << "  permission: " << platform::authorizationStatusName(manager->authorizationStatus()) << ", updates "
            << (manager->isUpdatingLocation() ? "on" : "off") << std::endl;

  auto reports = std::make_shared<LocationReports>();
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  auto hostDelegate = client.delegate();
  client.setDelegate(reports);

  // A trigger message, as the message queue hands it over: show it when entering the park,
  // at most once an hour.
  KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(
      {{"id", "vondelpark-welcome"},
       {"message_type", "push"},
       {"trigger_type", "enter_location"},
       {"trigger_geo_fence",
        {{"geo_fence_type", "dot"}, {"dot_latitude", "52.3580"}, {"dot_longitude", "4.8680"}, {"radius", 150}}},
       {"trigger_cool_down", 3600},
       {"content_title", "Welcome to Vondelpark"},
       {"content_text", "Coffee is on us at the park's pavilion today."},
       {"action_tap_perform", "open_app"}});
  std::cout << "  geofence triggers stored: "
            << KelvaneEventTriggerController::sharedInstance().getLocationEventTriggers().size() << std::endl;

  std::string error;
  const std::string file = std::string(KELVANE_DEMO_DATA_DIR) + "/vondelpark-walk.gpx";
  auto track = platform::readGpxTrack(file, &error);
  if (track.empty()) {
    std::cout << "  cannot read " << file << ": " << error << std::endl;
    client.setDelegate(hostDelegate);
    return;
  }
  const double speed = 180;  // the track's 36 s between points take 0.2 s
  std::cout << "  replaying " << track.size() << " points of " << file << " at " << speed << "x" << std::endl;
  manager->replayTrack(track, speed);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(static_cast<double>(track.size()) * 36 * 1000 / speed)) + 500ms);
  reports->waitUntilQuiet();
  client.setDelegate(hostDelegate);

  std::cout << "  location updates answered by the backend: " << reports->locations() << std::endl;
  std::cout << "  trigger tags accepted: " << reports->tags() << " (one: the way back was within the cool-down)"
            << std::endl;
  std::cout << "  last place: " << kelvaneappstorage::sharedInstance().location_city() << ", "
            << kelvaneappstorage::sharedInstance().location_country() << " ("
            << kelvaneappstorage::sharedInstance().location_latitude() << ", "
            << kelvaneappstorage::sharedInstance().location_longitude() << ")" << std::endl;
  std::cout << "  regions monitored now:";
  for (auto& r : manager->monitoredRegions()) std::cout << " " << r.identifier;
  std::cout << std::endl;
}

}  // namespace kelvane::demo
