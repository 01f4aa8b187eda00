// The location manager on GeoClue2, against a GeoClue of the test's own (a dbusmock template)
// on a private bus: its fixes walk through a geofence and fire the message once, the client
// carries the app's desktop id and the distance filter, and a refusal is the denied state.

#include "LocationFixture.h"
#include "core/Identity.h"
#include "linux/DesktopServices.h"
#include "support/PrivateBus.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;
using platform::desktop::GVariantPtr;

namespace {

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kClientPath = "/org/freedesktop/GeoClue2/Client/1";

std::string templatePath() { return std::string(KELVANE_TEST_SOURCE_DIR) + "/geoclue2_template.py"; }

class GeoClueTest : public LocationTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    geoclue = startGeoClue();
    ASSERT_TRUE(geoclue);
    platform::LinuxLocationOptions options;
    options.authorizationStatus = platform::AuthorizationStatus::NotDetermined;
    // One D-Bus thread for the desktop's services, as the platform has; short limits.
    located = platform::desktop::makeGeoClueLocationManager(desktopBus, env.mainThread, options, "org.example.Shop",
                                                            {300ms, 500ms, 2s});
    locationManager = located;
    if (desktopNotifications) {
      notificationDaemon = bus.startMock("notification_daemon", "org.freedesktop.Notifications");
      ASSERT_TRUE(notificationDaemon);
      localNotifications =
          platform::desktop::makeDesktopLocalNotifications(desktopBus, env.clock, env.mainThread, "TestApp", {});
    }
    LocationTest::SetUp();
  }

  std::unique_ptr<ChildProcess> startGeoClue() {
    return bus.startMock(templatePath(), kGeoClue, refuse ? "{\"refuse\": true}" : (hang ? "{\"hang\": true}" : ""));
  }
  guint32 getClientCalls() {
    auto reply = bus.call(kGeoClue, kManagerPath, "org.freedesktop.DBus.Mock", "GetClientCalls", nullptr);
    guint32 n = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &n);
    return n;
  }
  GVariantPtr clientProperty(const char* name) {
    auto reply = bus.call(kGeoClue, kClientPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.GeoClue2.Client", name));
    if (!reply) return nullptr;
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    return GVariantPtr(g_variant_get_variant(boxed.get()));
  }
  bool active() {
    auto value = clientProperty("Active");
    return value && g_variant_get_boolean(value.get());
  }
  static std::string latitudeText(double latitude) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8f", latitude);
    return text;
  }
  static std::string storedLatitude() { return kelvaneappstorage::sharedInstance().location_latitude(); }
  void moveTo(double latitude, double longitude) {
    ASSERT_TRUE(bus.call(kGeoClue, kManagerPath, "org.freedesktop.DBus.Mock", "SetLocation",
                         g_variant_new("(ddd)", latitude, longitude, 10.0)));
  }

  bool refuse = false;
  bool hang = false;  // GetClient never answers
  bool desktopNotifications = false;  // the desktop's notifications (on the same bus) instead of the fake
  std::unique_ptr<ChildProcess> notificationDaemon;
  PrivateBus bus;
  std::shared_ptr<platform::desktop::DesktopBus> desktopBus = std::make_shared<platform::desktop::DesktopBus>();
  std::unique_ptr<ChildProcess> geoclue;
  std::shared_ptr<platform::LinuxLocationManager> located;
};

// The park: a 150 m circle. GeoClue's fixes go from 625 m south of it to 625 m north, one every
// 125 m (beyond the controller's 100 m filter, so it takes each): the device enters once and
// leaves once, and each message fires once.
TEST_F(GeoClueTest, FixesWalkThroughAGeofence) {
  triggers().addEventTriggerWithDictionary(message(
      "park-in", "enter_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}, {"trigger_cool_down", 3600}}));
  triggers().addEventTriggerWithDictionary(
      message("park-out", "exit_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}}));
  registerNow();
  ASSERT_TRUE(waitUntil([&] { return active(); })) << "the SDK never started GeoClue's client";
  auto desktopId = clientProperty("DesktopId");
  ASSERT_TRUE(desktopId);
  EXPECT_STREQ(g_variant_get_string(desktopId.get(), nullptr), "org.example.Shop");
  EXPECT_EQ(g_variant_get_uint32(clientProperty("RequestedAccuracyLevel").get()), 8u);
  ASSERT_TRUE(env.pumpUntil([&] { return located->authorizationStatus() ==
                                         platform::AuthorizationStatus::AuthorizedWhenInUse; }));

  std::size_t fed = 0;
  for (int metres = -625; metres <= 625; metres += 125) {
    moveTo(52.0 + metres / 111250.0, 4.0);
    // Each fix is taken by the controller (which watches the regions anew around it) before the
    // next one comes, as fixes a walk apart would be.
    ASSERT_TRUE(env.pumpUntil([&] { return storedLatitude() == latitudeText(52.0 + metres / 111250.0); }, 20s));
    ++fed;
    env.clock->advance(1s);
    settle();
  }
  ASSERT_TRUE(env.pumpUntil([&] { return notified().size() >= 2; }, 20s));
  env.pumpUntil([] { return false; }, 300ms);
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"park-in", "park-out"}));
  EXPECT_EQ(triggerTags(), (std::vector<std::string>{"park-in", "park-out"}));
  EXPECT_GE(fed, 11u);
}

// The distance filter the SDK sets goes to GeoClue as the client's threshold while no region is
// watched, and fixes closer than it to the last one are not delivered.
TEST_F(GeoClueTest, TheDistanceFilterIsHonoured) {
  struct Recorder : platform::LocationManagerDelegate {
    std::vector<platform::Location> fixes;
    void didUpdateToLocation(platform::LocationManager&, const platform::Location& l,
                             const std::optional<platform::Location>&) override {
      fixes.push_back(l);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  located->setDelegate(recorder);
  located->setDistanceFilter(100);
  located->startUpdatingLocation();
  ASSERT_TRUE(waitUntil([&] { return active(); }));
  ASSERT_TRUE(waitUntil([&] {
    auto threshold = clientProperty("DistanceThreshold");
    return threshold && g_variant_get_uint32(threshold.get()) == 100u;
  }));
  // 0 m, 50 m (filtered), 120 m, 150 m (filtered: 30 m from the last delivered), 260 m.
  const double metres[] = {0, 50, 120, 150, 260};
  for (double m : metres) moveTo(52.0 + m / 111250.0, 4.0);
  ASSERT_TRUE(env.pumpUntil([&] { return recorder->fixes.size() >= 3; }, 20s));
  env.pumpUntil([] { return false; }, 500ms);
  ASSERT_EQ(recorder->fixes.size(), 3u);
  EXPECT_NEAR(recorder->fixes[1].coordinate.latitude, 52.0 + 120 / 111250.0, 1e-9);
  EXPECT_DOUBLE_EQ(recorder->fixes[0].horizontalAccuracy, 10.0);
  ASSERT_TRUE(recorder->fixes[0].timestamp);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*recorder->fixes[0].timestamp), 1700000001);
  located->stopUpdatingLocation();
  EXPECT_TRUE(waitUntil([&] { return !active(); }));
}

class GeoClueOnTheDesktopTest : public GeoClueTest {
 protected:
  void SetUp() override {
    desktopNotifications = true;
    GeoClueTest::SetUp();
  }
};

// End to end on the desktop: GeoClue's fixes cross a geofence, and its message shows as one
// desktop notification: the message's text under the app's name (the SDK's local notifications
// carry no title, as on a phone).
TEST_F(GeoClueOnTheDesktopTest, AGeofenceMessageShowsAsADesktopNotification) {
  triggers().addEventTriggerWithDictionary(
      message("park-in", "enter_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}}));
  registerNow();
  ASSERT_TRUE(waitUntil([&] { return active(); }));
  for (double metres : {-400.0, -200.0, 0.0, 100.0})
    moveTo(52.0 + metres / 111250.0, 4.0);
  auto notifyCalls = [&] {
    return bus.mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify");
  };
  ASSERT_TRUE(env.pumpUntil(
      [&] {
        settle();
        return !notifyCalls().empty();
      },
      20s));
  env.pumpUntil([] { return false; }, 300ms);
  auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  auto text = [&](gsize index) {
    GVariantPtr boxed(g_variant_get_child_value(calls[0].get(), index));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    return std::string(g_variant_get_string(value.get(), nullptr));
  };
  EXPECT_EQ(text(0), "TestApp");
  EXPECT_EQ(text(3), "TestApp");
  EXPECT_EQ(text(4), "Text park-in");
}

class RefusedGeoClueTest : public GeoClueTest {
 protected:
  void SetUp() override {
    refuse = true;
    GeoClueTest::SetUp();
  }
};

// GeoClue's agent refusing the app is the denied state, reported to the delegate.
TEST_F(RefusedGeoClueTest, ARefusalIsDenied) {
  struct Recorder : platform::LocationManagerDelegate {
    std::vector<platform::AuthorizationStatus> statuses;
    void didChangeAuthorizationStatus(platform::LocationManager&, platform::AuthorizationStatus s) override {
      statuses.push_back(s);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  located->setDelegate(recorder);
  located->startUpdatingLocation();
  ASSERT_TRUE(env.pumpUntil([&] { return !recorder->statuses.empty(); }, 20s));
  EXPECT_EQ(recorder->statuses, std::vector<platform::AuthorizationStatus>{platform::AuthorizationStatus::Denied});
  EXPECT_EQ(located->authorizationStatus(), platform::AuthorizationStatus::Denied);
  EXPECT_FALSE(active());
}

// GeoClue restarting: its client died with it. The manager makes a new one on the new GeoClue,
// and positions go on.
TEST_F(GeoClueTest, PositionsGoOnAfterGeoClueRestarts) {
  struct Recorder : platform::LocationManagerDelegate {
    std::vector<double> latitudes;
    void didUpdateToLocation(platform::LocationManager&, const platform::Location& l,
                             const std::optional<platform::Location>&) override {
      latitudes.push_back(l.coordinate.latitude);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  located->setDelegate(recorder);
  located->startUpdatingLocation();
  ASSERT_TRUE(waitUntil([&] { return active(); }));
  moveTo(52.0, 4.0);
  ASSERT_TRUE(env.pumpUntil([&] { return recorder->latitudes.size() == 1; }, 20s));

  geoclue.reset();
  ASSERT_TRUE(bus.waitForName(kGeoClue, false));
  geoclue = startGeoClue();
  ASSERT_TRUE(geoclue);
  ASSERT_TRUE(waitUntil([&] { return active(); })) << "no client was started on the new GeoClue";
  moveTo(52.01, 4.0);
  ASSERT_TRUE(env.pumpUntil([&] { return recorder->latitudes.size() == 2; }, 20s));
  EXPECT_DOUBLE_EQ(recorder->latitudes[1], 52.01);
}

class HungGeoClueTest : public GeoClueTest {
 protected:
  void SetUp() override {
    hang = true;
    desktopNotifications = true;
    GeoClueTest::SetUp();
  }
};

// A GeoClue that never answers GetClient holds up no other service on the D-Bus thread: ten
// regions watched at once ask it once, not once each; a notification sent meanwhile reaches
// the server at once; GeoClue is asked again only after each back-off.
TEST_F(HungGeoClueTest, AHungGeoClueHoldsUpNothingElse) {
  for (int i = 0; i < 10; ++i) {
    platform::CircularRegion region;
    region.center = {52.0 + i * 0.01, 4.0};
    region.radius = 100;
    region.identifier = "region-" + std::to_string(i);
    located->startMonitoringForRegion(region);
  }
  ASSERT_TRUE(waitUntil([&] { return getClientCalls() >= 1; }));
  platform::LocalNotification n;
  n.alertBody = "while GeoClue hangs";
  localNotifications->presentLocalNotificationNow(n);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(env.pumpUntil(
      [&] { return !bus.mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify").empty(); },
      3s))
      << "the notification waited behind GeoClue";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  // 300 ms per call, then 500 ms, 1 s, 2 s between them.
  env.pumpUntil([] { return false; }, 1500ms);
  const guint32 calls = getClientCalls();
  EXPECT_GE(calls, 2u);
  EXPECT_LE(calls, 3u);
}

}  // namespace
