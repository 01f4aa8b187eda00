// The whole SDK inside a pretend Flatpak sandbox, with the desktop services the Linux defaults
// give an app: the sandbox is told by a Flatpak info file KELVANE_FLATPAK_INFO points at, and on
// a private session bus one dbusmock process serves both the Location and the Notification
// portal on the portal's one name and object, as xdg-desktop-portal does. The portal's fixes
// walk the device into a geofence; its message shows through the Notification portal, and the
// portal's click on it runs the message's action once. The same click from anyone else on the
// bus runs nothing.

#include <fstream>

#include "api/ApiFixture.h"
#include "core/Identity.h"
#include "kelvane/KelvaneSDK.h"
#include "location/KelvaneEventTriggerController.h"
#include "support/PrivateBus.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;
using platform::desktop::GVariantPtr;

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalNotification = "org.freedesktop.portal.Notification";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// Argument `index` of a call dbusmock recorded (each is boxed in a variant).
GVariantPtr argumentAt(GVariant* args, gsize index) {
  GVariantPtr child(g_variant_get_child_value(args, index));
  if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_VARIANT)) return GVariantPtr(g_variant_get_variant(child.get()));
  return child;
}

std::string stringAt(GVariant* value) {
  return value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
}

struct Case {
  const char* name;
  platform::ApplicationState state;
  std::size_t alerts;  // what the firing shows besides the notification; the click shows none
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FlatpakPortalsTest : public ::testing::TestWithParam<Case> {
 protected:
  static constexpr const char* kApiKey = "test-api-key";

  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    const auto info = bus.directory() / "flatpak-info";
    std::ofstream(info) << "[Application]\nname=org.example.Park\n\n[Instance]\n";
    ::setenv("KELVANE_FLATPAK_INFO", info.c_str(), 1);
    // One portal process: the Location portal's template, joined by the Notification portal's.
    portal = bus.startMock(KELVANE_LOCATION_PORTAL_TEMPLATE, kPortal);
    ASSERT_TRUE(portal);
    std::string error;
    ASSERT_TRUE(bus.call(kPortal, kPortalPath, kMock, "AddTemplate",
                         g_variant_new("(s@a{sv})", KELVANE_NOTIFICATION_PORTAL_TEMPLATE,
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         &error))
        << error;

    backend.start();
    env.writeConfig(backend.baseUrl(), kApiKey);
    env.trust->add(backend.caCertPath());
    env.application->setState(GetParam().state);
    // The app's own main loop, clock and screens; local notifications and location are the
    // Linux defaults, which find the sandbox and go to the portals.
    env.install([](platform::Platform& p) {
      p.localNotifications = nullptr;
      p.locationManager = nullptr;
    });
    sdk = &KelvaneSDK::sharedInstance();
  }

  void TearDown() override {
    waitForHttpIdle();
    ::unsetenv("KELVANE_FLATPAK_INFO");
  }

  void settle() {
    env.pumpMain();
    env.background->drain();
    ASSERT_TRUE(waitForHttpIdle());
    env.background->drain();
    env.pumpMain();
  }

  guint32 startedSessions() {
    auto reply = bus.call(kPortal, kPortalPath, kMock, "StartedSessions", nullptr);
    guint32 n = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &n);
    return n;
  }
  std::vector<GVariantPtr> added() { return bus.mockCalls(kPortal, kPortalPath, "AddNotification"); }

  static std::string latitudeText(double latitude) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8f", latitude);
    return text;
  }

  PrivateBus bus{"notifications,location"};
  std::unique_ptr<ChildProcess> portal;
  tools::ReferenceBackend backend;
  TestEnvironment env;
  KelvaneSDK* sdk = nullptr;
};

TEST_P(FlatpakPortalsTest, AGeofenceShowsThroughThePortalAndItsClickRunsTheAction) {
  // A geofence message as the message queue hands it over: entering the park (a 150 m circle)
  // shows it; a click opens its deep link.
  const Dictionary park = {
      {"id", "park-in"},
      {"message_type", "push"},
      {"trigger_type", "enter_location"},
      {"content_title", "Welcome to the park"},
      {"content_text", "Ices at half price by the gate"},
      {"action_tap_perform", "deep_link"},
      {"action_tap_url", "https://shop.example/park"},
      {"trigger_geo_fence",
       {{"geo_fence_type", "dot"}, {"dot_latitude", 52.0}, {"dot_longitude", 4.0}, {"radius", 150}}}};
  ASSERT_TRUE(KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(park));
  sdk->initializeSDK();
  settle();
  ASSERT_TRUE(waitUntil([&] { return startedSessions() == 1; })) << "the SDK never started a Location portal session";

  // From 625 m south of the centre to 125 m north, a fix every 125 m: the device enters at
  // 125 m south and stays inside.
  for (int metres = -625; metres <= 125; metres += 125) {
    const double latitude = 52.0 + metres / 111250.0;
    ASSERT_TRUE(bus.call(kPortal, kPortalPath, kMock, "SetLocation", g_variant_new("(ddd)", latitude, 4.0, 10.0)));
    // Each fix is taken before the next one comes, as fixes a walk apart would be.
    ASSERT_TRUE(env.pumpUntil(
        [&] { return kelvaneappstorage::sharedInstance().location_latitude() == latitudeText(latitude); }, 20s))
        << "the fix " << metres << " m from the centre never reached the SDK";
    env.clock->advance(1s);
    settle();
  }
  ASSERT_TRUE(env.pumpUntil([&] { return !added().empty(); }, 20s)) << "the Notification portal was never asked";
  env.pumpUntil([] { return false; }, 300ms);
  const auto shown = added();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(stringAt(argumentAt(shown[0].get(), 0).get()), "park-in");
  GVariantPtr fields = argumentAt(shown[0].get(), 1);
  std::map<std::string, std::string> texts;
  for (const char* key : {"title", "body", "default-action"})
    texts[key] = stringAt(GVariantPtr(g_variant_lookup_value(fields.get(), key, G_VARIANT_TYPE_STRING)).get());
  // A trigger's notification carries no title of its own: the app's name stands there.
  EXPECT_EQ(texts,
            (std::map<std::string, std::string>{
                {"title", "TestApp"}, {"body", "Ices at half price by the gate"}, {"default-action", "default"}}));
  EXPECT_TRUE(env.urls->opened().empty());  // showing runs nothing
  // In the foreground the firing's alert carries the message's title and text.
  const auto alertsBeforeClick = env.alerts->shown().size();
  ASSERT_EQ(alertsBeforeClick, GetParam().alerts);
  for (const auto& alert : env.alerts->shown())
    EXPECT_EQ(alert.title + " / " + alert.message, "Welcome to the park / Ices at half price by the gate");

  // The portal's answer to AddNotification went out before dbusmock answered the call that
  // listed it, so each signal below reaches the SDK after it. (A GLib with the fix for
  // CVE-2024-34397, as Debian ships it, drops the stranger's signal sent to the SDK alone
  // before the SDK's own check of the sender sees it.)
  ASSERT_TRUE(bus.spoofSignal(
      kPortalPath, kPortalNotification, "ActionInvoked",
      g_variant_new("(ss@av)", "park-in", "default", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0))));
  env.pumpUntil([] { return false; }, 500ms);
  EXPECT_TRUE(env.urls->opened().empty()) << "a click from a connection that does not own the portal's name counted";

  auto portalClick = [&] {
    return bus.emitSignal(kPortal, kPortalPath, kPortalNotification, "ActionInvoked", "ssav",
                          g_variant_new_parsed("[<'park-in'>, <'default'>, <@av []>]"));
  };
  ASSERT_TRUE(portalClick());
  ASSERT_TRUE(env.pumpUntil([&] { return !env.urls->opened().empty(); }, 20s)) << "the portal's click ran nothing";
  // The portal closes a notification it activated: the same signal again is not a second click.
  ASSERT_TRUE(portalClick());
  env.pumpUntil([] { return false; }, 500ms);
  settle();
  EXPECT_EQ(env.urls->opened(), std::vector<std::string>{"https://shop.example/park"});
  EXPECT_EQ(env.alerts->shown().size(), alertsBeforeClick) << "the click showed an alert";
  EXPECT_EQ(added().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AppStates, FlatpakPortalsTest,
                         ::testing::Values(Case{"InTheBackground", platform::ApplicationState::Background, 0},
                                           Case{"InTheForeground", platform::ApplicationState::Active, 1}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
