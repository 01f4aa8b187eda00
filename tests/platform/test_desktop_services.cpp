// The desktop's services as the platform's defaults, each against a service started on a
// private bus: notifications (dbusmock's notification daemon), secure storage (a real
// gnome-keyring-daemon), URLs (a recording handler in a private desktop-file directory). Each
// also without its service, where the Linux default takes over with one log line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <set>
#include <thread>

#include "kelvane/KelvaneSDK.h"
#include "linux/DesktopServices.h"
#include "linux/LinuxInternal.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace kelvane::platform;
using namespace std::chrono_literals;
using desktop::GVariantPtr;

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Argument `index` of a call dbusmock recorded (each is boxed in a variant).
GVariantPtr argumentAt(GVariant* args, gsize index) {
  GVariantPtr child(g_variant_get_child_value(args, index));
  if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_VARIANT)) return GVariantPtr(g_variant_get_variant(child.get()));
  return child;
}

std::string stringAt(GVariant* args, gsize index) {
  auto value = argumentAt(args, index);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr) : "";
}

std::size_t linesContaining(const RecordingConsole& console, const std::string& fragment) {
  std::size_t n = 0;
  for (auto& line : console.lines()) n += line.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

LocalNotification notification(std::optional<std::string> title, std::string body, Dictionary userInfo) {
  LocalNotification n;
  n.alertTitle = std::move(title);
  n.alertBody = std::move(body);
  n.soundName = kLocalNotificationDefaultSoundName;
  n.userInfo = std::move(userInfo);
  return n;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  PrivateBus bus;
  TestEnvironment env;
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    env.install();
  }
};

// Each notification is one Notify (the app's name, the title or else the app's name, the
// body, a "default" action); a click on one runs the SDK's handling of a tapped local
// notification, so its deep link opens; cancelling closes what is shown.
TEST_F(DesktopNotificationsTest, ShownClickedAndClosed) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  KelvaneSDK::sharedInstance();  // installs the SDK's tap handling
  env.application->setState(ApplicationState::Background);
  auto notifications = desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock,
                                                              env.mainThread, "TestApp", {});
  const Dictionary shoes = {{"action_tap_perform", "deep_link"}, {"action_tap_url", "https://shop.example/shoes"}};
  notifications->presentLocalNotificationNow(notification("Shoes", "50% off today", shoes));
  notifications->presentLocalNotificationNow(notification(std::nullopt, "No title here", nullptr));

  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == 2; },
                            20s));
  auto calls = bus.mockCalls(kNotifications, kNotificationsPath, "Notify");
  struct Expected {
    const char* summary;
    const char* body;
  };
  const Expected expected[] = {{"Shoes", "50% off today"}, {"TestApp", "No title here"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    GVariant* args = calls[i].get();
    EXPECT_EQ(stringAt(args, 0), "TestApp");
    EXPECT_EQ(stringAt(args, 3), expected[i].summary);
    EXPECT_EQ(stringAt(args, 4), expected[i].body);
    GVariantPtr actions = argumentAt(args, 5);
    ASSERT_GE(g_variant_n_children(actions.get()), 1u);
    GVariantPtr first(g_variant_get_child_value(actions.get(), 0));
    EXPECT_STREQ(g_variant_get_string(first.get(), nullptr), "default");
  }
  EXPECT_TRUE(env.urls->opened().empty());  // showing runs nothing

  // A click on the first (id 1). Its id is recorded when Notify's answer arrives, which may
  // still be on its way: the click is repeated until it lands.
  auto click = [&](guint32 id, const char* action) {
    return bus.emitSignal(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
                          g_variant_new_parsed("[<%u>, <%s>]", id, action));
  };
  ASSERT_TRUE(click(1, "other-action"));  // only the default action opens the message
  bool opened = false;
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    ASSERT_TRUE(click(1, "default"));
    opened = env.pumpUntil([&] { return !env.urls->opened().empty(); }, 1s);
  }
  ASSERT_TRUE(opened);
  env.pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(env.urls->opened(), std::vector<std::string>{"https://shop.example/shoes"});

  notifications->cancelAllLocalNotifications();
  ASSERT_TRUE(waitUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "CloseNotification").size() == 2; }));
  std::set<guint32> closed;
  for (auto& args : bus.mockCalls(kNotifications, kNotificationsPath, "CloseNotification")) {
    auto id = argumentAt(args.get(), 0);  // the template declares it signed
    closed.insert(g_variant_is_of_type(id.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(id.get())
                                                                         : guint32(g_variant_get_int32(id.get())));
  }
  EXPECT_EQ(closed, (std::set<guint32>{1, 2}));
}

// A scheduled notification shows at its date, and one cancelled before it never does.
TEST_F(DesktopNotificationsTest, ScheduledNotificationsShowAtTheirDate) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  auto notifications = desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock,
                                                              env.mainThread, "TestApp", {});
  auto later = notification("Later", "in a minute", nullptr);
  later.fireDate = env.clock->now() + 60s;
  notifications->scheduleLocalNotification(later);
  EXPECT_EQ(notifications->scheduledLocalNotifications().size(), 1u);
  env.pumpUntil([] { return false; }, 300ms);
  EXPECT_TRUE(bus.mockCalls(kNotifications, kNotificationsPath, "Notify").empty());
  env.clock->advance(61s);
  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == 1; }));
  EXPECT_EQ(stringAt(bus.mockCalls(kNotifications, kNotificationsPath, "Notify")[0].get(), 3), "Later");

  auto cancelled = notification("Never", "cancelled", nullptr);
  cancelled.fireDate = env.clock->now() + 60s;
  notifications->scheduleLocalNotification(cancelled);
  notifications->cancelAllLocalNotifications();
  env.clock->advance(61s);
  env.pumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size(), 1u);
}

// Notifications scheduled for later outlive a restart: one whose date passed while the app was
// not running shows at once when it starts again, a later one at its date; cancelling forgets
// them for the next start too.
TEST_F(DesktopNotificationsTest, ScheduledNotificationsSurviveARestart) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  const auto kept = env.root / "data" / "ScheduledNotifications.json";
  auto launch = [&] {
    return desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock, env.mainThread,
                                                  "TestApp", {}, kept);
  };
  auto summaries = [&] {
    std::vector<std::string> out;
    for (auto& args : bus.mockCalls(kNotifications, kNotificationsPath, "Notify")) out.push_back(stringAt(args.get(), 3));
    return out;
  };
  {
    auto first = launch();
    auto soon = notification("Soon", "in a minute", {{"id", "soon"}, {"action_tap_perform", "open_app"}});
    soon.fireDate = env.clock->now() + 60s;
    auto later = notification(std::nullopt, "in an hour", nullptr);
    later.fireDate = env.clock->now() + 3600s;
    first->scheduleLocalNotification(soon);
    first->scheduleLocalNotification(later);
    env.pumpMain();
  }
  // The file is written by a thread of its own, soon after the change.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(kept); }));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  env.clock->advance(120s);  // the app is not running when "Soon" is due

  auto second = launch();
  ASSERT_TRUE(env.pumpUntil([&] { return summaries().size() == 1; }));
  EXPECT_EQ(summaries(), std::vector<std::string>{"Soon"});
  auto waiting = second->scheduledLocalNotifications();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].alertBody, "in an hour");
  EXPECT_FALSE(waiting[0].alertTitle);
  env.clock->advance(3600s);
  ASSERT_TRUE(env.pumpUntil([&] { return summaries().size() == 2; }));
  EXPECT_EQ(summaries()[1], "TestApp");
  EXPECT_TRUE(env.console->contains("2 scheduled before the restart"));

  auto again = notification("Again", "tomorrow", nullptr);
  again.fireDate = env.clock->now() + 86400s;
  second->scheduleLocalNotification(again);
  second->cancelAllLocalNotifications();
  auto writes = std::dynamic_pointer_cast<KeptLocalNotifications>(second);
  ASSERT_TRUE(writes);
  writes->flushKept();
  EXPECT_FALSE(std::filesystem::exists(kept));
  writes.reset();
  second.reset();
  EXPECT_TRUE(launch()->scheduledLocalNotifications().empty());
}

// --- trusting the notification server ---------------------------------------------------------

// Counts the host's taps, each by its body.
struct Taps {
  std::vector<std::string> bodies;
  LocalNotificationHandler handler() {
    return [this](const LocalNotification& n) { bodies.push_back(n.alertBody); };
  }
};

// A click counts only when the notification server sends it: the same signal from another
// connection on the bus, broadcast or sent to the SDK alone, runs nothing.
TEST_F(DesktopNotificationsTest, OnlyTheServerCanClick) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  Taps taps;
  auto notifications = desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock,
                                                              env.mainThread, "TestApp", taps.handler());
  notifications->presentLocalNotificationNow(notification("A", "first", nullptr));
  notifications->presentLocalNotificationNow(notification("B", "second", nullptr));
  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == 2; }));
  auto click = [&](guint32 id) {
    return bus.emitSignal(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
                          g_variant_new_parsed("[<%u>, <%s>]", id, "default"));
  };
  // A click on the second from the server: both answers have arrived once it lands.
  for (int attempt = 0; attempt < 20 && taps.bodies.empty(); ++attempt) {
    ASSERT_TRUE(click(2));
    env.pumpUntil([&] { return !taps.bodies.empty(); }, 1s);
  }
  ASSERT_EQ(taps.bodies, std::vector<std::string>{"second"});

  ASSERT_TRUE(
      bus.spoofSignal(kNotificationsPath, kNotifications, "ActionInvoked", g_variant_new("(us)", 1u, "default")));
  env.pumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(taps.bodies, std::vector<std::string>{"second"});

  ASSERT_TRUE(click(1));
  ASSERT_TRUE(env.pumpUntil([&] { return taps.bodies.size() == 2; }));
  EXPECT_EQ(taps.bodies[1], "first");
}

// Ids die with their server: after it restarts, its id 1 is another app's notification, and a
// click on that one runs nothing of ours; the new server's own notifications of ours click.
TEST_F(DesktopNotificationsTest, IdsAreForgottenWhenTheServerRestarts) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  Taps taps;
  auto notifications = desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock,
                                                              env.mainThread, "TestApp", taps.handler());
  notifications->presentLocalNotificationNow(notification("Ours", "before the restart", nullptr));
  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == 1; }));
  env.pumpUntil([] { return false; }, 300ms);  // its answer (id 1) arrives

  daemon.reset();
  ASSERT_TRUE(bus.waitForName(kNotifications, false));
  daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  std::string error;
  auto other = bus.call(kNotifications, kNotificationsPath, kNotifications, "Notify",
                        g_variant_new("(susssasa{sv}i)", "OtherApp", 0u, "", "Theirs", "", nullptr, nullptr, -1), &error);
  ASSERT_TRUE(other) << error;
  guint32 theirs = 0;
  g_variant_get(other.get(), "(u)", &theirs);
  ASSERT_EQ(theirs, 1u);
  env.pumpUntil([] { return false; }, 300ms);  // the SDK hears of the new owner
  ASSERT_TRUE(bus.emitSignal(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
                             g_variant_new_parsed("[<%u>, <%s>]", theirs, "default")));
  env.pumpUntil([] { return false; }, 500ms);
  EXPECT_TRUE(taps.bodies.empty());

  notifications->presentLocalNotificationNow(notification("Ours", "after the restart", nullptr));
  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == 2; }));
  for (int attempt = 0; attempt < 20 && taps.bodies.empty(); ++attempt) {
    ASSERT_TRUE(bus.emitSignal(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
                               g_variant_new_parsed("[<%u>, <%s>]", 2u, "default")));
    env.pumpUntil([&] { return !taps.bodies.empty(); }, 1s);
  }
  EXPECT_EQ(taps.bodies, std::vector<std::string>{"after the restart"});
}

// Nothing but a click reaches the tap handler: not a notification without a server (logged,
// and the server's absence said once), not one whose server never answers, not one whose server
// answers late. A late answer's id is kept, so a click on that notification still runs it.
TEST_F(DesktopNotificationsTest, NoServerOrASlowOneIsNeverATap) {
  struct Case {
    const char* what;
    bool server;
    int answerAfterMs;  // the server's delay in answering Notify
    desktop::DesktopNotificationSettings settings;
    const char* logged;
    bool clickable;
  };
  desktop::DesktopNotificationSettings patient;
  patient.slowAnswer = 300ms;
  desktop::DesktopNotificationSettings impatient;
  impatient.callLimit = 300ms;
  const Case cases[] = {
      {"no server", false, 0, {}, "no server on the bus", false},
      {"a server answering after the call's limit", true, 1500, impatient, "Timeout", false},
      {"a server answering late", true, 1500, patient, "has not answered in 300 ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ChildProcess> daemon;
    if (c.server) {
      daemon = bus.startMock("notification_daemon", kNotifications);
      ASSERT_TRUE(daemon);
      std::string error;
      const std::string code = "import time\ntime.sleep(" + std::to_string(c.answerAfterMs / 1000.0) +
                               ")\nret = self.next_id\nself.next_id += 1\n";
      ASSERT_TRUE(bus.call(kNotifications, kNotificationsPath, "org.freedesktop.DBus.Mock", "AddMethod",
                           g_variant_new("(sssss)", kNotifications, "Notify", "susssasa{sv}i", "u", code.c_str()),
                           &error))
          << error;
    }
    Taps taps;
    auto notifications =
        desktop::makeDesktopLocalNotifications(std::make_shared<desktop::DesktopBus>(), env.clock, env.mainThread,
                                               "TestApp", taps.handler(), {}, c.settings);
    notifications->presentLocalNotificationNow(notification("One", "first", nullptr));
    notifications->presentLocalNotificationNow(notification("Two", "second", nullptr));
    ASSERT_TRUE(env.pumpUntil([&] { return linesContaining(*env.console, c.logged) > 0; }, 20s));
    env.pumpUntil([] { return false; }, std::chrono::milliseconds(c.answerAfterMs * 2 + 300));
    EXPECT_TRUE(taps.bodies.empty());
    if (!c.server) {
      EXPECT_EQ(linesContaining(*env.console, "no notification shown by the notification server"), 1u);
      EXPECT_EQ(linesContaining(*env.console, "Local notification not shown on the desktop"), 2u);
    }
    if (c.clickable) {
      ASSERT_TRUE(bus.emitSignal(kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
                                 g_variant_new_parsed("[<%u>, <%s>]", 1u, "default")));
      ASSERT_TRUE(env.pumpUntil([&] { return !taps.bodies.empty(); }));
      EXPECT_EQ(taps.bodies, std::vector<std::string>{"first"});
    }
    notifications.reset();
    daemon.reset();
    if (c.server) {
      ASSERT_TRUE(bus.waitForName(kNotifications, false));
    }
  }
}

// --- inside a sandbox: the Notification portal ----------------------------------------------------

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalNotification = "org.freedesktop.portal.Notification";

std::string portalTemplate() { return std::string(KELVANE_TEST_SOURCE_DIR) + "/notification_portal_template.py"; }

// The Linux defaults' local notifications, as an app with `options` gets them.
std::shared_ptr<LocalNotifications> defaultNotifications(TestEnvironment& env, LinuxPlatformOptions options) {
  Platform p;
  p.clock = env.clock;
  p.mainThread = env.mainThread;
  p.console = env.console;
  options.desktop.secrets = options.desktop.location = options.desktop.urls = false;
  if (options.bundleDirectory.empty()) options.bundleDirectory = env.bundleDir;
  static int launches = 0;
  options.dataDirectory = env.root / ("data-" + std::to_string(++launches));
  fillLinuxDefaults(p, options);
  return p.localNotifications;
}

// Sets an environment variable for the scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Inside a Flatpak sandbox notifications go through the Notification portal under the message's
// id, never to the notification server; a click the portal sends runs the message's action, the
// same signal from anyone else runs nothing, and cancelling removes what is shown.
TEST_F(DesktopNotificationsTest, InsideASandboxThePortalShowsThem) {
  auto portal = bus.startMock(portalTemplate(), kPortal);
  ASSERT_TRUE(portal);
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  std::ofstream(env.root / "flatpak-info") << "[Application]\nname=org.example.Shop\n\n[Instance]\n";
  ScopedEnv sandbox("KELVANE_FLATPAK_INFO", (env.root / "flatpak-info").string());
  KelvaneSDK::sharedInstance();  // installs the SDK's tap handling
  env.application->setState(ApplicationState::Background);
  auto notifications = defaultNotifications(env, {});
  const Dictionary shoes = {
      {"id", "m-42"}, {"action_tap_perform", "deep_link"}, {"action_tap_url", "https://shop.example/shoes"}};
  notifications->presentLocalNotificationNow(notification(std::nullopt, "50% off today", shoes));

  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kPortal, kPortalPath, "AddNotification").size() == 1; }, 20s));
  const auto added = bus.mockCalls(kPortal, kPortalPath, "AddNotification");
  GVariant* args = added[0].get();
  EXPECT_EQ(stringAt(args, 0), "m-42");
  GVariantPtr fields = argumentAt(args, 1);
  std::map<std::string, std::string> shown;
  for (const char* key : {"title", "body", "default-action"}) {
    GVariantPtr value(g_variant_lookup_value(fields.get(), key, G_VARIANT_TYPE_STRING));
    shown[key] = value ? g_variant_get_string(value.get(), nullptr) : "(none)";
  }
  EXPECT_EQ(shown, (std::map<std::string, std::string>{
                       {"title", "TestApp"}, {"body", "50% off today"}, {"default-action", "default"}}));

  auto emptyParameters = [] { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); };
  auto click = [&] {
    return bus.emitSignal(kPortal, kPortalPath, kPortalNotification, "ActionInvoked", "ssav",
                          g_variant_new_parsed("[<'m-42'>, <'default'>, <@av []>]"));
  };
  env.pumpUntil([] { return false; }, 300ms);  // AddNotification's answer arrives
  ASSERT_TRUE(bus.spoofSignal(kPortalPath, kPortalNotification, "ActionInvoked",
                              g_variant_new("(ss@av)", "m-42", "default", emptyParameters())));
  env.pumpUntil([] { return false; }, 500ms);
  EXPECT_TRUE(env.urls->opened().empty());

  bool opened = false;
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    ASSERT_TRUE(click());
    opened = env.pumpUntil([&] { return !env.urls->opened().empty(); }, 1s);
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(env.urls->opened(), std::vector<std::string>{"https://shop.example/shoes"});

  notifications->presentLocalNotificationNow(notification("Later", "no id", nullptr));
  ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kPortal, kPortalPath, "AddNotification").size() == 2; }));
  env.pumpUntil([] { return false; }, 300ms);
  notifications->cancelAllLocalNotifications();
  ASSERT_TRUE(waitUntil([&] { return bus.mockCalls(kPortal, kPortalPath, "RemoveNotification").size() == 1; }));
  const std::string generated = stringAt(bus.mockCalls(kPortal, kPortalPath, "AddNotification")[1].get(), 0);
  EXPECT_FALSE(generated.empty());
  EXPECT_EQ(stringAt(bus.mockCalls(kPortal, kPortalPath, "RemoveNotification")[0].get(), 0), generated);
  EXPECT_TRUE(bus.mockCalls(kNotifications, kNotificationsPath, "Notify").empty());
}

// Outside a sandbox the notification server shows them, with the app's id as the
// "desktop-entry" hint: the host's when it gives one, its GApplication's, else the bundle's.
TEST_F(DesktopNotificationsTest, TheServerIsToldTheAppsDesktopEntry) {
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  ScopedEnv noSandbox("KELVANE_FLATPAK_INFO", (env.root / "not-there").string());
  const auto bundle = env.root / "bundle-with-id";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>TestApp</string>"
         "<key>CFBundleIdentifier</key><string>org.example.Bundle</string></dict></plist>\n";
  struct Case {
    const char* what;
    const char* option;
    const char* gapplication;
    const char* expected;
  };
  const Case cases[] = {{"the host's id", "org.example.Option", "org.example.GApp", "org.example.Option"},
                        {"the GApplication's id", "", "org.example.GApp", "org.example.GApp"},
                        {"the bundle's id", "", nullptr, "org.example.Bundle"}};
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop::GObjectPtr<GApplication> application;
    if (c.gapplication) {
      application.reset(g_application_new(c.gapplication, static_cast<GApplicationFlags>(0)));
      g_application_set_default(application.get());
    }
    LinuxPlatformOptions options;
    options.bundleDirectory = bundle;
    options.applicationId = c.option;
    auto notifications = defaultNotifications(env, options);
    if (application) g_application_set_default(nullptr);
    notifications->presentLocalNotificationNow(notification("Hi", "there", nullptr));
    ASSERT_TRUE(env.pumpUntil([&] { return bus.mockCalls(kNotifications, kNotificationsPath, "Notify").size() == index + 1; }));
    GVariantPtr hints = argumentAt(bus.mockCalls(kNotifications, kNotificationsPath, "Notify")[index++].get(), 6);
    GVariantPtr entry(g_variant_lookup_value(hints.get(), "desktop-entry", G_VARIANT_TYPE_STRING));
    ASSERT_TRUE(entry);
    EXPECT_STREQ(g_variant_get_string(entry.get(), nullptr), c.expected);
  }
}

// --- the kept notifications' file ---------------------------------------------------------------

// Only a regular file within the cap is read, and opening it never blocks: a FIFO, a device
// or an oversized file in its place gives no notifications, at once.
TEST(KeptNotificationsFileTest, OnlyASmallRegularFileIsRead) {
  TestEnvironment env;
  const auto dir = env.root / "kept";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"an oversized file",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "[";
         std::filesystem::resize_file(p, 256u * 1024 * 1024);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / ("kept-" + std::to_string(++index) + ".json");
    c.make(file);
    auto made = std::async(std::launch::async, [&] {
      return makeKeptLocalNotifications(env.clock, env.mainThread, env.console, {}, file);
    });
    if (made.wait_for(5s) != std::future_status::ready) {
      // Let a reader stuck in open() go, so that the test ends.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "making the notifications blocked";
      made.wait();
      continue;
    }
    EXPECT_TRUE(made.get()->scheduledLocalNotifications().empty());
  }
}

// 5,000 notifications scheduled for later and then fired (a chain of trigger messages) rewrite
// the file a handful of times, not once or twice each, and never on the main thread.
TEST(KeptNotificationsFileTest, ManyNotificationsCauseAFewWrites) {
  TestEnvironment env;
  const auto dir = env.root / "kept";
  std::filesystem::create_directories(dir);
  const auto file = dir / "ScheduledNotifications.json";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  std::size_t renames = 0;
  auto countRenames = [&] {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && file.filename() == event->name) ++renames;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  };
  std::size_t fired = 0;
  {
    auto kept = makeKeptLocalNotifications(env.clock, env.mainThread, env.console,
                                           [&](const LocalNotification&) { ++fired; }, file);
    constexpr std::size_t kChain = 5000;
    for (std::size_t i = 0; i < kChain; ++i) {
      auto n = notification(std::nullopt, "trigger " + std::to_string(i), nullptr);
      n.fireDate = env.clock->now() + 10s;
      kept->scheduleLocalNotification(n);
    }
    env.pumpUntil([] { return false; }, 300ms);
    countRenames();
    EXPECT_GE(renames, 1u);  // the set is on disk soon after a change
    env.clock->advance(11s);
    ASSERT_TRUE(env.pumpUntil([&] { return fired == kChain; }));
    kept->flushKept();
    const auto writes = kept->keptFileWrites();
    EXPECT_GE(writes.count, 2u);
    EXPECT_LE(writes.count, 10u);
    const auto mainThread = std::this_thread::get_id();  // the test pumps the main thread
    EXPECT_EQ(std::count(writes.threads.begin(), writes.threads.end(), mainThread), 0);
  }
  countRenames();
  EXPECT_LE(renames, 10u);
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing left to keep
  ::close(watch);
}

// --- secure storage on the Secret Service ---------------------------------------------------------

class SecretStorageTest : public ::testing::Test {
 protected:
  PrivateBus bus;
  TestEnvironment env;
  std::shared_ptr<SecureStorage> open() {  // what one launch of the app makes
    return desktop::makeSecretServiceStorage({"org.example.Test"},
                                             makeFileSecureStorage(env.root / "data" / "keychain"),
                                             makeFileSecureStorage(env.root / "data" / "keychain-pending"));
  }
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    env.install();
  }
};

std::string read(SecureStorage& storage, const SecureItemQuery& q) {
  Bytes data;
  if (storage.find(q, &data) != SecureStatus::Success) return "(none)";
  return std::string(data.begin(), data.end());
}

// The device identifier, made while there is no keyring, stays the same through launches
// without it, with it, without it again, and with it once the files are gone (it moved into the
// keyring). An item changed while the keyring was away reaches it; one removed meanwhile does
// not come back.
TEST_F(SecretStorageTest, ItemsSurviveTheKeyringComingAndGoing) {
  const SecureItemQuery uuid{"genp", "uuidString", "svc", "ak"};
  const SecureItemQuery udid{"genp", "udidString", "svc", "ak"};
  const SecureItemQuery token{"genp", "token", "svc", "ak"};
  const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  {
    auto first = open();
    ASSERT_EQ(read(*first, uuid), "(none)");
    ASSERT_EQ(first->add(uuid, bytes("device-1")), SecureStatus::Success);
    ASSERT_EQ(first->add(udid, bytes("backend-1")), SecureStatus::Success);
    ASSERT_EQ(first->add(token, bytes("token-1")), SecureStatus::Success);
    EXPECT_EQ(first->add(uuid, bytes("other")), SecureStatus::DuplicateItem);
  }
  EXPECT_EQ(read(*open(), uuid), "device-1");  // relaunch, still no keyring

  std::unique_ptr<ChildProcess> keyring = bus.startKeyring();
  ASSERT_TRUE(keyring);
  {
    auto withKeyring = open();
    EXPECT_EQ(read(*withKeyring, uuid), "device-1");
    EXPECT_EQ(read(*withKeyring, udid), "backend-1");
    EXPECT_EQ(read(*withKeyring, token), "token-1");
  }
  keyring.reset();
  ASSERT_TRUE(bus.waitForName("org.freedesktop.secrets", false));
  {
    auto without = open();
    EXPECT_EQ(read(*without, uuid), "device-1");
    EXPECT_EQ(without->update(udid, bytes("backend-2")), SecureStatus::Success);
    EXPECT_EQ(without->remove(token), SecureStatus::Success);
  }
  keyring = bus.startKeyring();
  ASSERT_TRUE(keyring);
  {
    auto back = open();
    EXPECT_EQ(read(*back, uuid), "device-1");
    EXPECT_EQ(read(*back, udid), "backend-2");  // not the keyring's older copy
    EXPECT_EQ(read(*back, token), "(none)");
  }
  // The files gone, the keyring alone holds the items.
  std::filesystem::remove_all(env.root / "data");
  auto keyringOnly = open();
  EXPECT_EQ(read(*keyringOnly, uuid), "device-1");
  EXPECT_EQ(read(*keyringOnly, udid), "backend-2");
  EXPECT_EQ(read(*keyringOnly, token), "(none)");
  EXPECT_EQ(linesContaining(*env.console, "no Secret Service"), 3u);  // once in each launch without it
  struct stat st {};
  ASSERT_EQ(::stat((env.root / "data" / "keychain").c_str(), &st), 0);  // the copy came back
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The device identifier as apps see it, launch after launch (each a process of its own with the
// Linux defaults): three launches without a keyring, one with it, one without it again, and one
// with it after the files are gone. It never changes.
TEST(DeviceIdentifierTest, StaysTheSameWhileTheKeyringComesAndGoes) {
  PrivateBus bus("secrets");
  const auto data = bus.directory() / "app";
  std::filesystem::create_directories(data);
  std::ofstream(data / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                        "<key>CFBundleIdentifier</key><string>org.example.Shop</string></dict></plist>\n";
  auto launch = [&] {
    ChildProcess child({KELVANE_IDENTITY_CHILD, data.string()}, {}, {}, true);
    return child.readLine(std::chrono::seconds(30));
  };
  std::unique_ptr<ChildProcess> keyring;
  struct Launch {
    const char* what;
    bool keyring;
    bool removeFiles;
  };
  const Launch launches[] = {{"first, no keyring", false, false},
                             {"second, no keyring", false, false},
                             {"third, no keyring", false, false},
                             {"the keyring appears", true, false},
                             {"the keyring is gone", false, false},
                             {"the keyring alone", true, true}};
  std::string first;
  for (const auto& l : launches) {
    SCOPED_TRACE(l.what);
    if (l.keyring && !keyring) {
      keyring = bus.startKeyring();
      ASSERT_TRUE(keyring);
    } else if (!l.keyring && keyring) {
      keyring.reset();
      ASSERT_TRUE(bus.waitForName("org.freedesktop.secrets", false));
    }
    if (l.removeFiles) std::filesystem::remove_all(data / "keychain");
    const std::string id = launch();
    ASSERT_EQ(id.size(), 36u) << id;
    if (first.empty()) first = id;
    EXPECT_EQ(id, first);
  }
}

// A keyring whose unlock prompt is never answered (a Secret Service of the test's own: its one
// item locked, its prompt never completing) holds up no other desktop service: a notification
// sent meanwhile reaches the server at once. The secure item answers from the files within the
// keyring's time limit, and while that call still hangs the next ones answer without waiting.
TEST(HungKeyringTest, AnUnansweredPromptHoldsUpNothingElse) {
  PrivateBus bus("notifications,secrets");
  TestEnvironment env;
  env.install();
  auto keyring = bus.startMock(std::string(KELVANE_TEST_SOURCE_DIR) + "/secret_service_template.py",
                               "org.freedesktop.secrets");
  ASSERT_TRUE(keyring);
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  const SecureItemQuery uuid{"genp", "uuidString", "svc", "ak"};
  auto files = makeFileSecureStorage(env.root / "data" / "keychain");
  ASSERT_EQ(files->add(uuid, Bytes{'d', '-', '1'}), SecureStatus::Success);
  auto shared = std::make_shared<desktop::DesktopBus>();
  auto storage = desktop::makeSecretServiceStorage({"org.example.Test", 500ms}, files,
                                                   makeFileSecureStorage(env.root / "data" / "keychain-pending"));
  auto notifications = desktop::makeDesktopLocalNotifications(shared, env.clock, env.mainThread, "TestApp", {});

  using Clock = std::chrono::steady_clock;
  std::string first;
  auto firstTook = Clock::duration::max();
  std::thread reader([&] {
    const auto start = Clock::now();
    first = read(*storage, uuid);
    firstTook = Clock::now() - start;
  });
  const bool prompted = waitUntil(
      [&] { return !bus.mockCalls("org.freedesktop.secrets", "/org/freedesktop/secrets/prompt/p1", "Prompt").empty(); });
  if (prompted) {
    notifications->presentLocalNotificationNow(notification("While", "the keyring waits", nullptr));
    const auto sent = Clock::now();
    EXPECT_TRUE(env.pumpUntil([&] { return !bus.mockCalls(kNotifications, kNotificationsPath, "Notify").empty(); }, 3s))
        << "the notification waited behind the keyring";
    EXPECT_LT(Clock::now() - sent, 3s);
  }
  reader.join();
  ASSERT_TRUE(prompted) << "the keyring never asked for its prompt";
  EXPECT_EQ(first, "d-1");
  EXPECT_LT(firstTook, 3s);
  const auto start = Clock::now();
  EXPECT_EQ(read(*storage, uuid), "d-1");
  EXPECT_LT(Clock::now() - start, 1s);
}

// --- apps sharing one keyring ----------------------------------------------------------------

constexpr const char* kIdentityService = "VAL_VALValet_initWithIdentifier:accessibility:_Kelvane_AccessibleWhenUnlocked";

// The attributes an item of the device identifier had before items carried their app.
const SecretSchema* unkeyedSchema() {
  static const SecretSchema s = {"org.kelvane.SecureItem",
                                 SECRET_SCHEMA_NONE,
                                 {{"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Writes an item of that form into the keyring, as an earlier version of the SDK (or any
// program of the session) does. (libsecret's call on this thread's own context: its blocking
// form leaves what it frees afterwards in a context of its own that never runs again.)
bool plantUnkeyedIdentity(const std::string& id) {
  struct Wait {
    bool done = false, ok = false;
  } wait;
  secret_password_store(
      unkeyedSchema(), SECRET_COLLECTION_DEFAULT, "Kelvane uuidString", id.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* raw = nullptr;
        w->ok = secret_password_store_finish(result, &raw);
        desktop::GErrorPtr error(raw);
        w->done = true;
      },
      &wait, "class", "genp", "service", kIdentityService, "account", "uuidString", nullptr);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return wait.ok;
}

// The keyring's device identifier of the app `bundleId`, as the SDK reads it with that key and
// nothing in its files.
std::string keyringIdentityOf(const std::string& bundleId) {
  const auto scratch = std::filesystem::temp_directory_path() / ("kelvane-keyring-read-" + std::to_string(::getpid()));
  std::filesystem::remove_all(scratch);
  auto storage = desktop::makeSecretServiceStorage({bundleId}, makeFileSecureStorage(scratch / "keychain"),
                                                   makeFileSecureStorage(scratch / "pending"));
  Bytes data;
  const bool found =
      storage->find({"genp", "uuidString", kIdentityService, "ak"}, &data) == SecureStatus::Success;
  std::filesystem::remove_all(scratch);
  return found ? std::string(data.begin(), data.end()) : "(none)";
}

// Apps of their own (bundle identifier, data folder) launched as processes on one unlocked
// keyring.
class SharedKeyringTest : public ::testing::Test {
 protected:
  PrivateBus bus{"secrets"};
  std::unique_ptr<ChildProcess> keyring;
  void SetUp() override {
    keyring = bus.startKeyring();
    ASSERT_TRUE(keyring);
  }
  // The app's folder (its bundle and its data), with an Info.plist naming `bundleId`.
  std::filesystem::path app(const std::string& bundleId) {
    const auto folder = bus.directory() / bundleId;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << bundleId << "</string>"
        << "<key>CFBundleName</key><string>" << bundleId << "</string></dict></plist>\n";
    return folder;
  }
  std::string launch(const std::filesystem::path& folder) {
    ChildProcess child({KELVANE_IDENTITY_CHILD, folder.string()}, {}, {}, true);
    return child.readLine(std::chrono::seconds(30));
  }
};

// Two apps on one keyring each keep the identifier they made, launch after launch.
TEST_F(SharedKeyringTest, EachAppKeepsItsOwnIdentity) {
  const auto one = app("org.example.one"), two = app("org.example.two");
  const std::string first = launch(one);
  const std::string second = launch(two);
  ASSERT_EQ(first.size(), 36u) << first;
  ASSERT_EQ(second.size(), 36u) << second;
  EXPECT_NE(first, second) << "the second app took the first one's device identifier";
  EXPECT_EQ(launch(one), first);
  EXPECT_EQ(launch(two), second);
  EXPECT_EQ(keyringIdentityOf("org.example.one"), first);
  EXPECT_EQ(keyringIdentityOf("org.example.two"), second);
  // The keyring alone still gives each app its own.
  std::filesystem::remove_all(one / "keychain");
  std::filesystem::remove_all(two / "keychain");
  EXPECT_EQ(launch(one), first);
  EXPECT_EQ(launch(two), second);
}

// An item of the earlier, app-less form is taken into the app's own key only when the app's
// own copy in its files holds the same identifier: one planted by another program (or left by
// another app) is not taken by an app that has none, nor by one whose copy differs.
TEST_F(SharedKeyringTest, AnUnkeyedItemMovesOnlyToTheAppWhoseCopyAgrees) {
  const SecureItemQuery uuid{"genp", "uuidString", kIdentityService, "ak"};
  auto keepInFiles = [&](const std::filesystem::path& folder, const std::string& id) {
    return makeFileSecureStorage(folder / "keychain")->add(uuid, Bytes(id.begin(), id.end()));
  };
  // An app of the earlier version: its identifier in the app-less item and in its files.
  const std::string kept = "11111111-1111-4111-8111-111111111111";
  const auto earlier = app("org.example.earlier");
  ASSERT_EQ(keepInFiles(earlier, kept), SecureStatus::Success);
  ASSERT_TRUE(plantUnkeyedIdentity(kept));
  EXPECT_EQ(launch(earlier), kept);
  EXPECT_EQ(keyringIdentityOf("org.example.earlier"), kept);

  // Planted for every app: a new one, and one whose files say otherwise, keep their own.
  const std::string planted = "00000000-0000-4000-8000-00000000beef";
  ASSERT_TRUE(plantUnkeyedIdentity(planted));
  const std::string fresh = launch(app("org.example.fresh"));
  ASSERT_EQ(fresh.size(), 36u) << fresh;
  EXPECT_NE(fresh, planted);
  EXPECT_EQ(keyringIdentityOf("org.example.fresh"), fresh);
  const std::string own = "22222222-2222-4222-8222-222222222222";
  const auto differs = app("org.example.differs");
  ASSERT_EQ(keepInFiles(differs, own), SecureStatus::Success);
  EXPECT_EQ(launch(differs), own);
  EXPECT_EQ(keyringIdentityOf("org.example.differs"), own);
  EXPECT_EQ(launch(earlier), kept);
}

// The app's key: its bundle identifier; inside a Flatpak without one, the Flatpak's id; with
// neither, none (the keyring is not used).
TEST(SecretsAppKeyTest, TheBundleIdentifierThenTheFlatpakId) {
  TestEnvironment env;
  const auto info = env.root / "flatpak-info";
  std::ofstream(info) << "[Application]\nname=org.example.Flat\nruntime=runtime/org.gnome.Platform/x86_64/45\n";
  struct Case {
    const char* what;
    std::optional<std::string> bundleId;
    bool sandboxed;
    const char* key;
  };
  const Case cases[] = {{"bundle id", "org.example.Shop", false, "org.example.Shop"},
                        {"bundle id in a Flatpak", "org.example.Shop", true, "org.example.Shop"},
                        {"Flatpak without a bundle id", std::nullopt, true, "org.example.Flat"},
                        {"empty bundle id in a Flatpak", "", true, "org.example.Flat"},
                        {"neither", std::nullopt, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("KELVANE_FLATPAK_INFO", c.sandboxed ? info.c_str() : (env.root / "absent").c_str(), 1);
    EXPECT_EQ(desktop::secretsAppKey(c.bundleId), c.key);
  }
  ::unsetenv("KELVANE_FLATPAK_INFO");
}

// --- URLs ------------------------------------------------------------------------------------

// The desktop's handler for a scheme opens its URLs; a registered scheme without a handler
// goes to xdg-open (said once); what the SDK never opens stays refused.
TEST(DesktopUrlOpenerTest, TheDesktopHandlerOpensWhatMayBeOpened) {
  PrivateBus bus;
  TestEnvironment env;
  env.install();
  const auto root = bus.directory();
  const auto opened = root / "opened.txt";
  std::filesystem::create_directories(root / "data" / "applications");
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "system");
  auto script = [&](const std::filesystem::path& path, const std::string& tag) {
    std::ofstream(path) << "#!/bin/sh\nprintf '" << tag << " %s\\n' \"$1\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script(root / "bin" / "recorder", "desktop");
  script(root / "bin" / "xdg-open", "xdg-open");
  std::ofstream(root / "data" / "applications" / "kelvane-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (root / "bin" / "recorder").string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/myapp;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=kelvane-recorder.desktop\n"
         "x-scheme-handler/myapp=kelvane-recorder.desktop\n";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
  ::setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

  auto urls = desktop::makeDesktopUrlOpener(std::make_shared<desktop::DesktopBus>(),
                                            makeXdgUrlOpener({"myapp", "otherapp", "javascript"}));
  struct Case {
    const char* url;
    bool handedOn;
  };
  const Case cases[] = {{"https://shop.example/shoes?size=42", true},
                        {"myapp://inbox", true},
                        {"otherapp://x", true},  // registered, no desktop handler: xdg-open
                        {"javascript:alert(1)", false},
                        {"file:///etc/passwd", false},
                        {"ftp://example.com/", false},
                        {"https://", false}};
  for (const auto& c : cases) EXPECT_EQ(urls->openURL(c.url), c.handedOn) << c.url;
  auto lines = [&] {
    std::multiset<std::string> out;
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return lines().size() >= 3; }));
  env.pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(lines(), (std::multiset<std::string>{"desktop https://shop.example/shoes?size=42", "desktop myapp://inbox",
                                                 "xdg-open otherapp://x"}));
  EXPECT_EQ(linesContaining(*env.console, "using xdg-open"), 1u);
}

}  // namespace

namespace {

// What the host is told: a service that answers, one that is absent, one turned off.
TEST(DesktopReportTest, SaysWhatAnswersAndWhatFallsBack) {
  PrivateBus bus("notifications,secrets,urls");
  auto daemon = bus.startMock("notification_daemon", kNotifications);
  ASSERT_TRUE(daemon);
  std::map<std::string, DesktopServiceReport> byName;
  for (auto& r : describeDesktopServices()) byName[r.service] = r;
  ASSERT_EQ(byName.size(), 4u);
  struct Case {
    const char* service;
    bool enabled, available;
    const char* detail;
  };
  const Case cases[] = {{"notifications", true, true, "org.freedesktop.Notifications"},
                        {"secrets", true, false, "not found; secure items in private 0600 files"},
                        {"location", false, false, "turned off; positions come from the app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const auto& r = byName[c.service];
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.available, c.available);
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
  }
  LinuxPlatformOptions options;
  options.desktop.notifications = false;
  EXPECT_FALSE(describeDesktopServices(options)[0].enabled);
}

}  // namespace
