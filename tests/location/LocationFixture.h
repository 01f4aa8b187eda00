#pragma once

// A test process with the location fakes installed (manager, geocoder, local notifications)
// and the reference backend serving HTTPS on loopback.

#include "api/ApiFixture.h"
#include "location/KelvaneEventTriggerController.h"
#include "location/KelvaneLocationController.h"
#include "store/KelvaneStoreController.h"
#include "support/LocationFakes.h"
#include "ui/MessagePresenter.h"

namespace kelvane::test {

class LocationTest : public ::testing::Test {
 protected:
  static constexpr const char* kApiKey = "test-api-key";

  void SetUp() override {
    backend.start();
    env.writeConfig(backend.baseUrl(), kApiKey);
    env.trust->add(backend.caCertPath());
    env.install([this](Platform& p) {
      p.locationManager = locationManager ? locationManager : manager;
      p.reverseGeocoder = geocoder;
      p.localNotifications = localNotifications ? localNotifications : notifications;
    });
    client().setDelegate(delegate);
    // What the facade installs: a message that fires shows through the one presenter.
    triggers().setNoticePresenter(detail::presentMessageNotice);
  }

  // Requests still in flight are answered before the backend goes away.
  void TearDown() override { waitForHttpIdle(); }

  KelvaneHttpClient& client() { return KelvaneHttpClient::sharedHTTPClient(); }
  KelvaneStoreController& store() { return KelvaneStoreController::sharedInstance(); }
  KelvaneLocationController& locations() { return KelvaneLocationController::sharedInstance(); }
  KelvaneEventTriggerController& triggers() { return KelvaneEventTriggerController::sharedInstance(); }

  /// Waits until every request was answered and handled; main-thread work is run too.
  // Tags attached on the main thread set their messages off on the background queue.
  void settle() {
    env.pumpMain();
    env.background->drain();
    ASSERT_TRUE(waitForHttpIdle());
    env.background->drain();
    env.pumpMain();
  }
  void registerNow() {
    client().registerDevice();
    settle();
    ASSERT_TRUE(client().udid());
  }

  /// A trigger message.
  static Dictionary message(const std::string& id, const std::string& type, Dictionary extra = Dictionary::object()) {
    Dictionary m = {{"id", id},
                    {"message_type", "push"},
                    {"trigger_type", type},
                    {"content_title", "Title " + id},
                    {"content_text", "Text " + id},
                    {"action_tap_perform", "open_app"}};
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  static Dictionary fence(double latitude, double longitude, double radius) {
    return {{"geo_fence_type", "dot"}, {"dot_latitude", latitude}, {"dot_longitude", longitude}, {"radius", radius}};
  }

  /// The names of the "trigger" tags the backend accepted, in order.
  std::vector<std::string> triggerTags() {
    std::vector<std::string> out;
    for (auto& t : backend.acceptedTags())
      if (t.tag.value("category", "") == "trigger") out.push_back(t.tag.value("name", ""));
    return out;
  }
  /// The ids in the user info of the local notifications handed to the platform, in order.
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    for (auto& n : notifications->all()) out.push_back(n.userInfo.value("id", ""));
    return out;
  }
  std::vector<std::string> monitoredIds() {
    std::vector<std::string> out;
    for (auto& r : manager->monitoredRegions()) out.push_back(r.identifier);
    std::sort(out.begin(), out.end());
    return out;
  }

  tools::ReferenceBackend backend;
  TestEnvironment env;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<FakeLocationManager> manager = std::make_shared<FakeLocationManager>();
  std::shared_ptr<LocationManager> locationManager;  // replaces the fake when set before SetUp
  std::shared_ptr<FakeReverseGeocoder> geocoder = std::make_shared<FakeReverseGeocoder>();
  std::shared_ptr<FakeLocalNotifications> notifications = std::make_shared<FakeLocalNotifications>(env.clock);
  std::shared_ptr<LocalNotifications> localNotifications;  // replaces the fake when set before SetUp
};

}  // namespace kelvane::test
