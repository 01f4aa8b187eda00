// The consumer against the real broker: what each message becomes, the window, the queue.

#include "MessagingFixture.h"
#include "core/FileUtil.h"
#include "messaging/Amqp.h"
#include "messaging/BrokerSettings.h"

using namespace kelvane;
using namespace kelvane::test;

TEST_F(MessagingTest, OneWindowActsOnEveryKindOfMessage) {
  registerDevice();
  const std::string me = contact();
  std::atomic<int> inboxPosts{0};
  env.notificationCenter->addObserver("kInboxUpdated", [&](const std::string&, const Dictionary&) { ++inboxPosts; });
  showScreen();

  publish(message("push-1", "push", {{"content_text", "50% off"}, {"action_tap_url", "https://shop.example/"}}));
  publish(message("inbox-1", "inbox", {{"contact_id", "someone-else"}, {"deliver_at", "2001-01-01"}}));
  publish(message("popup-1", "popup"));
  publish(message("trigger-1", "push", {{"trigger_type", "set_tag"}, {"trigger_tag", "checkout"}}));
  Dictionary noTriggerKey = message("trigger-2", "inbox");
  noTriggerKey.erase("trigger_type");
  publish(noTriggerKey);
  publish(message("other-1", "inbox", {{"contact_id", me}}));  // names this device's own contact
  publish(message("odd-1", "carrier-pigeon"));
  Dictionary noAction = message("bad-1", "push");  // a push acts on its tap action: it needs one
  noAction.erase("action_tap_perform");
  publish(noAction);
  publishBodies({"not json", "[1,2,3]", "{\"id\":", std::string("{\"id\":\"x\xff\"}")});
  publish(message("inbox-2", "inbox", {{"id", 4242}}));  // a numeric id is kept as text
  ASSERT_EQ(waiting(), 13u);

  int completions = 0;
  startWindow([&](BackgroundFetchResult r) {
    EXPECT_EQ(r, BackgroundFetchResult::NewData);
    ++completions;
  });
  ASSERT_TRUE(waitFor([&] { return stored("4242") == 1 && !env.alerts->shown().empty(); }));
  EXPECT_EQ(received->count(), 9u);  // every JSON object, before it is acted on

  // push: a local notification now, with the full-width percent sign, and an alert (foreground).
  auto notes = env.localNotifications->all();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].alertBody, "50\xEF\xBC\x85 off");
  EXPECT_EQ(notes[0].soundName, platform::kLocalNotificationDefaultSoundName);
  EXPECT_EQ(notes[0].applicationIconBadgeNumber, 0);
  EXPECT_FALSE(notes[0].fireDate);
  EXPECT_FALSE(notes[0].alertTitle);
  EXPECT_EQ(notes[0].userInfo,
            (Dictionary{{"action_tap_perform", "open_app"}, {"action_tap_url", "https://shop.example/"}, {"id", "push-1"}}));
  auto alerts = env.alerts->shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Title push-1");
  EXPECT_EQ(alerts[0].message, "50\xEF\xBC\x85 off");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});

  // inbox: stored with the receipt time and the current contact; announced.
  auto inbox = KelvaneStoreController::sharedInstance().getNotificationWithIdentifier(std::string("inbox-1"));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->deliver_at(), env.clock->now());
  EXPECT_EQ(inbox->contact_id(), me);
  EXPECT_TRUE(waitFor([&] { return inboxPosts.load() >= 1; }));  // once acknowledged

  // popup: through the facade to the popup manager (the app is in the foreground).
  ASSERT_TRUE(waitFor([] { return popupsPresented().size() == 1; }));
  EXPECT_EQ(popupsPresented()[0]["id"], "popup-1");

  // triggers (a trigger type, or no trigger_type at all) are kept for later and show nothing now.
  for (const char* id : {"trigger-1", "trigger-2"}) EXPECT_EQ(stored(id), 1u) << id;
  EXPECT_EQ(KelvaneStoreController::sharedInstance().getNotificationWithIdentifier(std::string("trigger-1"))
                ->trigger_type(),
            std::optional<std::string>("set_tag"));

  // Dropped: a message naming the current contact, an unknown type, a push without its action, bodies
  // that are not JSON objects. Nothing else was stored or shown.
  for (const char* id : {"other-1", "odd-1", "bad-1"}) EXPECT_EQ(stored(id), 0u) << id;
  EXPECT_TRUE(env.console->contains("dropped a message: the message has no \"action_tap_perform\""));
  EXPECT_TRUE(env.console->contains("dropped a delivery: the body is not a JSON object"));
  EXPECT_TRUE(env.console->contains("dropped a delivery: the body is not JSON in UTF-8"));

  EXPECT_EQ(completions, 0);
  passWindow();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  EXPECT_EQ(waiting(), 0u);  // everything acknowledged, the dropped ones too
  passWindow();
  EXPECT_EQ(completions, 1);
}

TEST_F(MessagingTest, InTheBackgroundAPushIsOnlyANotification) {
  registerDevice();
  env.application->setState(platform::ApplicationState::Background);
  publish(message("push-bg", "push", {{"content_text", nullptr}, {"action_tap_url", nullptr}}));
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return env.localNotifications->all().size() == 1; }));
  env.pumpMain();
  EXPECT_TRUE(env.alerts->shown().empty());
  auto n = env.localNotifications->all()[0];
  EXPECT_EQ(n.alertBody, "");
  EXPECT_EQ(n.userInfo["action_tap_url"], "");
}

TEST_F(MessagingTest, StartsWithinAWindowShareItsConnectionAndEveryHandlerIsCalledOnce) {
  registerDevice();
  const auto before = detail::messagingCounters();
  std::vector<int> calls(3, 0);
  startWindow([&](BackgroundFetchResult) { ++calls[0]; });
  EXPECT_TRUE(queue().isClosingConnection());
  env.clock->advance(6s);
  env.pumpMain();
  startWindow([&](BackgroundFetchResult) { ++calls[1]; });
  publish(message("during", "inbox"));
  ASSERT_TRUE(waitFor([&] { return stored("during") == 1; }));
  env.clock->advance(4s);  // ten seconds after the first start: the window closes for both
  env.pumpMain();
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 0}));
  EXPECT_FALSE(queue().isClosingConnection());
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  auto after = detail::messagingCounters();
  EXPECT_EQ(after.connectionsOpened - before.connectionsOpened, 1u);

  // The next start opens a new connection.
  startWindow([&](BackgroundFetchResult) { ++calls[2]; });
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened == after.connectionsOpened + 1; }));
  passWindow();
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1}));
}

TEST_F(MessagingTest, ResigningActiveClosesAtOnceAndTheHandlerWaitsForItsTime) {
  registerDevice();
  int calls = 0;
  startWindow([&](BackgroundFetchResult) { ++calls; });
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened > 0; }));
  env.notificationCenter->post(platform::kApplicationWillResignActive);
  EXPECT_TRUE(detail::waitForMessagingIdle(20s));  // the connection is gone
  EXPECT_EQ(calls, 0);
  passWindow();
  EXPECT_EQ(calls, 1);
}

TEST_F(MessagingTest, AWindowOpenedWhileTheLastClosesWaitsForItsConnectionToEnd) {
  registerDevice();
  for (int round = 0; round < 3; ++round) {
    const auto opened = detail::messagingCounters().connectionsOpened;
    startWindow(nullptr);
    ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened > opened; }));
    queue().closeConnection();  // the next start follows while this connection still closes
  }
  EXPECT_TRUE(detail::stopMessaging());  // joins the threads: nothing of the message layer runs after
  EXPECT_TRUE(detail::waitForMessagingIdle(0s));
  EXPECT_EQ(detail::messagingCounters().mostWindowThreads, 1);
}

TEST_F(MessagingTest, WithoutADeviceIdNothingIsConsumedAndTheHandlerIsStillCalled) {
  int calls = 0;
  startWindow([&](BackgroundFetchResult) { ++calls; });
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened == 1; }));
  passWindow();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(detail::messagingCounters().deliveries, 0u);
}

TEST_F(MessagingTest, RegistrationDeclaresTheDevicesQueue) {
  EXPECT_EQ(detail::brokerQueueName("K", "D"), "K.D");
  EXPECT_EQ(detail::brokerRoutingKey("K", "D"), "kelvane.K.direct.D");
  registerDevice();
  // A passive declaration fails for a queue that does not exist.
  EXPECT_EQ(waiting(), 0u);
  // Published by routing key alone, a message reaches the queue only through the device's binding.
  backend.messages().publishWithoutBinding(udid(), message("routed-1", "inbox"));
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(MessagingTest, ProcessingTheSameInboxMessageTwiceKeepsItOnce) {
  registerNow();
  int posts = 0;
  env.notificationCenter->addObserver("kInboxUpdated", [&](const std::string&, const Dictionary&) { ++posts; });
  queue().processNotification(message("twice", "inbox"));
  queue().processNotification(message("twice", "inbox"));
  EXPECT_EQ(stored("twice"), 1u);
  EXPECT_EQ(posts, 1);
  // A message naming the current contact is not acted on; a null contact goes on.
  queue().processNotification(message("mine", "inbox", {{"contact_id", contact()}}));
  EXPECT_EQ(stored("mine"), 0u);
  queue().processNotification(message("nobody", "inbox", {{"contact_id", nullptr}}));
  EXPECT_EQ(stored("nobody"), 1u);
}

// A deployment's own account, certificate, port and peer verification.
TEST_F(MessagingTest, DeploymentSettingsDecideWhetherTheBrokerAcceptsTheConnection) {
  registerDevice();
  const std::string certs = std::string(kBrokerDir) + "/certs/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
    bool accepted;
  } cases[] = {
      {"built-in", {}, true},
      {"test CA client", {{"brokerClientCertificate", readFile(certs + "client.p12.b64")}}, true},
      {"port as text", {{"brokerPort", "12766"}}, true},
      {"verified broker", {{"brokerVerifyPeer", "true"}, {"brokerCACertificate", certs + "ca.pem"}}, true},
      {"verified by default: the test CA is not a system CA", {{"brokerCACertificate", ""}}, false},
      {"a CA alone turns verification on", {{"brokerCACertificate", certs + "stranger.pem"}}, false},
      {"verification off explicitly", {{"brokerVerifyPeer", "<integer>0</integer>"}, {"brokerCACertificate", ""}},
       true},
      {"unknown client CA", {{"brokerClientCertificate", readFile(certs + "stranger.p12.b64")}}, false},
      {"wrong password", {{"brokerPassword", "not-the-password"}}, false},
      {"broker not trusted", {{"brokerVerifyPeer", "true"}, {"brokerCACertificate", certs + "stranger.pem"}}, false},
      {"closed port", {{"brokerPort", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    const auto before = detail::messagingCounters();
    const auto failed = connectionFailures();
    const auto warnings = logLines("WARNING: \"brokerVerifyPeer\" is off");
    startWindow(nullptr);
    ASSERT_TRUE(waitFor([&] {
      return detail::messagingCounters().connectionsOpened > before.connectionsOpened ||
             connectionFailures() > failed;
    }));
    EXPECT_EQ(detail::messagingCounters().connectionsOpened > before.connectionsOpened, c.accepted);
    const bool unverified = c.config.count("brokerVerifyPeer") && c.config.at("brokerVerifyPeer") != "true";
    EXPECT_EQ(logLines("WARNING: \"brokerVerifyPeer\" is off") - warnings, unverified ? 1u : 0u);
    passWindow();
    ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  }
}

TEST_F(MessagingTest, AFailedConnectionIsTriedAgainFourSecondsLaterWithinTheWindow) {
  registerDevice();
  writeConfig({{"brokerPort", "1"}});
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return connectionFailures() == 1; }));
  const auto attempts = detail::messagingCounters().connectionAttempts;
  env.clock->advance(3900ms);
  env.pumpMain();
  EXPECT_EQ(detail::messagingCounters().connectionAttempts, attempts);
  env.clock->advance(100ms);
  env.pumpMain();
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionAttempts == attempts + 1; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  const auto closed = detail::messagingCounters().connectionAttempts;
  env.clock->advance(8s);  // no retries once the window is closed
  env.pumpMain();
  EXPECT_EQ(detail::messagingCounters().connectionAttempts, closed);
}

TEST_F(MessagingTest, BecomingActiveOpensAWindow) {
  registerDevice();
  publish(message("on-activation", "inbox"));
  env.notificationCenter->post(platform::kApplicationDidBecomeActive);
  EXPECT_EQ(detail::startCount(), 1);
  ASSERT_TRUE(waitFor([&] { return stored("on-activation") == 1; }));
  passWindow();
}

TEST_F(MessagingTest, AnUnreadableTrustSettingStopsTheConsumerWithOneLogLine) {
  registerDevice();
  const std::string certs = std::string(kBrokerDir) + "/certs/";
  struct Case {
    std::map<std::string, std::string> config;
    const char* line;
  } cases[] = {
      {{{"brokerVerifyPeer", "maybe"}}, "\"brokerVerifyPeer\" is not a boolean"},
      {{{"brokerVerifyPeer", "<integer>2</integer>"}}, "\"brokerVerifyPeer\" is not a boolean"},
      {{{"brokerCACertificate", certs + "missing.pem"}}, "cannot be read as a PEM certificate"},
      {{{"brokerCACertificate", certs + "client.p12.b64"}}, "cannot be read as a PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    writeConfig(c.config);
    const auto before = logLines(c.line);
    const auto attempts = detail::messagingCounters().connectionAttempts;
    int calls = 0;
    startWindow([&](BackgroundFetchResult) { ++calls; });
    passWindow();
    ASSERT_TRUE(detail::waitForMessagingIdle(20s));
    EXPECT_EQ(detail::messagingCounters().connectionAttempts, attempts);
    EXPECT_EQ(logLines(c.line) - before, 1u);
    EXPECT_EQ(calls, 1);  // the app's handler is still called
  }
}

// The broker's name is checked against its certificate, whatever address it is reached at.
TEST_F(MessagingTest, ABrokerWhoseCertificateNamesAnotherHostIsRefused) {
  std::string error;
  auto identity =
      detail::amqp::TlsIdentity::fromPkcs12(*platform::base64Decode(detail::builtInClientCertificate()), "", error);
  ASSERT_TRUE(identity) << error;
  auto settings = detail::brokerSettings("127.0.0.1");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->verifyPeer);
  struct Case {
    const char* host;
    bool verify;
    bool opens;
  } cases[] = {{"message.127.0.0.1", true, true},
               {"message.elsewhere.test", true, false},
               {"message.elsewhere.test", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto s = *settings;
    s.host = c.host;
    s.verifyPeer = c.verify;
    detail::amqp::Connection connection;
    EXPECT_EQ(connection.open(s, "127.0.0.1", *identity, error), c.opens) << error;
  }
}
