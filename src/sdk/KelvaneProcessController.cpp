/*
 * Runs the SDK's periodic work from the app's lifecycle notifications. The constructor subscribes
 * to resign-active and become-active. Each activation starts the message queue and schedules two
 * repeating main-thread timers: a one-second screen poll and a 60-second tag sync. Both replace
 * any earlier timers, which are kept under the mutex. The poll stops at the first tick that finds
 * a screen; that tick fires the app-open trigger and presents any popup deferred in user defaults.
 * Resigning active stops only the poll.
 */
#include "sdk/KelvaneProcessController.h"

#include "ui/ViewTree.h"
#include "location/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;

namespace {
constexpr auto kScreenPoll = std::chrono::milliseconds(1000);
constexpr auto kTagSync = std::chrono::milliseconds(60000);
}  // namespace

KelvaneProcessController& KelvaneProcessController::sharedInstance() {
  // Never deleted, so the observers that capture this stay valid for the life of the process.
  static auto* instance = new KelvaneProcessController();
  return *instance;
}

// Runs once, through sharedInstance; the observers capture this and rely on that instance never
// being destroyed.
KelvaneProcessController::KelvaneProcessController() {
  auto& center = *Platform::current().notificationCenter;
  center.addObserver(platform::kApplicationWillResignActive,
                     [this](const std::string&, const Dictionary&) { didResignActiveNotification(); });
  center.addObserver(platform::kApplicationDidBecomeActive,
                     [this](const std::string&, const Dictionary&) { didBecomeActiveNotification(); });
}

void KelvaneProcessController::didBecomeActiveNotification() {
  KelvaneSDK::sharedInstance().startMessageQueueControllerWithFetchCompletionHandler(nullptr);
  // No push announces the messages published while the app is in front: it listens for them
  // until it resigns active.
  if (!Platform::current().application->deliversRemoteNotifications())
    KelvaneMessageQueueController::sharedInstance().listenWhileActive();
  auto& main = *Platform::current().mainThread;
  auto poll = main.scheduleRepeating(kScreenPoll, [this](platform::Timer& t) { checkCurrentViewController(t); });
  // The new poll is scheduled before the old one is invalidated; without this, two activations in
  // a row would leave two polls, and each would fire the app-open trigger.
  auto previousPoll = currentViewControllerTimer();
  if (previousPoll) previousPoll->invalidate();
  setCurrentViewControllerTimer(poll);
  // One sync timer runs at a time: a new activation replaces the previous timer.
  auto sync = main.scheduleRepeating(kTagSync, [this](platform::Timer& t) { syncTags(t); });
  auto previousSync = syncTagsControllerTimer();
  if (previousSync) previousSync->invalidate();
  setSyncTagsControllerTimer(sync);
}

void KelvaneProcessController::didResignActiveNotification() {
  auto timer = currentViewControllerTimer();
  if (timer) timer->invalidate();
  setCurrentViewControllerTimer(nullptr);
  // The 60-second sync keeps running: tags an app adds while it runs in the background still
  // reach the backend. It is the one thing of the SDK that wakes a background app.
}

void KelvaneProcessController::checkCurrentViewController(platform::Timer& timer) {
  // With no screen yet, the timer stays valid and tries again a second later.
  if (!currentViewController()) return;
  KelvaneEventTriggerController::sharedInstance().triggerOpenAppEvent();
  const Platform& p = Platform::current();
  if (auto stored = p.userDefaults->objectForKey(kDeferredPopupKey)) {
    Dictionary payload;
    // A stored value that is not a string leaves payload null. Malformed JSON parses as discarded
    // and also becomes null, so a bad entry still reaches the manager, whose completion removes
    // the key.
    if (stored->is_string()) payload = Dictionary::parse(stored->get<std::string>(), nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    // The completion captures this shared pointer, so it can still remove the key after this tick
    // returns.
    auto defaults = p.userDefaults;
    KelvanePopupManager::sharedManager().presentPushCardForRemoteNotificationPayload(
        payload, nullptr, [defaults](std::shared_ptr<KelvanePopupViewController>, std::optional<KLError>) {
          defaults->removeObject(kDeferredPopupKey);
          defaults->synchronize();
        });
  }
  // Reached only on a tick that found a screen, so the trigger and the deferred popup run once per
  // activation.
  timer.invalidate();
}

void KelvaneProcessController::syncTags(platform::Timer&) {
  // The store work of a sync runs off the main thread.
  Platform::current().backgroundQueue->post([] { KelvaneHttpClient::sharedHTTPClient().syncTags(); });
}

std::shared_ptr<platform::ViewController> KelvaneProcessController::currentViewController() {
  return detail::currentViewController();
}

std::shared_ptr<platform::ViewController> KelvaneProcessController::topViewControllerWithRootViewController(
    const std::shared_ptr<platform::ViewController>& root) {
  return detail::topViewController(root);
}

// Each accessor takes mutex_, so a reader gets either the old timer or the new one, never a
// half-written pointer.
std::shared_ptr<platform::Timer> KelvaneProcessController::currentViewControllerTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentViewControllerTimer_;
}
void KelvaneProcessController::setCurrentViewControllerTimer(std::shared_ptr<platform::Timer> t) {
  std::lock_guard<std::mutex> lock(mutex_);
  currentViewControllerTimer_ = std::move(t);
}
std::shared_ptr<platform::Timer> KelvaneProcessController::syncTagsControllerTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncTagsControllerTimer_;
}
void KelvaneProcessController::setSyncTagsControllerTimer(std::shared_ptr<platform::Timer> t) {
  std::lock_guard<std::mutex> lock(mutex_);
  syncTagsControllerTimer_ = std::move(t);
}

}  // namespace kelvane
