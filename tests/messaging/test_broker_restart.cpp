// The consumer's recovery: a broker that goes away and comes back within a window.

#include <cstdlib>

#include "MessagingFixture.h"

using namespace kelvane;
using namespace kelvane::test;

TEST_F(MessagingTest, ABrokerRestartedWithinAWindowIsReconnectedFourSecondsLater) {
  registerDevice();
  publish(message("before-restart", "inbox"));
  int calls = 0;
  startWindow([&](BackgroundFetchResult) { ++calls; });
  ASSERT_TRUE(waitFor([&] { return stored("before-restart") == 1; }));

  const std::string restart = std::string(KELVANE_TEST_BROKER_SCRIPT) + " restart " + kBrokerDir;
  ASSERT_EQ(std::system(restart.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return connectionFailures() >= 1; }));
  publish(message("after-restart", "inbox"));  // durable queue, persistent message

  const auto attempts = detail::messagingCounters().connectionAttempts;
  env.clock->advance(4s);
  env.pumpMain();
  ASSERT_TRUE(waitFor([&] { return stored("after-restart") == 1; }, 30s));
  EXPECT_GT(detail::messagingCounters().connectionAttempts, attempts);
  EXPECT_EQ(stored("before-restart"), 1u);
  EXPECT_EQ(calls, 0);

  env.clock->advance(6s);  // ten seconds after the start
  env.pumpMain();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  EXPECT_EQ(waiting(), 0u);
}

// Listening past the activation's window: the restart ends the connection, which is tried again
// after the back-off (not at once, not in a chain) and then receives what was published meanwhile
// and after, without a new activation.
TEST_F(MessagingTest, ABrokerRestartedWhileListeningIsReconnectedWithABackOff) {
  registerDevice();
  env.notificationCenter->post(platform::kApplicationDidBecomeActive);
  ASSERT_TRUE(queue().isListening());
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().connectionsOpened == 1; }));
  passWindow();

  const std::string restart = std::string(KELVANE_TEST_BROKER_SCRIPT) + " restart " + kBrokerDir;
  ASSERT_EQ(std::system(restart.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return connectionFailures() >= 1; })) << consoleText();
  publish(message("during-restart", "inbox"));
  const auto attempts = detail::messagingCounters().connectionAttempts;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(detail::messagingCounters().connectionAttempts, attempts) << "an immediate retry";

  env.clock->advance(4s);
  env.pumpMain();
  ASSERT_TRUE(waitFor([&] { return stored("during-restart") == 1; }, 30s)) << consoleText();
  EXPECT_EQ(detail::messagingCounters().connectionAttempts, attempts + 1);
  publish(message("after-restart", "inbox"));
  EXPECT_TRUE(waitFor([&] { return stored("after-restart") == 1; }, 5s));
  EXPECT_TRUE(queue().isListening());
}
