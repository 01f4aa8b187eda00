// The facade's handling of remote and local notifications: what a push means, the alert a
// message shows in the foreground, the tap actions, and the delivery and engagement tags; and
// the sink the message queue's messages other than inbox messages are handed to.

#include "core/Identity.h"
#include "core/JsonDepth.h"
#include "core/JsonMember.h"
#include "platform/Log.h"
#include "location/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneHttpClient.h"
#include "location/KelvaneLocationController.h"
#include "kelvane/KelvaneSDK.h"
#include "model/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ViewController.h"
#include "messaging/DeliveryDecoder.h"
#include "messaging/MessagingInternal.h"
#include "sdk/Handoffs.h"
#include "ui/MessagePresenter.h"

namespace kelvane {

using platform::ApplicationState;
using platform::Platform;

namespace {

constexpr const char* kSource = "kel_vane";

using detail::memberOrNull;

// payload -> "custom" -> "data"
const Dictionary& dataOf(const Dictionary& payload) { return memberOrNull(memberOrNull(payload, "custom"), "data"); }

bool has(const Dictionary& object, const char* key) { return object.is_object() && object.contains(key); }

std::string textOf(const Dictionary& value) { return value.is_null() ? std::string() : detail::messageText(value); }

// An empty title falls back to the app's name; an absent one leaves the alert untitled.
std::string alertTitle(const std::optional<std::string>& title) {
  if (!title) return std::string();
  if (title->empty()) return Platform::current().mainBundle->infoString("CFBundleName").value_or("");
  return *title;
}

void measure(const char* category, const Dictionary& message, bool queued) {
  const Dictionary& id = memberOrNull(message, "id");
  if (id.is_null()) return;
  KelvaneTag tag;
  tag.setCategory(std::string(category));
  try {
    tag.setName(textOf(id));
  } catch (const std::invalid_argument&) {
    // An id the tag rule refuses (fewer than three characters...) cannot be reported.
    platform::logLine(std::string("No ") + category + " tag for message " + textOf(id));
    return;
  }
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  if (queued) {
    client.addAttachedTagToQueue(std::move(tag));
  } else {
    client.attachTag(std::move(tag));
  }
}

// A payload nested deeper than messages may be is refused whole, before anything copies or
// walks it (each level costs a frame of the stack).
bool refusedAsTooDeep(const Dictionary& payload, const char* what) {
  if (!detail::nestedDeeperThan(payload)) return false;
  platform::logLine(std::string("Kelvane: ") + what + " nested deeper than " +
                    std::to_string(detail::kMaxMessageDepth) + " levels refused");
  return true;
}

void complete(const KelvaneSDK::FetchCompletion& completion) {
  if (completion) completion(platform::BackgroundFetchResult::NewData);
}

}  // namespace

bool KelvaneSDK::isReceiveRemoteNotification(platform::Application& application, const Dictionary& payload) {
  const Dictionary& source = memberOrNull(dataOf(payload), "source");
  if (!source.is_string() || source.get_ref<const std::string&>() != kSource) return false;
  didReceiveRemoteNotification(application, payload, nullptr);
  return true;
}

void KelvaneSDK::didReceiveRemoteNotification(platform::Application& application, const Dictionary& payload,
                                              FetchCompletion completion) {
  if (refusedAsTooDeep(payload, "a push")) {
    if (completion) completion(platform::BackgroundFetchResult::NoData);
    return;
  }
  const Dictionary& data = dataOf(payload);
  const Dictionary& message = memberOrNull(data, "ios_message_data");
  const ApplicationState state = application.state();
  const bool hasMessage = message.is_object();

  if (state == ApplicationState::Active || state == ApplicationState::Background) {
    if (hasMessage) {
      if (!has(message, "test_message")) measureDeliveryForNotification(message);
      if (state == ApplicationState::Active) {
        Platform::current().mainThread->post(
            [payload] { KelvaneSDK::sharedInstance().displayAlertControllerForRemoteNotification(payload); });
      }
      complete(completion);
    } else {
      const Dictionary& type = memberOrNull(data, "type");
      const std::string command = type.is_string() ? type.get<std::string>() : std::string();
      if (command == "heartbeat") {
        KelvaneHttpClient::sharedHTTPClient().sendHeartBeat();
      } else if (command == "location_enabled") {
        kelvaneappstorage::sharedInstance().setShould_sync_location(true);
        KelvaneLocationController::sharedInstance().startUpdatingLocation();
      } else if (command == "terminate_trigger") {
        const Dictionary& id = memberOrNull(data, "message_id");
        if (!id.is_null())
          KelvaneEventTriggerController::sharedInstance().deleteEventTriggersWithNotificationId(textOf(id));
      } else if (command == "new_message" || command == "pending_message") {
        // The message window calls the completion when it closes.
        startMessageQueueControllerWithFetchCompletionHandler(std::move(completion));
        return;
      }
      complete(completion);
    }
    return;
  }

  // Inactive: the user opened the app from the notification.
  if (hasMessage) handleEngagementForDictionary(application, message);
  complete(completion);
}

void KelvaneSDK::displayAlertControllerForRemoteNotification(const Dictionary& payload) {
  if (refusedAsTooDeep(payload, "a push")) return;
  const Dictionary message = memberOrNull(dataOf(payload), "ios_message_data");
  const Dictionary& title = memberOrNull(message, "content_title");
  detail::showMessageAlert(alertTitle(title.is_null() ? std::nullopt : std::optional<std::string>(textOf(title))),
                           textOf(memberOrNull(message, "content_text")), [message] {
                             KelvaneSDK::sharedInstance().handleEngagementForDictionary(
                                 *Platform::current().application, message);
                           });
}

void KelvaneSDK::didReceiveLocalNotification(platform::Application& application,
                                             const platform::LocalNotification& notification) {
  if (refusedAsTooDeep(notification.userInfo, "a local notification")) return;
  const bool hasUserInfo = notification.userInfo.is_object();
  // A notification the app received while active (not one the user clicked: see
  // detail::localNotificationClicked) shows as an alert whose OK runs its action again.
  if (application.state() == ApplicationState::Active) {
    detail::showMessageAlert(alertTitle(notification.alertTitle), notification.alertBody,
                             [userInfo = notification.userInfo] {
                               KelvaneSDK::sharedInstance().handleEngagementForDictionary(
                                   *Platform::current().application, userInfo);
                             });
  }
  if (hasUserInfo) {
    handleEngagementForDictionary(application, notification.userInfo);
  } else if (kelvaneappstorage::sharedInstance().should_sync_location()) {
    KelvaneLocationController::sharedInstance().startUpdatingLocation();
  } else {
    KelvaneLocationController::sharedInstance().stopUpdatingLocation();
  }
}

void KelvaneSDK::handleEngagementForDictionary(platform::Application& application, const Dictionary& message) {
  if (refusedAsTooDeep(message, "a message")) return;
  const Dictionary& perform = memberOrNull(message, "action_tap_perform");
  const std::string action = perform.is_string() ? perform.get<std::string>() : std::string();
  if (action == "open_inbox") {
    if (auto top = currentViewController()) top->presentViewController(getAppInbox());
  } else if (action == "deep_link") {
    const std::string url = textOf(memberOrNull(message, "action_tap_url"));
    const Platform& p = Platform::current();
    if (!url.empty() && p.urls->canOpenURL(url)) p.mainThread->post([url] { Platform::current().urls->openURL(url); });
  }
  if (!has(message, "test_message")) measureEngagementForNotification(message, application);
}

void KelvaneSDK::measureEngagementForNotification(const Dictionary& message, platform::Application& application) {
  if (!message.is_object() || application.state() != ApplicationState::Inactive) return;
  measure("engage", message, true);
}

void KelvaneSDK::measureDeliveryForNotification(const Dictionary& message) { measure("delivery", message, false); }

// --- what the message queue hands the facade --------------------------------------------

namespace detail {

SinkResult takeQueueMessage(const ReceivedMessage& received) {
  const Dictionary& message = received.message;
  if (received.kind == "trigger") {
    // Kept for later, with its geofence; it shows when its trigger fires.
    return KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(message)
               ? SinkResult::Done
               : SinkResult::Refused;
  }
  if (received.kind == "push") {
    MessageNotice notice;
    const Dictionary& title = memberOrNull(message, "content_title");
    if (!title.is_null()) notice.title = messageText(title);
    notice.text = notificationText(message).value_or("");
    notice.userInfo = localNotificationUserInfo(message);
    presentMessageNotice(notice);
  } else if (received.kind == "popup") {
    // The same path as the host's own popups: shown now, or, in the background, deferred to
    // the next time the app shows a screen.
    KelvaneSDK::sharedInstance().showPopupViewControllerWithPayload(message);
  }
  // Any other kind: nothing to show.
  return SinkResult::Done;
}

void localNotificationClicked(const platform::LocalNotification& notification) {
  if (!notification.userInfo.is_object()) return;
  KelvaneSDK::sharedInstance().handleEngagementForDictionary(*Platform::current().application,
                                                             notification.userInfo);
}

}  // namespace detail

}  // namespace kelvane
