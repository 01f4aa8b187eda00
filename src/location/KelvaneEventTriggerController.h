#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/MessageNotice.h"
#include "kelvane/EventTriggers.h"
#include "kelvane/Export.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/Types.h"
#include "store/KelvaneStoreController.h"

namespace kelvane {

/// Turns trigger messages into shown messages. A trigger message waits in the store until its
/// condition is met (entering or leaving its geofence, a tag with its trigger_tag name, the
/// app being opened); it then shows as a local notification (and an alert in the foreground),
/// is reported with a "trigger" tag, and waits out its cool-down, or is deleted when it has
/// none. Expired messages and geofences are deleted before every check.
///
/// The controller keeps everything in the store; each operation runs on the caller's thread.
/// A message fires at most once per firing chain: a message whose firing tag names itself,
/// or a ring of messages naming each other, stops where it would fire a message already firing.
/// A chain fires its links one after another (a firing's tag fires the next message once the
/// firing is over), so a chain of any length runs in bounded stack.
class KelvaneEventTriggerController {
 public:
  static KelvaneEventTriggerController& sharedInstance();
  /// True while a firing chain runs on the calling thread: a tag attached now joins that chain.
  static bool isFiringOnThisThread();

  /// A message with a trigger arrived: stores it (and its geofence, which is monitored at once),
  /// unless a message with its id is stored already. False when the store could not keep it.
  bool addEventTriggerWithDictionary(const Dictionary& message);
  /// A monitored region with this identifier was entered or left.
  void triggerEventWithIdentifier(const std::string& notificationId);
  /// A tag with this name was attached: the first message waiting for it fires.
  void triggerEventWithTag(const std::string& name);
  /// The same, with what the store knew of its trigger messages when the tag was queued (read
  /// in the same transaction): when it rules out expired and waiting messages, the tag needs
  /// no further read.
  void triggerEventWithTag(const std::string& name, const KelvaneStoreController::TriggerHints& hints);
  /// The app shows its first screen after becoming active: every "open_app" message fires.
  void triggerOpenAppEvent();
  /// The backend withdrew a message: its rows and its region go.
  void deleteEventTriggersWithNotificationId(const std::string& notificationId);

  void deleteExpiredEventTriggers();
  void deleteEventTriggerForNotification(const KelvaneNotification& notification);
  /// Every stored geofence trigger, in store order.
  std::vector<KelvaneLocationEventTrigger> getLocationEventTriggers();
  /// Fires one message (cool-down permitting).
  void displayPushNotification(const KelvaneNotification& notification);

  /// What shows a message that fired (a local notification, and an alert in the foreground):
  /// the layer above installs it (the facade, with `detail::presentMessageNotice`); until then a
  /// firing shows nothing and says so in the log.
  using NoticePresenter = std::function<void(const detail::MessageNotice&)>;
  void setNoticePresenter(NoticePresenter presenter);

  KelvaneEventTriggerController(const KelvaneEventTriggerController&) = delete;
  KelvaneEventTriggerController& operator=(const KelvaneEventTriggerController&) = delete;

 private:
  KelvaneEventTriggerController() = default;
  /// Fires the stored message `copy` was read from, if it is still stored (on this thread's chain).
  void fire(const KelvaneNotification& copy);
  /// Fires, one after another, the messages waiting for the tags this thread's chain attached.
  void runChainedTags();
  /// Deletes the messages and geofence triggers that expired before `cutoff`, with their regions.
  void deleteTriggersExpiredBefore(Date cutoff);
  NoticePresenter noticePresenter() const;

  mutable std::mutex presenterMutex_;
  NoticePresenter presenter_;
};

}  // namespace kelvane
