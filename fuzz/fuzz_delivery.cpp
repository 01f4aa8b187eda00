// Delivery bodies from the message broker: the decoder and everything done with a message
// (user info, text, the consumer's inbox branch, and the facade's sink: push, popup and trigger)
// must survive any bytes, and refuse what is not a message without harm. The decoder's own
// parser is held to nlohmann-json's: the same record, or the same reason for refusing the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvane/KelvaneMessageQueueController.h"
#include "store/KelvaneStoreController.h"
#include "messaging/DeliveryDecoder.h"
#include "sdk/Handoffs.h"
#include "support/JsonReference.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string problem, expectedProblem;
  auto received = detail::decodeDelivery(body, &problem);
  const auto expected = test::referenceDecodeDeliveryBody(body, &expectedProblem);
  if (received.has_value() != expected.has_value() || (!expected && problem != expectedProblem) ||
      (expected && !test::sameJson(received->message, *expected))) {
    std::fprintf(stderr, "the decoder and nlohmann-json differ: %s / %s\n", received ? "decoded" : problem.c_str(),
                 expected ? "decoded" : expectedProblem.c_str());
    std::abort();
  }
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
