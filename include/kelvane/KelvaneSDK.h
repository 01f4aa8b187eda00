#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvane/KLContact.h"
#include "kelvane/KelvaneContact.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/platform/ViewController.h"

namespace kelvane {

/// The one object through which an app uses the SDK.
///
///   kelvane::KelvaneSDK& sdk = kelvane::KelvaneSDK::sharedInstance();  // starts the SDK
///   sdk.initializeSDK();                                                // registers the device
///   sdk.registerContact("customer-42");
///   sdk.addEvent("checkout_done", 19.99);
///
/// Operations never throw; names that break the naming rules are refused with false.
class KELVANE_API KelvaneSDK {
 public:
  using InitializeCompletion = std::function<void(bool success, const Dictionary& identifiers)>;

  /// The facade; its creation asks for notification permission, registers for remote
  /// notifications and starts the lifecycle controller. Call it on the main thread first.
  static KelvaneSDK& sharedInstance();

  // Registration.
  void initializeSDK();
  /// On success: (true, {"unique_device_id", "unique_contact_id"}); on a transport failure:
  /// (false, null). Called on the HTTP session's queue; not called when the backend refuses.
  void initializeSDKWithCompletionBlock(InitializeCompletion completion);
  void setDeviceToken(const Bytes& token);

  // Contact.
  void registerContact(const std::optional<std::string>& contactId);
  void updateContactDetails(const KLContact& details);
  void unregisterContact();
  std::optional<KelvaneContact> getCurrentContact();
  std::optional<std::string> getUniqueContactId();
  std::optional<std::string> getUniqueDeviceId();

  // Tags, events and items.
  void setOptInNotification(bool flag);
  void setOptInLocation(bool flag);
  bool setOptIn(bool flag, const std::optional<std::string>& name);
  void setConnectWithFacebook(bool flag);
  void setConnectWithGoogle(bool flag);
  void setConnectWithTwitter(bool flag);
  bool setConnectWith(bool flag, const std::optional<std::string>& name);
  bool addEvent(const std::optional<std::string>& name);
  bool addEvent(const std::optional<std::string>& name, double value);
  bool removeEvent(const std::optional<std::string>& name);
  bool addCategory(const std::optional<std::string>& name);
  bool removeCategory(const std::optional<std::string>& name);
  bool addViewItem(const std::optional<std::string>& name);
  bool addLikeItem(const std::optional<std::string>& name);
  bool removeLikeItem(const std::optional<std::string>& name);
  bool addSearchItem(const std::optional<std::string>& name);
  bool validateTagName(const std::optional<std::string>& name);
  bool validateSocialName(const std::optional<std::string>& name);

  // Location.
  void startUpdatingLocation();
  void stopUpdatingLocation();
  void requestWhenInUseLocationPermission();
  void requestAlwaysPermission();

  // Messages and user interface.
  void startMessageQueueControllerWithFetchCompletionHandler(KelvaneMessageQueueController::FetchCompletion completion);
  KelvaneMessageQueueController& getMessageQueueController();
  /// The inbox screen inside a navigation controller, for the host to present over the screen
  /// on top (on the main thread):
  ///   sdk.currentViewController()->presentViewController(sdk.getAppInbox(), true);
  /// (the controllers are kelvane/sys/ui/ViewController.h's; the window's root when nothing is up).
  std::shared_ptr<platform::ViewController> getAppInbox();
  /// The number of unread inbox messages (the count the inbox's header shows), for a badge on
  /// the app's own "Messages" button. A store read on the calling thread; refresh it when
  /// "kInboxUpdated" is posted (NotificationCenter, any thread) and when the inbox closes.
  std::size_t getUnreadNotificationsCount();
  /// Shows a message payload as a popup now, or keeps it until the app is next on screen.
  void showPopupViewControllerWithPayload(const Dictionary& payload);
  std::shared_ptr<platform::ViewController> currentViewController();
  std::shared_ptr<platform::ViewController> topViewControllerWithRootViewController(
      const std::shared_ptr<platform::ViewController>& root);

  // Remote and local notifications, forwarded by the host from the platform's callbacks (on
  // the main thread). `application` is the platform's application (Platform::current()).
  using FetchCompletion = KelvaneMessageQueueController::FetchCompletion;
  /// True when the push is this SDK's (source "kel_vane"); it has then been acted on.
  bool isReceiveRemoteNotification(platform::Application& application, const Dictionary& payload);
  /// Acts on a push: a message is measured and shown (in the foreground) or carried out (when
  /// the user opened it); a command is carried out. The completion, when given, is called once:
  /// at once, or for "new_message" and "pending_message" when the message window closes.
  void didReceiveRemoteNotification(platform::Application& application, const Dictionary& payload,
                                    FetchCompletion completion);
  void didReceiveLocalNotification(platform::Application& application, const platform::LocalNotification& notification);
  /// Carries out a message's tap action ("open_app", "open_inbox", "deep_link") and measures
  /// the engagement.
  void handleEngagementForDictionary(platform::Application& application, const Dictionary& message);
  void displayAlertControllerForRemoteNotification(const Dictionary& payload);
  /// Queues an "engage" tag named by the message's id when the app was opened from it.
  void measureEngagementForNotification(const Dictionary& message, platform::Application& application);
  /// Sends a "delivery" tag named by the message's id at once.
  void measureDeliveryForNotification(const Dictionary& message);

  KelvaneSDK(const KelvaneSDK&) = delete;
  KelvaneSDK& operator=(const KelvaneSDK&) = delete;

 private:
  KelvaneSDK() = default;
  bool queueTag(bool attach, const char* category, const std::optional<std::string>& name,
                bool (*rule)(const std::string&), const Dictionary& value = nullptr);
};

}  // namespace kelvane
