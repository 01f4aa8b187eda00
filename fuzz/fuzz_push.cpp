// Push payloads handed in by the host app: whatever JSON arrives, in any application state,
// the facade shows, measures or refuses it without harm.

#include <cstdint>

#include "kelvane/KelvaneSDK.h"
#include "platform/Threads.h"
#include "store/KelvaneStoreController.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  if (size == 0) return 0;
  // The first byte chooses the application's state, the rest is the payload.
  const platform::ApplicationState states[] = {platform::ApplicationState::Active,
                                               platform::ApplicationState::Background,
                                               platform::ApplicationState::Inactive};
  env->application->setState(states[data[0] % 3]);
  Dictionary payload = Dictionary::parse(data + 1, data + size, nullptr, false);
  if (payload.is_discarded()) return 0;
  auto& sdk = KelvaneSDK::sharedInstance();
  sdk.isReceiveRemoteNotification(*env->application, payload);
  sdk.didReceiveRemoteNotification(*env->application, payload, [](platform::BackgroundFetchResult) {});
  platform::LocalNotification local;
  local.alertBody = "fuzz";
  local.userInfo = std::move(payload);
  sdk.didReceiveLocalNotification(*env->application, local);
  env->pumpMain();
  while (env->alerts->press(0)) env->pumpMain();
  // A payload may start a request (a heartbeat, say): let it end before the next input, so
  // that the leak check after each input never sees the HTTP thread half-way through one.
  platform::waitUntilIdle(std::chrono::seconds(10));
  KelvaneStoreController::sharedInstance().deleteAllTags();
  return 0;
}
