// Delivery bodies from the message broker: the decoder and everything done with a message
// (user info, text, the consumer's inbox branch, and the facade's sink: push, popup and trigger)
// must survive any bytes, and refuse what is not a message without harm.

#include <cstdint>
#include <string_view>

#include "kelvane/KelvaneMessageQueueController.h"
#include "store/KelvaneStoreController.h"
#include "messaging/DeliveryDecoder.h"
#include "sdk/Handoffs.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  auto received = detail::decodeDelivery(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!received) return 0;
  const Dictionary& message = received->message;
  detail::localNotificationUserInfo(message);
  detail::notificationText(message);
  KelvaneMessageQueueController::sharedInstance().processNotification(message);
  if (!received->problem && received->kind != "inbox") detail::takeQueueMessage(*received);
  env->background->drain();
  env->pumpMain();
  env->localNotifications->cancelAllLocalNotifications();
  KelvaneStoreController::sharedInstance().deleteAllNotifications();
  return 0;
}
