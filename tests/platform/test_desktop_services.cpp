// The desktop's services as the platform's defaults, each against a service started on a
// private bus: notifications (dbusmock's notification daemon), secure storage (a real
// gnome-keyring-daemon), URLs (a recording handler in a private desktop-file directory). Each
// also without its service, where the Linux default takes over with one log line.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
  second.reset();
  EXPECT_TRUE(launch()->scheduledLocalNotifications().empty());
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Without a notification server each notification goes to the app's handler as it shows, and
// that is said once.
TEST_F(DesktopNotificationsTest, WithoutAServerTheHandlerGetsThemAndItIsLoggedOnce) {
  std::vector<std::string> handled;
  auto notifications = desktop::makeDesktopLocalNotifications(
      std::make_shared<desktop::DesktopBus>(), env.clock, env.mainThread, "TestApp",
      [&](const LocalNotification& n) { handled.push_back(n.alertBody); });
  notifications->presentLocalNotificationNow(notification("One", "first", nullptr));
  notifications->presentLocalNotificationNow(notification("Two", "second", nullptr));
  ASSERT_TRUE(env.pumpUntil([&] { return handled.size() == 2; }, 20s));
  EXPECT_EQ(handled, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(linesContaining(*env.console, "no notification server"), 1u);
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
