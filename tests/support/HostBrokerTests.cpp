// A message published on the broker while the app runs shows in its window: the app made no
// call for it besides attaching and starting the SDK.

#include "support/HostBrokerTests.h"

#include <atomic>

#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/Platform.h"
#include "messaging/MessagingInternal.h"

namespace kelvane::test {
namespace {

TEST_P(HostBrokerTest, APublishedPopupReachesTheScreen) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // The app's start: the SDK registers the device (its queue is declared then).
  std::atomic<bool> registered{false};
  std::string udid;
  KelvaneSDK::sharedInstance().initializeSDKWithCompletionBlock([&](bool ok, const Dictionary& ids) {
    if (ok) udid = ids.value("unique_device_id", "");
    registered = ok;
  });
  ASSERT_TRUE(waitFor([&] { return registered.load(); })) << "the device did not register";
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().queueDeclarations > 0; })) << "no queue was declared";

  backend.messages().publish(udid, {{"id", "b-1"},
                                    {"message_type", "popup"},
                                    {"trigger_type", nullptr},
                                    {"contact_id", nullptr},
                                    {"action_tap_perform", "open_app"},
                                    {"action_tap_url", nullptr},
                                    {"content_title", "From the broker"},
                                    {"content_text", "Published while the app ran"},
                                    {"appearance", cardAppearance()}});
  // The window was shown before the SDK was made here, so the SDK saw no activation: the app
  // comes to the front again (resigns and becomes active), opens a window and listens.
  const auto& platform = platform::Platform::current();
  platform.mainThread->post([center = platform.notificationCenter] {
    center->post(platform::kApplicationWillResignActive);
    center->post(platform::kApplicationWillEnterForeground);
    center->post(platform::kApplicationDidBecomeActive);
  });
  EXPECT_TRUE(waitFor([&] { return shows(pixel(40, 300), kCard); }))
      << "no card on the screen: " << std::hex << pixel(40, 300);
  settle();
  shot("broker-card");
  EXPECT_TRUE(showsDimmedApp(pixel(10, 10))) << std::hex << pixel(10, 10);
}

}  // namespace
}  // namespace kelvane::test
