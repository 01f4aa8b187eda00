#include "sdk/Handoffs.h"

#include "api/ApiHandoffs.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneSDK.h"
#include "location/KelvaneEventTriggerController.h"
#include "location/KelvaneLocationController.h"
#include "linux/LinuxInternal.h"
#include "messaging/MessagingInternal.h"

namespace kelvane::detail {

void installHandoffs() {
  ApiHandoffs api;
  api.deviceRegistered = [] { KelvaneMessageQueueController::createQueue(); };
  api.locationSwitched = [](bool on) {
    if (on) {
      KelvaneLocationController::sharedInstance().startUpdatingLocation();
    } else {
      KelvaneLocationController::sharedInstance().stopUpdatingLocation();
    }
  };
  api.tagAttached = [](const std::string& name, const KelvaneStoreController::TriggerHints& hints) {
    KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(name, hints);
  };
  setApiHandoffs(std::move(api));
  // Popup messages from the message queue come through the facade, like the host's own.
  setPopupPresenter(
      [](const Dictionary& payload) { KelvaneSDK::sharedInstance().showPopupViewControllerWithPayload(payload); });
  // A click on a desktop notification is a tap on a local notification, when the host does not
  // take it itself.
  platform::setDefaultLocalNotificationTap([](const platform::LocalNotification& n) {
    KelvaneSDK::sharedInstance().didReceiveLocalNotification(*platform::Platform::current().application, n);
  });
  setTriggerReceiver([](const Dictionary& message) {
    return KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(message);
  });
}

}  // namespace kelvane::detail
