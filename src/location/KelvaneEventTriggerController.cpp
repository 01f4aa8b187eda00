#include "location/KelvaneEventTriggerController.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <set>

#include "core/TextRules.h"
#include "kelvane/KelvaneHttpClient.h"
#include "location/KelvaneLocationController.h"
#include "store/KelvaneStoreController.h"
#include "model/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "platform/Log.h"

namespace kelvane {

using platform::Platform;

namespace {

constexpr const char* kTriggerTagCategory = "trigger";
// Delays and cool-downs from payloads are capped at ten years: beyond that a date overflows.
constexpr double kLongestWaitSeconds = 10.0 * 365 * 24 * 3600;

KelvaneStoreController& store() { return KelvaneStoreController::sharedInstance(); }
KelvaneLocationController& locations() { return KelvaneLocationController::sharedInstance(); }
Date now() { return Platform::current().clock->now(); }
using platform::logLine;

// A wait of this many seconds, fractions kept to the millisecond.
std::chrono::milliseconds boundedWait(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);  // also NaN
  return std::chrono::milliseconds(std::llround(std::min(seconds, kLongestWaitSeconds) * 1000.0));
}

// The messages firing right now, on any thread. A message in here is not fired again until its
// firing chain is over: that ends the rings a firing tag can start, and keeps two threads from
// firing one message twice before either has stamped it.
std::mutex gFiringMutex;
std::set<std::string>& firing() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}

// The firing chain running on this thread. A firing reports itself with a tag, and that tag
// fires the message waiting for it: the tags attached while the chain runs wait in `tags`
// and fire one after another, so a chain of any length runs in the stack of one firing. The
// messages the chain fired stay claimed until it ends, so each fires once per chain.
struct FiringChain {
  std::deque<std::string> tags;
  std::vector<std::string> claimed;
  // What the store knew when the first tag was queued, for that tag alone (later tags of the
  // chain come after firings that changed the rows).
  std::optional<KelvaneStoreController::TriggerHints> firstHints;
};
thread_local FiringChain* tChain = nullptr;

// Joins the chain running on this thread, or starts one; the one that started it runs its
// tags and releases its claims.
class ChainRun {
 public:
  ChainRun() : owner_(tChain == nullptr) {
    if (owner_) tChain = &own_;
  }
  ~ChainRun() {
    if (!owner_) return;
    tChain = nullptr;
    std::lock_guard<std::mutex> lock(gFiringMutex);
    for (const auto& id : own_.claimed) firing().erase(id);
  }
  ChainRun(const ChainRun&) = delete;
  ChainRun& operator=(const ChainRun&) = delete;

  bool owner() const { return owner_; }

 private:
  bool owner_;
  FiringChain own_;
};

// Claims `id` for the chain running on this thread; false when it is firing already (in this
// chain or another).
bool claimForChain(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(gFiringMutex);
    if (!firing().insert(id).second) return false;
  }
  tChain->claimed.push_back(id);
  return true;
}

}  // namespace

bool KelvaneEventTriggerController::isFiringOnThisThread() { return tChain != nullptr; }

KelvaneEventTriggerController& KelvaneEventTriggerController::sharedInstance() {
  static auto* instance = new KelvaneEventTriggerController();
  return *instance;
}

bool KelvaneEventTriggerController::addEventTriggerWithDictionary(const Dictionary& message) {
  if (!message.is_object()) return true;  // not a message: nothing to keep
  KelvaneNotification record = KelvaneNotification::configurationFromDictionary(message);
  record.setDeliver_at(now());
  const auto& type = record.trigger_type();
  const bool geofenced =
      type == std::optional<std::string>("enter_location") || type == std::optional<std::string>("exit_location");
  std::optional<KLLocationEventTrigger> geofence;
  if (geofenced) geofence = KLLocationEventTrigger::configurationFromDictionary(message);
  // The message and its geofence are kept together, once per id.
  const auto written = store().saveNewTriggerMessage(record, geofence ? &*geofence : nullptr);
  if (!written) return false;
  if (!*written) {
    logLine("Trigger message " + record.notification_id().value_or("") + " is already kept");
    return true;
  }
  if (geofenced) locations().addLocationEventTrigger(KelvaneLocationEventTrigger::configurationFromDictionary(message));
  return true;
}

void KelvaneEventTriggerController::deleteExpiredEventTriggers() { deleteTriggersExpiredBefore(now()); }

void KelvaneEventTriggerController::deleteTriggersExpiredBefore(Date cutoff) {
  for (const auto& trigger : store().getLocationEventTriggersExpiredBeforeDate(cutoff))
    locations().removeLocationEventTriggerForNotificationId(trigger.notification_id().value_or(""));
  store().deleteNotificationsBeforeDate(cutoff);
  store().deleteLocationEventTriggersExpiredBeforeDate(cutoff);
}

void KelvaneEventTriggerController::triggerEventWithIdentifier(const std::string& notificationId) {
  ChainRun run;
  deleteExpiredEventTriggers();
  if (auto message = store().getNotificationWithIdentifier(notificationId)) fire(*message);
  if (run.owner()) runChainedTags();
}

void KelvaneEventTriggerController::triggerEventWithTag(const std::string& name) {
  ChainRun run;
  tChain->tags.push_back(name);
  if (run.owner()) runChainedTags();  // otherwise the running chain fires it in turn
}

void KelvaneEventTriggerController::triggerEventWithTag(const std::string& name,
                                                        const KelvaneStoreController::TriggerHints& hints) {
  ChainRun run;
  tChain->tags.push_back(name);
  if (!run.owner()) return;  // the running chain fires it in turn, after rows it changed
  tChain->firstHints = hints;
  runChainedTags();
}

void KelvaneEventTriggerController::triggerOpenAppEvent() {
  ChainRun run;
  deleteExpiredEventTriggers();
  for (const auto& message : store().getNotificationsWithTriggerType(std::string("open_app"))) {
    fire(message);
    if (run.owner()) runChainedTags();
  }
}

void KelvaneEventTriggerController::displayPushNotification(const KelvaneNotification& message) {
  ChainRun run;
  fire(message);
  if (run.owner()) runChainedTags();
}

void KelvaneEventTriggerController::runChainedTags() {
  auto& tags = tChain->tags;
  while (!tags.empty()) {
    const std::string name = std::move(tags.front());
    tags.pop_front();
    // Every attached tag comes here: the store answers from memory when nothing has expired
    // and no message waits for the tag, the usual case.
    const Date cutoff = now();
    const auto hints = tChain->firstHints ? *tChain->firstHints : store().triggerHints(name);
    tChain->firstHints.reset();
    if (hints.expiredBefore(cutoff)) {
      deleteTriggersExpiredBefore(cutoff);
      if (!store().triggerHints(name).waiting) continue;
    } else if (!hints.waiting) {
      continue;
    }
    if (auto message = store().getNotificationWithTriggerTag(name)) fire(*message);
  }
}

void KelvaneEventTriggerController::fire(const KelvaneNotification& copy) {
  const std::string id = copy.notification_id().value_or("");
  if (!claimForChain(id)) {
    logLine("Trigger message " + id + " is already firing; not firing it again in the same chain");
    return;
  }
  // Read it again now that it is claimed: the copy may predate a firing that stamped or
  // deleted it (earlier in this chain, or on another thread).
  const auto current = copy.notification_id() ? store().getNotificationWithIdentifier(copy.notification_id())
                                              : std::optional<KelvaneNotification>(copy);
  if (!current) return;
  const KelvaneNotification& message = *current;
  const Date start = now();

  // 1. Cool-down, in whole seconds.
  if (message.triggered_at()) {
    const auto coolDown = boundedWait(std::trunc(message.trigger_cool_down().value_or(0)));
    if (start < *message.triggered_at() + coolDown) return;
  }

  // 2. Report the firing. The tag fires the message waiting for this one once this firing is over.
  if (auto tag = KelvaneTag::messageTag(kTriggerTagCategory, message.notification_id()))
    KelvaneHttpClient::sharedHTTPClient().attachTag(std::move(*tag));

  // 3. Stamp it.
  store().updateNotificationTriggeredAtWithIdentifier(message.notification_id());

  // 4. The local notification, and, in the foreground and without delay, an alert too.
  detail::MessageNotice notice;
  notice.fireDate = start;
  if (message.trigger_delay())
    notice.fireDate = start + boundedWait(detail::leadingNumber(*message.trigger_delay()));  // "1.5" is 1.5 s
  notice.title = message.content_title().value_or("");
  notice.text = message.content_text().value_or("");
  notice.userInfo = {{"action_tap_perform", message.action_tap_perform().value_or("")},
                     {"action_tap_url", message.action_tap_url().value_or("")},
                     {"id", id}};
  notice.alertInForeground = !message.trigger_delay();
  if (auto presenter = noticePresenter()) {
    presenter(notice);
  } else {
    logLine("Trigger message " + id + " fired with no presenter installed: nothing shown");
  }

  // 6. Without a cool-down a message fires once.
  if (!message.trigger_cool_down()) deleteEventTriggerForNotification(message);
}

void KelvaneEventTriggerController::setNoticePresenter(NoticePresenter presenter) {
  std::lock_guard<std::mutex> lock(presenterMutex_);
  presenter_ = std::move(presenter);
}

KelvaneEventTriggerController::NoticePresenter KelvaneEventTriggerController::noticePresenter() const {
  std::lock_guard<std::mutex> lock(presenterMutex_);
  return presenter_;
}

void KelvaneEventTriggerController::deleteEventTriggerForNotification(const KelvaneNotification& message) {
  const auto& id = message.notification_id();
  if (auto trigger = store().getLocationEventTriggerWithIdentifier(id))
    locations().removeLocationEventTrigger(
        KelvaneLocationEventTrigger::configurationFromRLMLocationEventTrigger(*trigger));
  store().deleteLocationEventTriggersWithIdentifier(id);
  store().deleteNotificationsWithIdentifier(id);
}

void KelvaneEventTriggerController::deleteEventTriggersWithNotificationId(const std::string& notificationId) {
  locations().removeLocationEventTriggerForNotificationId(notificationId);
  store().deleteNotificationsWithIdentifier(notificationId);
  store().deleteLocationEventTriggersWithIdentifier(notificationId);
}

std::vector<KelvaneLocationEventTrigger> KelvaneEventTriggerController::getLocationEventTriggers() {
  std::vector<KelvaneLocationEventTrigger> out;
  auto stored = store().getLocationEventTriggers();
  out.reserve(stored.size());
  for (const auto& t : stored) out.push_back(KelvaneLocationEventTrigger::configurationFromRLMLocationEventTrigger(t));
  return out;
}

}  // namespace kelvane
