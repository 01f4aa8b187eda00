// The event-trigger controller: storing trigger messages and firing them with cool-down, delay
// and expiry, reported with "trigger" tags.

#include <set>
#include <thread>

#include "LocationFixture.h"
#include "kelvane/platform/LinuxPlatform.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {
const char* const kExpired = "2020-01-01T00:00:00.000Z";  // before the fake clock's start (2023)
const char* const kLater = "2030-01-01T00:00:00.000Z";
}  // namespace

class TriggerTest : public LocationTest {
 protected:
  void SetUp() override {
    LocationTest::SetUp();
    manager->setStatus(platform::AuthorizationStatus::AuthorizedWhenInUse);
    registerNow();
  }
};

TEST_F(TriggerTest, StoringTriggerMessages) {
  triggers().addEventTriggerWithDictionary(
      message("gate-in", "enter_location", {{"trigger_geo_fence", fence(52, 4, 100)}, {"expires_at", kLater}}));
  triggers().addEventTriggerWithDictionary(message("on-tag", "set_tag", {{"trigger_tag", "bought-shoes"}}));
  triggers().addEventTriggerWithDictionary(Dictionary::array({1, 2}));  // not a message: ignored
  triggers().addEventTriggerWithDictionary("text");

  auto stored = store().getNotifications();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].deliver_at(), env.clock->now());
  ASSERT_EQ(store().getLocationEventTriggers().size(), 1u);
  EXPECT_EQ(store().getLocationEventTriggers()[0].notification_id(), "gate-in");
  EXPECT_EQ(monitoredIds(), std::vector<std::string>{"gate-in"});  // watched at once
  auto working = triggers().getLocationEventTriggers();
  ASSERT_EQ(working.size(), 1u);
  EXPECT_EQ(working[0].dot_coordinate(), (LocationCoordinate2D{52, 4}));
  EXPECT_EQ(working[0].trigger_type(), EventTriggerTypeEnterLocation);

  // Withdrawn by the backend: the rows and the region go.
  triggers().deleteEventTriggersWithNotificationId("gate-in");
  EXPECT_TRUE(monitoredIds().empty());
  EXPECT_TRUE(store().getLocationEventTriggers().empty());
  EXPECT_EQ(store().getNotifications().size(), 1u);
}

TEST_F(TriggerTest, CoolDownInWholeSeconds) {
  triggers().addEventTriggerWithDictionary(
      message("gate-cool", "enter_location", {{"trigger_geo_fence", fence(52, 4, 100)}, {"trigger_cool_down", 60.9}}));
  const Date start = env.clock->now();
  manager->enterRegion("gate-cool");
  env.clock->set(start + 59s);
  manager->enterRegion("gate-cool");
  EXPECT_EQ(notified().size(), 1u);
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("gate-cool"))->triggered_at(), start);
  env.clock->set(start + 60s);  // the fraction is dropped: it fires at exactly 60 s
  manager->enterRegion("gate-cool");
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"gate-cool", "gate-cool"}));
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("gate-cool"))->triggered_at(), start + 60s);
  EXPECT_EQ(monitoredIds(), std::vector<std::string>{"gate-cool"});  // it stays
  EXPECT_EQ(triggerTags(), (std::vector<std::string>{"gate-cool", "gate-cool"}));
}

TEST_F(TriggerTest, WithoutCoolDownAMessageFiresOnce) {
  triggers().addEventTriggerWithDictionary(
      message("gate-once", "exit_location", {{"trigger_geo_fence", fence(52, 4, 100)}}));
  manager->exitRegion("gate-once");
  manager->exitRegion("gate-once");
  settle();
  EXPECT_EQ(notified(), std::vector<std::string>{"gate-once"});
  EXPECT_FALSE(store().getNotificationWithIdentifier(std::string("gate-once")));
  EXPECT_TRUE(store().getLocationEventTriggers().empty());
  EXPECT_TRUE(monitoredIds().empty());
  EXPECT_EQ(triggerTags(), std::vector<std::string>{"gate-once"});
}

TEST_F(TriggerTest, TheNotificationItsDelayAndTheAlert) {
  struct Case {
    const char* id;
    Dictionary extra;
    ApplicationState state;
    std::chrono::milliseconds fireIn;
    bool alert;
    Dictionary userInfo;
  };
  const auto fg = ApplicationState::Active;
  const std::vector<Case> cases = {
      {"now-fg", {}, fg, 0s, true, {{"action_tap_perform", "open_app"}, {"action_tap_url", ""}, {"id", "now-fg"}}},
      {"now-bg", {}, ApplicationState::Background, 0s, false, nullptr},
      {"now-inactive", {}, ApplicationState::Inactive, 0s, false, nullptr},
      {"later-fg", {{"trigger_delay", "30"}}, fg, 30s, false, nullptr},
      {"later-frac", {{"trigger_delay", "2.5 seconds"}}, fg, 2500ms, false, nullptr},
      {"under-a-second", {{"trigger_delay", "0.25"}}, fg, 250ms, false, nullptr},
      {"one-and-a-half", {{"trigger_delay", "1.5"}}, ApplicationState::Background, 1500ms, false, nullptr},
      {"not-a-delay", {{"trigger_delay", "soon"}}, fg, 0s, false, nullptr},  // present: no alert
      {"huge-delay", {{"trigger_delay", "1e300"}}, ApplicationState::Background, 315360000s, false, nullptr},
      {"with-url",
       {{"action_tap_perform", "deep_link"}, {"action_tap_url", "myapp://shoes"}},
       ApplicationState::Background,
       0s,
       false,
       {{"action_tap_perform", "deep_link"}, {"action_tap_url", "myapp://shoes"}, {"id", "with-url"}}},
      {"no-action",
       {{"action_tap_perform", nullptr}},
       ApplicationState::Background,
       0s,
       false,
       {{"action_tap_perform", ""}, {"action_tap_url", ""}, {"id", "no-action"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Dictionary payload = message(c.id, "set_tag", c.extra);
    payload["trigger_tag"] = std::string("tag-") + c.id;
    triggers().addEventTriggerWithDictionary(payload);
    env.application->setState(c.state);
    const auto before = env.alerts->shown().size();
    triggers().triggerEventWithTag(std::string("tag-") + c.id);
    env.pumpMain();
    auto all = notifications->all();
    ASSERT_FALSE(all.empty());
    const auto& n = all.back();
    EXPECT_EQ(n.userInfo.value("id", ""), c.id);
    EXPECT_EQ(n.fireDate, env.clock->now() + c.fireIn);
    EXPECT_EQ(n.alertBody, std::string("Text ") + c.id);
    EXPECT_EQ(n.soundName, platform::kLocalNotificationDefaultSoundName);
    EXPECT_EQ(n.applicationIconBadgeNumber, 0);
    if (!c.userInfo.is_null()) { EXPECT_EQ(n.userInfo, c.userInfo); }
    EXPECT_EQ(n.userInfo.size(), 3u);
    auto alerts = env.alerts->shown();
    ASSERT_EQ(alerts.size() - before, c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(alerts.back().title, std::string("Title ") + c.id);
      EXPECT_EQ(alerts.back().message, std::string("Text ") + c.id);
      EXPECT_EQ(alerts.back().buttons, std::vector<std::string>{"OK"});
    }
  }
}

TEST_F(TriggerTest, ExpiredMessagesAreGoneBeforeTheyCanFire) {
  triggers().addEventTriggerWithDictionary(
      message("gate-old", "enter_location", {{"trigger_geo_fence", fence(52, 4, 100)}, {"expires_at", kExpired}}));
  triggers().addEventTriggerWithDictionary(
      message("gate-new", "enter_location", {{"trigger_geo_fence", fence(52, 4, 100)}, {"expires_at", kLater}}));
  auto inbox = KelvaneNotification::configurationFromDictionary(
      {{"id", "inbox-old"}, {"message_type", "inbox"}, {"expires_at", kExpired}});
  store().saveNotification(inbox);
  ASSERT_EQ(monitoredIds(), (std::vector<std::string>{"gate-new", "gate-old"}));

  manager->enterRegion("gate-old");  // entered before any clean-up ran
  settle();
  EXPECT_TRUE(notified().empty());
  EXPECT_EQ(monitoredIds(), std::vector<std::string>{"gate-new"});
  auto left = store().getNotifications();
  ASSERT_EQ(left.size(), 1u);  // the expired inbox message went too
  EXPECT_EQ(left[0].notification_id(), "gate-new");
  ASSERT_EQ(store().getLocationEventTriggers().size(), 1u);
  EXPECT_TRUE(triggerTags().empty());
}

TEST_F(TriggerTest, OpenAppMessagesFireAtEachOpenCoolDownPermitting) {
  triggers().addEventTriggerWithDictionary(message("open-once", "open_app"));
  triggers().addEventTriggerWithDictionary(message("open-daily", "open_app", {{"trigger_cool_down", 86400}}));
  triggers().addEventTriggerWithDictionary(message("on-tag", "set_tag", {{"trigger_tag", "never"}}));
  triggers().triggerOpenAppEvent();
  env.clock->advance(1h);
  triggers().triggerOpenAppEvent();
  env.clock->advance(24h);
  triggers().triggerOpenAppEvent();
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"open-once", "open-daily", "open-daily"}));
}

TEST_F(TriggerTest, TagsFireTheirMessageAndFiringsChain) {
  // first-msg waits for a tag; chained-msg waits for first-msg's firing; a second message for
  // the same tag waits for the next attach.
  triggers().addEventTriggerWithDictionary(
      message("first-msg", "set_tag", {{"trigger_tag", "bought shoes"}, {"trigger_cool_down", 1000}}));
  triggers().addEventTriggerWithDictionary(message("chained-msg", "open_app", {{"trigger_tag", "first-msg"}}));
  triggers().addEventTriggerWithDictionary(message("second-msg", "set_tag", {{"trigger_tag", "bought shoes"}}));

  KelvaneTag tag("custom", "bought shoes");
  client().addAttachedTagToQueue(tag);  // what the facade's addEvent does
  settle();
  // The chained message fires once the first one's firing is over.
  EXPECT_EQ(notified(), (std::vector<std::string>{"first-msg", "chained-msg"}));
  auto tags = triggerTags();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"chained-msg", "first-msg"}));

  client().attachTag(tag);  // the first message is cooling down: nothing
  settle();
  EXPECT_EQ(notified().size(), 2u);
}

// Whether a message waits for a tag, and whether any expired, is answered from memory at every
// attached tag: a message stored, withdrawn or expiring after the last tag must still count.
TEST_F(TriggerTest, TheFiringCheckSeesEveryChangeOfTheTriggersSinceTheLastTag) {
  auto attach = [&](const char* name) {
    client().addAttachedTagToQueue(KelvaneTag("custom", name));
    settle();
  };
  attach("bought shoes");  // nothing waits: the answer is now in memory
  triggers().addEventTriggerWithDictionary(
      message("shoes", "set_tag", {{"trigger_tag", "bought shoes"}, {"trigger_cool_down", 1}}));
  attach("bought shoes");
  EXPECT_EQ(notified(), std::vector<std::string>{"shoes"});

  triggers().deleteEventTriggersWithNotificationId("shoes");
  env.clock->advance(2s);
  attach("bought shoes");
  EXPECT_EQ(notified().size(), 1u);

  triggers().addEventTriggerWithDictionary(
      message("hats", "set_tag", {{"trigger_tag", "bought hats"}, {"expires_at", kLater}}));
  attach("anything");  // not expired yet: kept
  ASSERT_EQ(store().getNotifications().size(), 1u);
  env.clock->set(Date(std::chrono::seconds(1'924'992'000)));  // 2031
  attach("anything");                                         // the expiry pass runs at every tag
  EXPECT_TRUE(store().getNotifications().empty());
  attach("bought hats");
  EXPECT_EQ(notified().size(), 1u);
}

TEST_F(TriggerTest, RingsOfMessagesFireEachMessageOncePerChain) {
  triggers().addEventTriggerWithDictionary(
      message("self-ring", "set_tag", {{"trigger_tag", "self-ring"}, {"trigger_cool_down", 5}}));
  triggers().addEventTriggerWithDictionary(
      message("ring-a", "set_tag", {{"trigger_tag", "ring-b"}, {"trigger_cool_down", 5}}));
  triggers().addEventTriggerWithDictionary(
      message("ring-b", "set_tag", {{"trigger_tag", "ring-a"}, {"trigger_cool_down", 5}}));

  triggers().triggerEventWithTag("self-ring");
  settle();
  EXPECT_EQ(notified(), std::vector<std::string>{"self-ring"});
  triggers().triggerEventWithTag("ring-a");  // fires ring-b, whose tag fires ring-a, whose tag stops at ring-b
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"self-ring", "ring-b", "ring-a"}));
  EXPECT_TRUE(env.console->contains("already firing"));
  // Each is stamped; after the cool-down the ring may run once more.
  env.clock->advance(5s);
  triggers().triggerEventWithTag("ring-a");
  settle();
  EXPECT_EQ(notified().size(), 5u);
}

TEST_F(TriggerTest, AnIdTheTagRuleRefusesStillFires) {
  triggers().addEventTriggerWithDictionary(message("ab", "set_tag", {{"trigger_tag", "short-id"}}));
  triggers().addEventTriggerWithDictionary(message(" padded ", "set_tag", {{"trigger_tag", "padded-id"}}));
  triggers().triggerEventWithTag("short-id");
  triggers().triggerEventWithTag("padded-id");
  settle();
  EXPECT_EQ(notified(), (std::vector<std::string>{"ab", " padded "}));
  EXPECT_TRUE(triggerTags().empty());
  EXPECT_TRUE(env.console->contains("Can't report trigger of message \"ab\""));
  EXPECT_TRUE(store().getNotifications().empty());  // fired once, then deleted
}

// A track that walks into a geofence, out, and back in, through the Linux location manager.
class TrackTest : public TriggerTest {
 protected:
  void SetUp() override {
    fed = std::make_shared<platform::LinuxLocationManager>(env.mainThread);
    locationManager = fed;
    LocationTest::SetUp();
    registerNow();
  }
  std::shared_ptr<platform::LinuxLocationManager> fed;
};

TEST_F(TrackTest, ATrackEntersAndLeavesAGeofence) {
  // The park: a 150 m circle; the walk goes from 600 m south of it, through it, 600 m beyond,
  // and back, one point every 50 m, 36 s apart.
  triggers().addEventTriggerWithDictionary(message(
      "park-in", "enter_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}, {"trigger_cool_down", 3600}}));
  triggers().addEventTriggerWithDictionary(
      message("park-out", "exit_location", {{"trigger_geo_fence", fence(52.0, 4.0, 150)}}));
  std::ostringstream gpx;
  gpx << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
  std::vector<double> metres;
  for (int m = -600; m <= 600; m += 50) metres.push_back(m);
  for (int m = 550; m >= -600; m -= 50) metres.push_back(m);
  int second = 0;
  for (double m : metres) {
    char time[32];
    std::snprintf(time, sizeof time, "2024-05-01T10:%02d:%02dZ", second / 60, second % 60);
    gpx << "<trkpt lat=\"" << 52.0 + m / 111250.0 << "\" lon=\"4.0\"><time>" << time << "</time></trkpt>\n";
    second += 36;
  }
  gpx << "</trkseg></trk></gpx>\n";
  std::string error;
  auto track = platform::readGpxTrackFromMemory(gpx.str(), &error);
  ASSERT_EQ(track.size(), metres.size()) << error;

  ASSERT_TRUE(fed->isUpdatingLocation());
  fed->replayTrack(track, 36);  // one point a second
  for (std::size_t i = 0; i < track.size(); ++i) {
    env.clock->advance(1s);
    settle();
  }
  // In at -150 m, out past +150 m, and in again on the way back: the cool-down holds that one.
  EXPECT_EQ(notified(), (std::vector<std::string>{"park-in", "park-out"}));
  EXPECT_EQ(triggerTags(), (std::vector<std::string>{"park-in", "park-out"}));
  EXPECT_EQ(monitoredIds().size(), 0u);  // the fake manager is not in use
  auto regions = fed->monitoredRegions();
  ASSERT_EQ(regions.size(), 1u);  // park-out fired once and was deleted
  EXPECT_EQ(regions[0].identifier, "park-in");
  // Positions went to the backend every 100 m.
  EXPECT_EQ(backend.requests("/devices/location").size(), (metres.size() + 1) / 2);
}

// A chain where each message waits for the previous one's firing runs in bounded stack, for
// any length, and every link fires once. Without a registered device the trigger tags stay
// queued in the store, so the chain costs no requests.
class UnregisteredTriggerTest : public LocationTest {};

TEST_F(UnregisteredTriggerTest, ALongChainOfMessagesFiresEveryLinkOnce) {
  constexpr int kLinks = 5000;
  triggers().addEventTriggerWithDictionary(message("link-0", "set_tag", {{"trigger_tag", "start-chain"}}));
  for (int i = 1; i < kLinks; ++i)
    triggers().addEventTriggerWithDictionary(
        message("link-" + std::to_string(i), "set_tag", {{"trigger_tag", "link-" + std::to_string(i - 1)}}));
  triggers().triggerEventWithTag("start-chain");
  settle();  // the links after the first fire on the background queue
  auto ids = notified();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kLinks));
  EXPECT_EQ(ids.front(), "link-0");
  EXPECT_EQ(ids.back(), "link-" + std::to_string(kLinks - 1));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_TRUE(store().getNotifications().empty());  // each fired once and was deleted
}

// A message fired earlier in the same open-app chain, or by another caller after this copy
// of it was read, does not fire again from the stale copy.
TEST_F(TriggerTest, AStaleCopyOfAFiredMessageDoesNotFireAgain) {
  triggers().addEventTriggerWithDictionary(message("open-first", "open_app"));
  triggers().addEventTriggerWithDictionary(message("open-chained", "open_app", {{"trigger_tag", "open-first"}}));
  triggers().addEventTriggerWithDictionary(message("open-cool", "open_app", {{"trigger_cool_down", 3600}}));
  triggers().triggerOpenAppEvent();
  settle();
  auto ids = notified();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"open-chained", "open-cool", "open-first"}));

  // Copies read before the firings: one deleted since, one stamped and cooling down.
  triggers().addEventTriggerWithDictionary(message("tag-once", "set_tag", {{"trigger_tag", "tag-once-tag"}}));
  auto once = store().getNotificationWithIdentifier(std::string("tag-once"));
  ASSERT_TRUE(once);
  auto cool = KelvaneNotification::configurationFromDictionary(message("open-cool", "open_app"));
  triggers().triggerEventWithTag("tag-once-tag");
  triggers().displayPushNotification(*once);
  triggers().displayPushNotification(cool);
  settle();
  EXPECT_EQ(notified().size(), 4u);
}

// App-open checks on several threads at once: each message fires once, whichever thread read
// it first.
TEST_F(UnregisteredTriggerTest, OpenAppChecksOnSeveralThreadsFireEachMessageOnce) {
  env.application->setState(ApplicationState::Background);
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i)
    triggers().addEventTriggerWithDictionary(message("open-" + std::to_string(i), "open_app"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([this] { triggers().triggerOpenAppEvent(); });
  for (auto& t : threads) t.join();
  auto ids = notified();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kMessages));
}
