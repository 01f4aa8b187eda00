// The location manager inside a Flatpak sandbox, against a Location portal of the test's own (a
// dbusmock template) on a private bus: the sandbox is told by a Flatpak info file the test
// points KELVANE_FLATPAK_INFO at, as the app's platform would see "/.flatpak-info". The portal's
// fixes walk through a geofence and fire its messages once; the distance filter goes to the
// portal's session as its threshold; a start the portal does not grant is the denied state.

#include <fstream>

#include "LocationFixture.h"
#include "core/Identity.h"
#include "linux/DesktopServices.h"
#include "support/PrivateBus.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;
using platform::desktop::GVariantPtr;

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

class LocationPortalTest : public LocationTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    const auto info = bus.directory() / "flatpak-info";
    std::ofstream(info) << "[Application]\nname=org.example.Shop\n";
    ::setenv("KELVANE_FLATPAK_INFO", info.c_str(), 1);
    portal = bus.startMock(std::string(KELVANE_TEST_SOURCE_DIR) + "/location_portal_template.py", kPortal,
                           deny ? "{\"deny\": true}" : "");
    ASSERT_TRUE(portal);
    platform::LinuxLocationOptions options;
    options.authorizationStatus = platform::AuthorizationStatus::NotDetermined;
    // What the platform makes: the sandbox is seen, and no GeoClue is asked.
    located = platform::desktop::makeDesktopLocationManager(std::make_shared<platform::desktop::DesktopBus>(),
                                                            env.mainThread, options, "org.example.Shop");
    locationManager = located;
    LocationTest::SetUp();
  }
  void TearDown() override {
    LocationTest::TearDown();
    ::unsetenv("KELVANE_FLATPAK_INFO");
  }

  guint32 startedSessions() {
    auto reply = bus.call(kPortal, kPortalPath, "org.freedesktop.DBus.Mock", "StartedSessions", nullptr);
    guint32 n = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &n);
    return n;
  }
  // An option of the last CreateSession.
  guint32 sessionOption(const char* name) {
    auto calls = bus.mockCalls(kPortal, kPortalPath, "CreateSession");
    if (calls.empty()) return 0xffffffff;
    GVariantPtr options(g_variant_get_child_value(calls.back().get(), 0));
    if (g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARIANT)) options.reset(g_variant_get_variant(options.get()));
    guint32 value = 0xffffffff;
    g_variant_lookup(options.get(), name, "u", &value);
    return value;
  }
  static std::string latitudeText(double latitude) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8f", latitude);
    return text;
  }
  static std::string storedLatitude() { return kelvaneappstorage::sharedInstance().location_latitude(); }
  void moveTo(double latitude, double longitude) {
    ASSERT_TRUE(bus.call(kPortal, kPortalPath, "org.freedesktop.DBus.Mock", "SetLocation",
                         g_variant_new("(ddd)", latitude, longitude, 10.0)));
  }

  bool deny = false;
  PrivateBus bus;
  std::unique_ptr<ChildProcess> portal;
  std::shared_ptr<platform::LinuxLocationManager> located;
};

// The park: a 150 m circle. The portal's fixes go from 625 m south of it to 625 m north, one
// every 125 m (beyond the controller's 100 m filter, so it takes each): the device enters once
// and leaves once, and each message fires once (its local notification is asked for, its
// "trigger" tag reaches the backend).
TEST_F(LocationPortalTest, FixesWalkThroughAGeofence) {
  triggers().addEventTriggerWithDictionary(message(
      "park-in", "enter_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}, {"trigger_cool_down", 3600}}));
  triggers().addEventTriggerWithDictionary(
      message("park-out", "exit_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}}));
  registerNow();
  ASSERT_TRUE(waitUntil([&] { return startedSessions() == 1; })) << "the SDK never started a portal session";
  EXPECT_EQ(sessionOption("distance-threshold"), 0u);  // regions need every fix
  EXPECT_EQ(sessionOption("accuracy"), 5u);            // exact
  ASSERT_TRUE(env.pumpUntil([&] {
    return located->authorizationStatus() == platform::AuthorizationStatus::AuthorizedWhenInUse;
  }));
  for (int metres = -625; metres <= 625; metres += 125) {
    moveTo(52.0 + metres / 111250.0, 4.0);
    // Each fix is taken by the controller (which watches the regions anew around it) before the
    // next one comes, as fixes a walk apart would be.
    ASSERT_TRUE(env.pumpUntil([&] { return storedLatitude() == latitudeText(52.0 + metres / 111250.0); }, 20s));
    env.clock->advance(1s);
    settle();
  }
  ASSERT_TRUE(env.pumpUntil([&] { return notified().size() >= 2; }, 20s));
  env.pumpUntil([] { return false; }, 300ms);
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"park-in", "park-out"}));
  EXPECT_EQ(triggerTags(), (std::vector<std::string>{"park-in", "park-out"}));
}

// The distance filter is the session's threshold while no region is watched; a smaller filter
// is a new session (a larger one keeps it, the manager filtering), and stopping closes it.
TEST_F(LocationPortalTest, TheDistanceFilterIsTheSessionsThreshold) {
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
  ASSERT_TRUE(waitUntil([&] { return startedSessions() == 1; }));
  EXPECT_EQ(sessionOption("distance-threshold"), 100u);
  for (double m : {0.0, 50.0, 120.0}) moveTo(52.0 + m / 111250.0, 4.0);
  ASSERT_TRUE(env.pumpUntil([&] { return recorder->fixes.size() >= 2; }, 20s));
  env.pumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(recorder->fixes.size(), 2u);  // 50 m is filtered
  EXPECT_DOUBLE_EQ(recorder->fixes[0].horizontalAccuracy, 10.0);
  ASSERT_TRUE(recorder->fixes[0].timestamp);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*recorder->fixes[0].timestamp), 1700000001);

  located->setDistanceFilter(250);
  located->setDistanceFilter(40);
  ASSERT_TRUE(waitUntil([&] { return sessionOption("distance-threshold") == 40u && startedSessions() == 1; }));
  EXPECT_EQ(bus.mockCalls(kPortal, kPortalPath, "CreateSession").size(), 2u);
  located->stopUpdatingLocation();
  EXPECT_TRUE(waitUntil([&] { return startedSessions() == 0; }));
}

class DeniedLocationPortalTest : public LocationPortalTest {
 protected:
  void SetUp() override {
    deny = true;
    LocationPortalTest::SetUp();
  }
};

// The portal not granting the start (the person said no, or location is off) is the denied
// state, reported to the delegate.
TEST_F(DeniedLocationPortalTest, ARefusalIsDenied) {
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
  EXPECT_EQ(startedSessions(), 0u);
}

}  // namespace
