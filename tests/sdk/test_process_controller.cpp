#include "api/ApiFixture.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "location/KelvaneEventTriggerController.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "sdk/KelvaneProcessController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/sys/ui/Window.h"
#include "store/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

class LifecycleTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    KelvaneSDK::sharedInstance();
  }
  void becomeActive() { env.notificationCenter->post(platform::kApplicationDidBecomeActive); }
  void tick(std::chrono::milliseconds d) {
    env.clock->advance(d);
    env.pumpMain();
  }
  void showScreen() {
    auto w = std::make_shared<platform::Window>(ui::Rect{0, 0, 375, 667});
    root = std::make_shared<platform::ViewController>();
    w->setRootViewController(root);
    env.windows->setWindows({w}, w);
  }
  std::shared_ptr<KelvanePopupViewController> card() const {
    return KelvanePopupManager::sharedManager().currentPopupViewController();
  }
  std::shared_ptr<platform::ViewController> root;
};

TEST_F(LifecycleTest, DeferredPopupWaitsForAScreenThenShowsOnce) {
  env.userDefaults->setObject("popup", Dictionary{{"id", "deferred"}}.dump());
  becomeActive();
  EXPECT_EQ(detail::startCount(), 1);
  tick(1s);
  tick(1s);
  EXPECT_EQ(card(), nullptr);  // nothing on screen yet
  showScreen();
  tick(1s);
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->payload()["id"], "deferred");
  EXPECT_EQ(root->presentedViewController(), card());
  EXPECT_FALSE(KelvaneProcessController::sharedInstance().currentViewControllerTimer()->isValid());
  tick(1s);  // the presentation has completed: the deferred popup is gone
  EXPECT_FALSE(env.userDefaults->objectForKey("popup"));
  auto shown = card();
  tick(1s);
  EXPECT_EQ(card(), shown);
  EXPECT_EQ(root->presentedViewController(), shown);
}

TEST_F(LifecycleTest, ResigningStopsThePoll) {
  env.userDefaults->setObject("popup", "{}");
  becomeActive();
  env.notificationCenter->post(platform::kApplicationWillResignActive);
  showScreen();
  tick(5s);
  EXPECT_EQ(card(), nullptr);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(KelvaneProcessController::sharedInstance().currentViewControllerTimer(), nullptr);
}

// An "open_app" trigger fires at the first poll tick that finds a screen after the app became
// active, once (the poll stops there, though its zero cool-down would let it fire again), and
// not at all when the app resigns before a screen is found.
TEST_F(LifecycleTest, TheAppOpenTriggerFiresOnceAtTheFirstTickThatFindsAScreen) {
  KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(
      {{"id", "open-1"},
       {"message_type", "push"},
       {"trigger_type", "open_app"},
       {"trigger_cool_down", 0},
       {"content_title", "Welcome back"},
       {"content_text", "Your basket is waiting"},
       {"action_tap_perform", "open_app"}});
  auto fired = [&] {
    int n = 0;
    for (const auto& shown : env.localNotifications->all()) n += shown.userInfo.value("id", "") == "open-1";
    return n;
  };
  becomeActive();
  tick(3s);
  EXPECT_EQ(fired(), 0) << "no screen yet";
  env.notificationCenter->post(platform::kApplicationWillResignActive);
  showScreen();
  tick(5s);
  EXPECT_EQ(fired(), 0) << "resigned before a screen was found";

  becomeActive();
  tick(999ms);
  EXPECT_EQ(fired(), 0) << "the first tick comes one second after becoming active";
  tick(1ms);
  EXPECT_EQ(fired(), 1);
  tick(10s);
  EXPECT_EQ(fired(), 1);
}

TEST_F(LifecycleTest, TagQueueIsFlushedEverySixtySeconds) {
  registerNow();
  KelvaneSDK::sharedInstance().addEvent(std::string("first"));
  becomeActive();
  becomeActive();  // a second activation replaces the sync timer rather than adding one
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
  EXPECT_FALSE(KelvaneStoreController::sharedInstance().hasTags());
}

// In the background the screen poll is gone and the 60-s sync keeps running: it still sends the
// tags the app queues there.
TEST_F(LifecycleTest, InTheBackgroundTheSyncStillSends) {
  registerNow();
  becomeActive();
  tick(2s);
  env.notificationCenter->post(platform::kApplicationWillResignActive);
  settle();
  KelvaneSDK::sharedInstance().addEvent(std::string("queued in the background"));
  settle();
  EXPECT_EQ(KelvaneProcessController::sharedInstance().currentViewControllerTimer(), nullptr);
  EXPECT_TRUE(KelvaneProcessController::sharedInstance().syncTagsControllerTimer());
  tick(58s);
  settle();
  EXPECT_EQ(requests("/contact_tags").size(), 1u);
}

// The screen poll (1 s), the window close (10 s) and the tag sync (60 s) run on the monotonic
// clock: setting the wall clock an hour either way neither holds them back nor fires them early.
class WallClockStepTest : public LifecycleTest, public ::testing::WithParamInterface<std::chrono::hours> {};

TEST_P(WallClockStepTest, TimersKeepTheirSchedule) {
  registerNow();
  KelvaneSDK::sharedInstance().addEvent(std::string("first"));
  env.userDefaults->setObject("popup", Dictionary{{"id", "deferred"}}.dump());
  showScreen();
  std::atomic<bool> windowClosed{false};
  becomeActive();
  KelvaneMessageQueueController::sharedInstance().startMessageQueueControllerWithFetchCompletionHandler(
      [&](BackgroundFetchResult) { windowClosed = true; });

  env.clock->stepWall(GetParam());
  env.pumpMain();
  tick(999ms);
  EXPECT_EQ(card(), nullptr);
  tick(1ms);
  EXPECT_TRUE(card()) << "the 1-s poll";

  tick(8999ms);
  EXPECT_FALSE(windowClosed);
  tick(1ms);
  EXPECT_TRUE(windowClosed) << "the 10-s window";

  tick(49999ms);
  settle();
  EXPECT_TRUE(requests("/contact_tags").empty());
  tick(1ms);
  settle();
  EXPECT_EQ(requests("/contact_tags").size(), 1u) << "the 60-s sync";
}

INSTANTIATE_TEST_SUITE_P(AnHourEitherWay, WallClockStepTest, ::testing::Values(std::chrono::hours(1), std::chrono::hours(-1)),
                         [](const auto& p) { return p.param.count() > 0 ? "Forward" : "Back"; });
