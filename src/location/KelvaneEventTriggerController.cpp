#include "location/KelvaneEventTriggerController.h"

#include <cmath>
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
// firing is over: that ends the rings a firing tag can start, and keeps two threads from
// firing one message twice before either has stamped it.
std::mutex gFiringMutex;
std::set<std::string>& firing() {
  static auto* ids = new std::set<std::string>();
  return *ids;
}

class FiringClaim {
 public:
  explicit FiringClaim(std::string id) : id_(std::move(id)) {
    std::lock_guard<std::mutex> lock(gFiringMutex);
    claimed_ = firing().insert(id_).second;
  }
  ~FiringClaim() {
    if (!claimed_) return;
    std::lock_guard<std::mutex> lock(gFiringMutex);
    firing().erase(id_);
  }
  bool claimed() const { return claimed_; }

 private:
  std::string id_;
  bool claimed_ = false;
};

}  // namespace

KelvaneEventTriggerController& KelvaneEventTriggerController::sharedInstance() {
  static auto* instance = new KelvaneEventTriggerController();
  return *instance;
}

void KelvaneEventTriggerController::addEventTriggerWithDictionary(const Dictionary& message) {
  if (!message.is_object()) return;  // not a message
  KelvaneNotification record = KelvaneNotification::configurationFromDictionary(message);
  record.setDeliver_at(now());
  store().saveNotification(record);
  const auto& type = record.trigger_type();
  if (type == std::optional<std::string>("enter_location") || type == std::optional<std::string>("exit_location")) {
    locations().addLocationEventTrigger(KelvaneLocationEventTrigger::configurationFromDictionary(message));
    store().saveLocationEventTrigger(KLLocationEventTrigger::configurationFromDictionary(message));
  }
}

void KelvaneEventTriggerController::deleteExpiredEventTriggers() {
  const Date cutoff = now();
  for (const auto& trigger : store().getLocationEventTriggersExpiredBeforeDate(cutoff))
    locations().removeLocationEventTriggerForNotificationId(trigger.notification_id().value_or(""));
  store().deleteNotificationsBeforeDate(cutoff);
  store().deleteLocationEventTriggersExpiredBeforeDate(cutoff);
}

void KelvaneEventTriggerController::triggerEventWithIdentifier(const std::string& notificationId) {
  deleteExpiredEventTriggers();
  if (auto message = store().getNotificationWithIdentifier(notificationId)) displayPushNotification(*message);
}

void KelvaneEventTriggerController::triggerEventWithTag(const std::string& name) {
  deleteExpiredEventTriggers();
  if (auto message = store().getNotificationWithTriggerTag(name)) displayPushNotification(*message);
}

void KelvaneEventTriggerController::triggerOpenAppEvent() {
  deleteExpiredEventTriggers();
  for (const auto& message : store().getNotificationsWithTriggerType(std::string("open_app")))
    displayPushNotification(message);
}

void KelvaneEventTriggerController::displayPushNotification(const KelvaneNotification& message) {
  const std::string id = message.notification_id().value_or("");
  FiringClaim claim(id);
  if (!claim.claimed()) {
    logLine("Trigger message " + id + " is already firing; not firing it again in the same chain");
    return;
  }
  const Date start = now();

  // 1. Cool-down, in whole seconds.
  if (message.triggered_at()) {
    const auto coolDown = boundedWait(std::trunc(message.trigger_cool_down().value_or(0)));
    if (start < *message.triggered_at() + coolDown) return;
  }

  // 2. Report the firing. Attaching the tag fires, in turn, the message waiting for this one.
  if (auto tag = KelvaneTag::messageTag(kTriggerTagCategory, message.notification_id()))
    KelvaneHttpClient::sharedHTTPClient().attachTag(std::move(*tag));

  // 3. Stamp it.
  store().updateNotificationTriggeredAtWithIdentifier(message.notification_id());

  // 4. The local notification.
  const Platform& p = Platform::current();
  platform::LocalNotification notification;
  notification.fireDate = start;
  if (message.trigger_delay())
    notification.fireDate = start + boundedWait(detail::leadingNumber(*message.trigger_delay()));  // "1.5" is 1.5 s
  notification.alertBody = message.content_text().value_or("");
  notification.soundName = platform::kLocalNotificationDefaultSoundName;
  notification.applicationIconBadgeNumber = 0;
  notification.userInfo = {{"action_tap_perform", message.action_tap_perform().value_or("")},
                           {"action_tap_url", message.action_tap_url().value_or("")},
                           {"id", id}};
  p.localNotifications->scheduleLocalNotification(notification);

  // 5. In the foreground and without delay, an alert too.
  if (!message.trigger_delay() && p.application->state() == platform::ApplicationState::Active) {
    platform::Alert alert{message.content_title().value_or(""), message.content_text().value_or(""), {"OK"}};
    auto alerts = p.alerts;
    p.mainThread->post([alerts, alert] {
      try {
        alerts->show(alert, nullptr);
      } catch (...) {
        logLine("Showing a trigger alert failed");
      }
    });
  }

  // 6. Without a cool-down a message fires once.
  if (!message.trigger_cool_down()) deleteEventTriggerForNotification(message);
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
