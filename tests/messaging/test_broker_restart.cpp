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
