// The facade's handling of pushes and local notifications: dispatch, alerts, tap actions and
// the delivery and engagement tags.

#include "messaging/MessagingFixture.h"
#include "location/KelvaneEventTriggerController.h"
#include "location/KelvaneLocationController.h"
#include "kelvane/KelvaneNotification.h"
#include "linux/LinuxInternal.h"

using namespace kelvane;
using namespace kelvane::test;
using platform::ApplicationState;

namespace {

// Every payload helper wraps its data the same way: an "aps" alert of "hi" plus the data under
// custom → data, so each test payload reaches the SDK along the path a real push takes.
Dictionary push(const Dictionary& data) { return {{"aps", {{"alert", "hi"}}}, {"custom", {{"data", data}}}}; }

// The "kel_vane" source marks the push as the SDK's, and the message rides under ios_message_data.
// It is taken by value and moved, so a caller's temporary is not copied.
Dictionary messagePush(Dictionary message) {
  return push({{"source", "kel_vane"}, {"ios_message_data", std::move(message)}});
}

// Each key of extra is written over the data after source and type, so an extra "type" or "source"
// would replace them. For example, terminate_trigger with {message_id: trig-9} gives {source,
// type: terminate_trigger, message_id: trig-9}.
Dictionary commandPush(const std::string& type, Dictionary extra = Dictionary::object()) {
  Dictionary data = {{"source", "kel_vane"}, {"type", type}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return push(data);
}

}  // namespace

// Each test starts with the device registered and the backend's accepted-tag list emptied.
class PushTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    registerNow();
    // Emptied after registerNow, so tags() sees only what the test itself causes.
    backend.clearAcceptedTags();
  }
  KelvaneSDK& sdk() { return KelvaneSDK::sharedInstance(); }
  platform::Application& app() { return *env.application; }
  // Settles first so queued tags go out, then lists the names the backend accepted in the
  // category, in the backend's order.
  std::vector<std::string> tags(const std::string& category) {
    settle();
    std::vector<std::string> names;
    for (const auto& t : backend.acceptedTags())
      if (t.tag.value("category", "") == category) names.push_back(t.tag.value("name", ""));
    return names;
  }
  // Reads the local store without settling, so it shows tags still waiting to be sent rather than
  // sent ones.
  std::vector<std::string> queuedTags(const std::string& category) {
    std::vector<std::string> names;
    for (const auto& row : KelvaneStoreController::sharedInstance().getTags())
      if (row.stringForKey("category") == category) names.push_back(row.stringForKey("name").value_or(""));
    return names;
  }
};

// The table gives the rule. Active measures delivery and shows one alert. Background measures
// delivery silently. Inactive (opened by the user) queues an engagement and carries the action
// out. A test message measures nothing but is still shown when active.
TEST_F(PushTest, AMessagePushIsMeasuredShownOrCarriedOutByApplicationState) {
  showScreen();
  struct Case {
    ApplicationState state;
    bool testMessage;
    std::vector<std::string> delivery, engage;
    std::size_t alerts;
  } cases[] = {
      {ApplicationState::Active, false, {"msg-1001"}, {}, 1},
      {ApplicationState::Active, true, {}, {}, 1},
      {ApplicationState::Background, false, {"msg-1001"}, {}, 0},
      {ApplicationState::Inactive, false, {}, {"msg-1001"}, 0},
      {ApplicationState::Inactive, true, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.state) << (c.testMessage ? " test" : ""));
    // Both the backend list and the store are emptied each round, so every row is measured on its
    // own.
    backend.clearAcceptedTags();
    KelvaneStoreController::sharedInstance().deleteAllTags();
    const auto alertsBefore = env.alerts->shown().size();
    env.application->setState(c.state);
    Dictionary message = MessagingTest::message("msg-1001", "push", {{"action_tap_perform", "open_inbox"}});
    if (c.testMessage) message["test_message"] = false;  // its presence alone counts
    int calls = 0;
    // In every state the completion runs exactly once, with NewData.
    sdk().didReceiveRemoteNotification(app(), messagePush(message), [&](BackgroundFetchResult r) {
      EXPECT_EQ(r, BackgroundFetchResult::NewData);
      ++calls;
    });
    env.pumpMain();
    EXPECT_EQ(calls, 1);
    // Delivery is read from what the backend accepted; engagement from what is still queued
    // locally.
    EXPECT_EQ(tags("delivery"), c.delivery);
    EXPECT_EQ(queuedTags("engage"), c.engage);
    EXPECT_EQ(env.alerts->shown().size() - alertsBefore, c.alerts);
  }
  // The user opened the inbox message: the inbox was presented on the screen.
  auto root = env.windows->keyWindow()->rootViewController();
  // Only the Inactive rows carry out open_inbox here (the Active alerts are never pressed), so the
  // presented inbox comes from them.
  ASSERT_TRUE(root->presentedViewController());
  EXPECT_EQ(root->presentedViewController()->title(), "KelvaneNavigationController");
}

// The title rule is traced by the cases: "Sale" is shown as is, an empty title falls back to the
// app name "TestApp", and a null title shows as an empty string.
TEST_F(PushTest, TheForegroundAlertHasOneOkThatCarriesOutTheMessage) {
  struct Case {
    Dictionary title;
    std::string shown;
  } cases[] = {{"Sale", "Sale"}, {"", "TestApp"}, {nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.dump());
    Dictionary message = MessagingTest::message(
        "msg-2002", "push", {{"action_tap_perform", "deep_link"}, {"action_tap_url", "shop://item/7"}});
    message["content_title"] = c.title;
    sdk().didReceiveRemoteNotification(app(), messagePush(message), nullptr);
    env.pumpMain();
    // Alerts pile up across the cases, so back() is the one this round showed.
    auto alert = env.alerts->shown().back();
    EXPECT_EQ(alert.title, c.shown);
    EXPECT_EQ(alert.message, "Text msg-2002");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  }
  EXPECT_TRUE(env.urls->opened().empty());
  // No URL opened while the alerts were only shown; pressing OK is what runs the deep link.
  ASSERT_TRUE(env.alerts->press(0));
  env.pumpMain();
  EXPECT_EQ(env.urls->opened(), std::vector<std::string>{"shop://item/7"});
  EXPECT_TRUE(queuedTags("engage").empty());  // active: no engagement measured
}

// Engagement handling for a user-opened message. Only a well-formed deep link opens anything; a
// URL without a scheme, a null URL, open_app, close and a missing action open nothing.
TEST_F(PushTest, TapActions) {
  env.application->setState(ApplicationState::Inactive);
  struct Case {
    Dictionary message;
    std::vector<std::string> opened;
  } cases[] = {
      {{{"id", "t-1"}, {"action_tap_perform", "deep_link"}, {"action_tap_url", "https://kelvane.test/x"}},
       {"https://kelvane.test/x"}},
      {{{"id", "t-2"}, {"action_tap_perform", "deep_link"}, {"action_tap_url", "no scheme"}}, {}},  // cannot open
      {{{"id", "t-3"}, {"action_tap_perform", "deep_link"}, {"action_tap_url", nullptr}}, {}},
      {{{"id", "t-4"}, {"action_tap_perform", "open_app"}}, {}},
      {{{"id", "t-5"}, {"action_tap_perform", "close"}}, {}},
      {{{"id", "t-6"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    // Only the URLs this case added are compared, by slicing from the count taken before it.
    const auto before = env.urls->opened().size();
    sdk().handleEngagementForDictionary(app(), c.message);
    env.pumpMain();
    auto opened = env.urls->opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), c.opened);
  }
  // Every one was measured; a message id the tag rule refuses is not, and nothing breaks.
  sdk().handleEngagementForDictionary(app(), {{"id", 7}, {"action_tap_perform", "open_app"}});
  // All six string ids were queued; the call with the numeric id 7 added no engagement tag.
  EXPECT_EQ(queuedTags("engage"), (std::vector<std::string>{"t-1", "t-2", "t-3", "t-4", "t-5", "t-6"}));
}

// The trigger is stored so terminate_trigger has something to remove. Location sync is switched
// off and updates stopped so location_enabled's effect can be seen. The registration count is
// taken so a heartbeat shows as exactly one more.
TEST_F(PushTest, CommandPushes) {
  KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(
      MessagingTest::message("trig-9", "push", {{"trigger_type", "open_app"}}));
  kelvaneappstorage::sharedInstance().setShould_sync_location(false);
  KelvaneLocationController::sharedInstance().stopUpdatingLocation();
  const auto registrations = requests("/devices").size();
  struct Case {
    Dictionary payload;
    std::function<void()> check;
  } cases[] = {
      {commandPush("heartbeat"),
       [&] {
         settle();
         // A heartbeat is answered with a fresh device registration that carries heartbeat: true.
         ASSERT_EQ(requests("/devices").size(), registrations + 1);
         EXPECT_EQ(requests("/devices").back().json["device"]["heartbeat"], true);
       }},
      {commandPush("location_enabled"),
       [] {
         EXPECT_TRUE(kelvaneappstorage::sharedInstance().should_sync_location());
         EXPECT_TRUE(KelvaneLocationController::sharedInstance().isUpdatingLocation());
       }},
      {commandPush("terminate_trigger", {{"message_id", "trig-9"}}),
       [&] { EXPECT_EQ(stored("trig-9"), 0u); }},
      {commandPush("something_new"), [] {}},
      {push({{"source", "kel_vane"}}), [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    int calls = 0;
    // The count is checked before any pumping: every command, including an unknown one and one
    // with no type, completes synchronously and exactly once.
    sdk().didReceiveRemoteNotification(app(), c.payload, [&](BackgroundFetchResult) { ++calls; });
    EXPECT_EQ(calls, 1);
    c.check();
  }
  // An unknown command is still recognized as the SDK's, because the source alone decides that.
  EXPECT_TRUE(sdk().isReceiveRemoteNotification(app(), commandPush("something_new")));
  // None of these commands started the message queue.
  EXPECT_EQ(detail::startCount(), 0);
}

TEST_F(PushTest, APushFromAnotherSourceIsNotTheSdks) {
  // None of these counts as the SDK's: another source, an aps that is not an object, an array, or
  // custom given as a string.
  for (const Dictionary& payload : {push({{"source", "other"}, {"type", "heartbeat"}}), Dictionary{{"aps", 1}},
                                    Dictionary::array(), Dictionary{{"custom", "data"}}}) {
    EXPECT_FALSE(sdk().isReceiveRemoteNotification(app(), payload)) << payload.dump();
  }
  int calls = 0;
  sdk().didReceiveRemoteNotification(app(), Dictionary{{"aps", 1}}, [&](BackgroundFetchResult) { ++calls; });
  // A foreign push still gets its completion once, and nothing is sent beyond the registration.
  EXPECT_EQ(calls, 1);
  settle();
  EXPECT_EQ(requests("/devices").size(), 1u);  // the registration only
}

// The backend publishes an inbox message and then sends a fetch push; the SDK's handling of that
// push must fetch the message.
TEST_F(PushTest, ANewMessagePushFetchesWhatTheBackendPublished) {
  registerDevice();
  env.application->setState(ApplicationState::Background);
  backend.messages().publish(udid(), MessagingTest::message("fetched", "inbox"));
  backend.messages().sendPush(udid(), tools::MessageCourier::fetchPush("pending_message"));
  auto sent = backend.messages().sentPushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].udid, udid());

  int calls = 0;
  sdk().didReceiveRemoteNotification(app(), sent[0].payload, [&](BackgroundFetchResult r) {
    EXPECT_EQ(r, BackgroundFetchResult::NewData);
    ++calls;
  });
  // The fetch push starts the message queue at once.
  EXPECT_EQ(detail::startCount(), 1);
  ASSERT_TRUE(waitFor([&] { return stored("fetched") == 1; }));
  // The completion is held back until the fetch window closes.
  EXPECT_EQ(calls, 0);  // not before the window closes
  passWindow();
  EXPECT_EQ(calls, 1);
}

TEST_F(PushTest, LocalNotifications) {
  // With user info: carried out at once; in the foreground also an alert whose OK does it again.
  platform::LocalNotification n;
  n.alertBody = "Your order shipped";
  n.userInfo = {{"action_tap_perform", "deep_link"}, {"action_tap_url", "https://kelvane.test/o"}, {"id", "ln-1"}};
  sdk().didReceiveLocalNotification(app(), n);
  env.pumpMain();
  // The first delivery, while active, opens the URL immediately; pressing the alert's OK opens it
  // a second time.
  EXPECT_EQ(env.urls->opened().size(), 1u);
  auto alert = env.alerts->shown().back();
  EXPECT_EQ(alert.title, "");  // no title set: none shown
  EXPECT_EQ(alert.message, "Your order shipped");
  ASSERT_TRUE(env.alerts->press(0));
  env.pumpMain();
  EXPECT_EQ(env.urls->opened().size(), 2u);
  // An unset title shows as empty, while an empty title is replaced by the app name.
  n.alertTitle = "";
  sdk().didReceiveLocalNotification(app(), n);
  env.pumpMain();
  EXPECT_EQ(env.alerts->shown().back().title, "TestApp");

  // Opened by the user: carried out and measured, no alert.
  env.application->setState(ApplicationState::Inactive);
  const auto alerts = env.alerts->shown().size();
  sdk().didReceiveLocalNotification(app(), n);
  env.pumpMain();
  EXPECT_EQ(env.alerts->shown().size(), alerts);
  // Only this user-opened delivery was measured; the earlier active deliveries queued no
  // engagement.
  EXPECT_EQ(queuedTags("engage"), std::vector<std::string>{"ln-1"});

  // Without user info it switches location updates by the stored switch.
  platform::LocalNotification plain;
  // True comes before false, so the second round must stop the updates the first one started.
  for (bool on : {true, false}) {
    kelvaneappstorage::sharedInstance().setShould_sync_location(on);
    sdk().didReceiveLocalNotification(app(), plain);
    EXPECT_EQ(KelvaneLocationController::sharedInstance().isUpdatingLocation(), on);
  }
}

// A click on a desktop notification the host does not take itself (issue 24, fault 10): the
// message's action runs once and nothing else shows, in the foreground too (no second alert,
// untitled, for the notification just clicked).
TEST_F(PushTest, AClickWithNoHandlerRunsTheActionOnceAndShowsNothing) {
  platform::LocalNotification n;
  n.alertBody = "Your order shipped";
  n.userInfo = {{"action_tap_perform", "deep_link"}, {"action_tap_url", "https://kelvane.test/o"}, {"id", "ln-9"}};
  // This is the handler the facade installs; calling it stands in for a click the host leaves
  // unhandled.
  auto tap = platform::defaultLocalNotificationTap();
  ASSERT_TRUE(tap) << "the facade installs the SDK's handling of a click";
  for (const auto state : {ApplicationState::Active, ApplicationState::Inactive}) {
    SCOPED_TRACE(static_cast<int>(state));
    env.application->setState(state);
    const auto opened = env.urls->opened().size();
    const auto alerts = env.alerts->shown().size();
    tap(n);
    env.pumpMain();
    // Each state opens exactly one URL, and no alert is added.
    EXPECT_EQ(env.urls->opened().size(), opened + 1);
    EXPECT_EQ(env.alerts->shown().size(), alerts) << "an alert shown for a click: " << consoleText();
  }
}

TEST_F(PushTest, APayloadNestedTooDeeplyIsRefusedOnEveryPath) {
  showScreen();
  // A message whose text is an array 100,000 levels deep (parsed without recursion).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The test itself never copies it: the deep value is moved into place.
  Dictionary payload =
      messagePush(MessagingTest::message("msg-3003", "push", {{"action_tap_perform", "open_inbox"}}));
  // The deep array becomes the message's content text inside the push.
  payload["custom"]["data"]["ios_message_data"]["content_text"] = Dictionary::parse(deep);
  for (const auto state : {ApplicationState::Active, ApplicationState::Background, ApplicationState::Inactive}) {
    SCOPED_TRACE(static_cast<int>(state));
    env.application->setState(state);
    std::vector<BackgroundFetchResult> results;
    // The payload is still recognized as the SDK's, yet in every state it is answered once with
    // NoData and not acted on.
    EXPECT_TRUE(sdk().isReceiveRemoteNotification(app(), payload));
    sdk().didReceiveRemoteNotification(app(), payload, [&](BackgroundFetchResult r) { results.push_back(r); });
    env.pumpMain();
    EXPECT_EQ(results, std::vector<BackgroundFetchResult>{BackgroundFetchResult::NoData});
  }
  platform::LocalNotification n;
  n.alertBody = "deep";
  n.userInfo = {{"action_tap_perform", "open_inbox"}, {"id", "ln-2"}};
  // The same depth in a local notification's user info is refused both on delivery and on
  // engagement.
  n.userInfo["extra"] = Dictionary::parse(deep);
  sdk().didReceiveLocalNotification(app(), n);
  sdk().handleEngagementForDictionary(app(), n.userInfo);
  env.pumpMain();
  // Nothing was shown or measured, and the console names the limit of 64 levels.
  EXPECT_TRUE(env.alerts->shown().empty());
  EXPECT_TRUE(tags("delivery").empty());
  EXPECT_TRUE(queuedTags("engage").empty());
  EXPECT_TRUE(env.console->contains("nested deeper than 64 levels refused"));
}
