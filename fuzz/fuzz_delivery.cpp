// Delivery bodies from the message broker: the decoder and everything the consumer does with
// a message (user info, text, the push, inbox, popup and trigger branches) must survive any
// bytes, and refuse what is not a message without harm.

#include <cstdint>
#include <string_view>

#include "kelvane/KelvaneMessageQueueController.h"
#include "store/KelvaneStoreController.h"
#include "messaging/DeliveryDecoder.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  auto message = detail::decodeDeliveryBody(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  detail::messageProblem(*message);
  detail::localNotificationUserInfo(*message);
  detail::notificationText(*message);
  KelvaneMessageQueueController::sharedInstance().processNotification(*message);
  env->pumpMain();
  env->localNotifications->cancelAllLocalNotifications();
  KelvaneStoreController::sharedInstance().deleteAllNotifications();
  return 0;
}
