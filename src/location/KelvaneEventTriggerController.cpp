#include "kelvane/KelvaneEventTriggerController.h"

#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneStoreController.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

KelvaneEventTriggerController& KelvaneEventTriggerController::sharedInstance() {
  static auto* instance = new KelvaneEventTriggerController();
  return *instance;
}

void KelvaneEventTriggerController::triggerEventWithTag(const std::string&) {}
void KelvaneEventTriggerController::triggerOpenAppEvent() {}

// Keeps the message until the trigger layer fires it; geofences come with that layer.
void KelvaneEventTriggerController::addEventTriggerWithDictionary(const Dictionary& message) {
  auto record = KelvaneNotification::configurationFromDictionary(message);
  record.setDeliver_at(platform::Platform::current().clock->now());
  KelvaneStoreController::sharedInstance().saveNotification(record);
}

void KelvaneEventTriggerController::deleteEventTriggersWithNotificationId(const std::string& id) {
  KelvaneStoreController::sharedInstance().deleteNotificationsWithIdentifier(id);
  KelvaneStoreController::sharedInstance().deleteLocationEventTriggersWithIdentifier(id);
}

}  // namespace kelvane
