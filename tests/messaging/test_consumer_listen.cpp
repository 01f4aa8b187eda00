// Listening while the app is active, where no push announces new messages (the desktop): the
// connection of the activation's window stays open with heartbeats until the app resigns active.

#include "MessagingFixture.h"
#include "messaging/ConsumerWindow.h"

using namespace kelvane;
using namespace kelvane::test;

namespace {

class ListeningTest : public MessagingTest {
 protected:
  void becomeActive() { env.notificationCenter->post(platform::kApplicationDidBecomeActive); }
  void resignActive() { env.notificationCenter->post(platform::kApplicationWillResignActive); }

  /// Active, listening, and past the activation's window.
  void listenPastTheWindow() {
    const auto opened = detail::messagingCounters().connectionsOpened;
    becomeActive();
    ASSERT_TRUE(queue().isListening());
    ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened > opened; }));
    passWindow();
    EXPECT_FALSE(queue().isClosingConnection());
  }

  /// Real time from now until `done`, pumping the main thread; nothing when it took over `limit`.
  std::optional<std::chrono::milliseconds> timeUntil(const std::function<bool()>& done,
                                                     std::chrono::milliseconds limit = 10s) {
    const auto start = std::chrono::steady_clock::now();
    if (!waitFor(done, limit)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

}  // namespace

// What the desktop missed: a popup published while the app stays in front, long after its
// activation, is shown at once; a push's window meanwhile keeps its ten seconds and its
// completion, and shares the connection.
TEST_F(ListeningTest, AMessagePublishedWhileTheAppIsInFrontIsActedOnWithinTwoSeconds) {
  registerDevice();
  showScreen();
  listenPastTheWindow();
  const auto opened = detail::messagingCounters().connectionsOpened;
  env.clock->advance(50s);  // a minute into the activation
  env.pumpMain();

  publish(message("in-front", "popup"));
  auto took = timeUntil([&] {
    auto shown = popupsPresented();
    return !shown.empty() && shown[0]["id"] == "in-front";
  });
  ASSERT_TRUE(took) << "the popup was not shown\n" << consoleText();
  EXPECT_LE(took->count(), 2000);
  publish(message("inbox-in-front", "inbox"));
  took = timeUntil([&] { return stored("inbox-in-front") == 1; });
  ASSERT_TRUE(took);
  EXPECT_LE(took->count(), 2000);

  int calls = 0;
  queue().startMessageQueueControllerWithFetchCompletionHandler([&](BackgroundFetchResult) { ++calls; });
  EXPECT_TRUE(queue().isClosingConnection());
  passWindow();
  EXPECT_EQ(calls, 1);
  publish(message("after-the-push", "inbox"));
  ASSERT_TRUE(waitFor([&] { return stored("after-the-push") == 1; }));
  EXPECT_EQ(detail::messagingCounters().connectionsOpened, opened) << "one connection throughout";
  EXPECT_EQ(waiting(), 0u);
}

// An idle listener wakes for heartbeats only, not to poll: over a few seconds, hardly at all.
TEST_F(ListeningTest, AnIdleListenerSleepsBetweenHeartbeats) {
  registerDevice();
  listenPastTheWindow();
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().deliveries == 0 && waiting() == 0; }));
  std::this_thread::sleep_for(500ms);
  const auto before = detail::messagingCounters();
  std::this_thread::sleep_for(4s);
  const auto after = detail::messagingCounters();
  // The broker's heartbeat every 15 s may fall in the interval, and our own beside it.
  EXPECT_LE(after.wakeUps - before.wakeUps, 2u);
  EXPECT_EQ(after.connectionAttempts, before.connectionAttempts);
}

// Resigning active closes the connection at once and stops listening: what is published then
// waits on the broker until the next activation. A host with a push service does not listen:
// its activation's window closes after ten seconds.
TEST_F(ListeningTest, ResigningActiveClosesTheConnectionAndAPushServiceMeansNoListening) {
  registerDevice();
  listenPastTheWindow();
  resignActive();
  EXPECT_FALSE(queue().isListening());
  ASSERT_TRUE(detail::waitForMessagingIdle(10s)) << "the connection outlived the activation";
  publish(message("while-away", "inbox"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting(), 1u);

  env.application->remoteNotifications = true;
  becomeActive();
  EXPECT_FALSE(queue().isListening());
  ASSERT_TRUE(waitFor([&] { return stored("while-away") == 1; }));
  passWindow();
  EXPECT_TRUE(detail::waitForMessagingIdle(10s)) << "the window outlived its ten seconds";
}

// A broker that cannot be reached is tried again after 4 s, then after twice as long each time
// (stretched by up to a quarter), never at once and never at a steady pace; listening does not
// end with the window.
TEST_F(ListeningTest, AFailingConnectionIsTriedAgainWithABackOff) {
  registerDevice();
  writeConfig({{"brokerPort", "1"}});
  becomeActive();
  ASSERT_TRUE(waitFor([&] { return connectionFailures() == 1; }));
  auto attempts = [] { return detail::messagingCounters().connectionAttempts; };
  const auto first = attempts();
  // The attempts after the 1st, 2nd, 3rd and 4th failures: 4 s, 8-10 s, 16-20 s, 32-40 s.
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> delays = {
      {4s, 4s}, {8s, 10s}, {16s, 20s}, {32s, 40s}};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const auto [earliest, latest] = delays[i];
    env.clock->advance(earliest - 1ms);
    env.pumpMain();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(attempts(), first + i) << "retry " << i + 1 << " came early";
    env.clock->advance(latest - earliest + 1ms);
    env.pumpMain();
    ASSERT_TRUE(waitFor([&] { return attempts() == first + i + 1 && connectionFailures() == i + 2; }))
        << "retry " << i + 1;
  }
  EXPECT_TRUE(queue().isListening());
  resignActive();
  ASSERT_TRUE(detail::waitForMessagingIdle(10s));
  env.clock->advance(120s);
  env.pumpMain();
  EXPECT_EQ(attempts(), first + delays.size()) << "retries after resigning active";
}

TEST(RecoveryDelay, DoublesFromFourSecondsUpToAMinuteWithAQuarterOfJitter) {
  using detail::ConsumerWindow;
  using ms = std::chrono::milliseconds;
  const std::vector<std::tuple<int, double, ms>> cases = {
      {1, 0.9, ms(4000)},  {2, 0.0, ms(8000)},   {2, 1.0, ms(10000)}, {3, 0.5, ms(18000)},
      {5, 0.0, ms(60000)}, {9, 1.0, ms(75000)}, {1000, 0.0, ms(60000)}};
  for (const auto& [failures, random, expected] : cases)
    EXPECT_EQ(ConsumerWindow::recoveryDelay(failures, random).count(), expected.count()) << failures << " " << random;
}
