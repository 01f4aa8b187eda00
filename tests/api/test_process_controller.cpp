/*
 * Drives the SDK's lifecycle handling through a test environment whose clock and main queue move
 * only when a test advances them. LifecycleTest posts activation notifications, steps time with
 * tick and installs a window with a root view controller to stand for a visible screen. The tests
 * check that a popup stored under the "popup" user-defaults key waits for that screen, is shown
 * once and then cleared, that resigning drops the polling timer, and that queued tags reach the
 * backend on a sixty-second timer.
 */
#include "ApiFixture.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvaneProcessController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

class LifecycleTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Touches the singleton so it exists before any test posts a notification.
    KelvaneSDK::sharedInstance();
  }
  void becomeActive() { env.notificationCenter->post(platform::kApplicationDidBecomeActive); }
  // Timers fire only when the clock moves and the main queue is pumped, so each tick does both, in
  // that order.
  void tick(std::chrono::milliseconds d) {
    env.clock->advance(d);
    env.pumpMain();
  }
  void showScreen() {
    auto w = std::make_shared<platform::Window>();
    w->setRootViewController(std::make_shared<platform::ViewController>());
    env.windows->setWindows({w}, w);
  }
};

TEST_F(LifecycleTest, DeferredPopupWaitsForAScreenThenShowsOnce) {
  env.userDefaults->setObject("popup", Dictionary{{"id", "deferred"}}.dump());
  becomeActive();
  EXPECT_EQ(KelvaneMessageQueueController::sharedInstance().startCount(), 1);
  // Two polls pass with no window, so the popup must stay unshown.
  tick(1s);
  tick(1s);
  EXPECT_TRUE(KelvanePopupManager::sharedManager().presented().empty());  // nothing on screen yet
  showScreen();
  tick(1s);
  ASSERT_EQ(KelvanePopupManager::sharedManager().presented().size(), 1u);
  EXPECT_EQ(KelvanePopupManager::sharedManager().presented()[0]["id"], "deferred");
  EXPECT_FALSE(env.userDefaults->objectForKey("popup"));
  // Once the popup is shown, the poll's timer is invalidated; the extra tick below checks that
  // nothing is presented a second time.
  EXPECT_FALSE(KelvaneProcessController::sharedInstance().currentViewControllerTimer()->isValid());
  tick(1s);
  EXPECT_EQ(KelvanePopupManager::sharedManager().presented().size(), 1u);
}

TEST_F(LifecycleTest, ResigningStopsThePoll) {
  env.userDefaults->setObject("popup", "{}");
  becomeActive();
  env.notificationCenter->post(platform::kApplicationWillResignActive);
  showScreen();
  tick(5s);
  EXPECT_TRUE(KelvanePopupManager::sharedManager().presented().empty());
  EXPECT_EQ(KelvaneProcessController::sharedInstance().currentViewControllerTimer(), nullptr);
}

TEST_F(LifecycleTest, TagQueueIsFlushedEverySixtySeconds) {
  registerNow();
  KelvaneSDK::sharedInstance().addEvent(std::string("first"));
  becomeActive();
  becomeActive();  // a second activation replaces the sync timer rather than adding one
  // At 59 s the first sync is one second short; the next second must give exactly one request,
  // where a doubled timer would give two.
  tick(59s);
  settle();
  EXPECT_TRUE(requests("/contact_tags").empty());
  tick(1s);
  settle();
  EXPECT_EQ(requests("/contact_tags").size(), 1u);
  KelvaneSDK::sharedInstance().addEvent(std::string("second"));
  tick(60s);
  settle();
  EXPECT_EQ(requests("/contact_tags").size(), 2u);
  // The successful sync has also emptied the stored queue.
  EXPECT_FALSE(KelvaneStoreController::sharedInstance().hasTags());
}
