// Message payloads from the network: every record built from them, stored and read back, and
// the inbox listing, must survive any JSON (and reject non-JSON without harm).

#include <cstdint>
#include <memory>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"
#include "model/KelvaneTag.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::processEnvironment();
  Dictionary payload = Dictionary::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) return 0;
  auto message = KelvaneNotification::configurationFromDictionary(payload);
  KLLocationEventTrigger::configurationFromDictionary(payload);
  KelvaneLocationEventTrigger::configurationFromDictionary(payload);
  if (payload.is_object() && payload.contains("trigger_geo_fence"))
    KelvaneTriggerGeoFence::configurationFromDictionary(payload["trigger_geo_fence"]);
  try {
    KelvaneTag::configurationFromDictionary(payload);
  } catch (const std::invalid_argument&) {
    // a name that breaks the rule is refused by design
  }
  auto& store = KelvaneStoreController::sharedInstance();
  store.saveNotification(message);
  store.getNotificationWithIdentifier(message.notification_id());
  KelvaneNotificationsController::getNotifications();
  store.deleteAllNotifications();
  return 0;
}
