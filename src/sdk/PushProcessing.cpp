// The facade's handling of remote and local notifications: what a push means, the alert a
// message shows in the foreground, the tap actions, and the delivery and engagement tags.

#include "core/Identity.h"
#include "core/JsonDepth.h"
#include "platform/Log.h"
#include "location/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneHttpClient.h"
#include "location/KelvaneLocationController.h"
#include "kelvane/KelvaneSDK.h"
#include "model/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ViewController.h"
#include "messaging/DeliveryDecoder.h"

namespace kelvane {

using platform::ApplicationState;
using platform::Platform;

namespace {

constexpr const char* kSource = "kel_vane";

const Dictionary& nothing() {
  static const Dictionary* empty = new Dictionary();
  return *empty;
}

const Dictionary& memberOf(const Dictionary& object, const char* key) {
  if (!object.is_object()) return nothing();
  auto it = object.find(key);
  return it == object.end() ? nothing() : *it;
}

// payload -> "custom" -> "data"
const Dictionary& dataOf(const Dictionary& payload) { return memberOf(memberOf(payload, "custom"), "data"); }

bool has(const Dictionary& object, const char* key) { return object.is_object() && object.contains(key); }

std::string textOf(const Dictionary& value) { return value.is_null() ? std::string() : detail::messageText(value); }

// An empty title falls back to the app's name; an absent one leaves the alert untitled.
std::string alertTitle(const std::optional<std::string>& title) {
  if (!title) return std::string();
  if (title->empty()) return Platform::current().mainBundle->infoString("CFBundleName").value_or("");
  return *title;
}

void measure(const char* category, const Dictionary& message, bool queued) {
  const Dictionary& id = memberOf(message, "id");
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
  const Dictionary& source = memberOf(dataOf(payload), "source");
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
  const Dictionary& message = memberOf(data, "ios_message_data");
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
      const Dictionary& type = memberOf(data, "type");
      const std::string command = type.is_string() ? type.get<std::string>() : std::string();
      if (command == "heartbeat") {
        KelvaneHttpClient::sharedHTTPClient().sendHeartBeat();
      } else if (command == "location_enabled") {
        kelvaneappstorage::sharedInstance().setShould_sync_location(true);
        KelvaneLocationController::sharedInstance().startUpdatingLocation();
      } else if (command == "terminate_trigger") {
        const Dictionary& id = memberOf(data, "message_id");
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
  const Dictionary message = memberOf(dataOf(payload), "ios_message_data");
  const Dictionary& title = memberOf(message, "content_title");
  platform::Alert alert;
  alert.title = alertTitle(title.is_null() ? std::nullopt : std::optional<std::string>(textOf(title)));
  alert.message = textOf(memberOf(message, "content_text"));
  alert.buttons = {"OK"};
  Platform::current().alerts->show(alert, [message](std::size_t) {
    KelvaneSDK::sharedInstance().handleEngagementForDictionary(*Platform::current().application, message);
  });
}

void KelvaneSDK::didReceiveLocalNotification(platform::Application& application,
                                             const platform::LocalNotification& notification) {
  if (refusedAsTooDeep(notification.userInfo, "a local notification")) return;
  const Platform& p = Platform::current();
  const bool hasUserInfo = notification.userInfo.is_object();
  if (application.state() == ApplicationState::Active) {
    platform::Alert alert;
    alert.title = alertTitle(notification.alertTitle);
    alert.message = notification.alertBody;
    alert.buttons = {"OK"};
    Dictionary userInfo = notification.userInfo;
    p.mainThread->post([alert, userInfo] {
      Platform::current().alerts->show(alert, [userInfo](std::size_t) {
        KelvaneSDK::sharedInstance().handleEngagementForDictionary(*Platform::current().application, userInfo);
      });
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
  const Dictionary& perform = memberOf(message, "action_tap_perform");
  const std::string action = perform.is_string() ? perform.get<std::string>() : std::string();
  if (action == "open_inbox") {
    if (auto top = currentViewController()) top->presentViewController(getAppInbox());
  } else if (action == "deep_link") {
    const std::string url = textOf(memberOf(message, "action_tap_url"));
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

}  // namespace kelvane
