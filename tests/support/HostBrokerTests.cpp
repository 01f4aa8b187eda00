// A message published on the broker while the app runs shows in its window: the app made no
// call for it besides attaching and starting the SDK.

#include "support/HostBrokerTests.h"

#include <atomic>

#include "kelvane/KelvaneSDK.h"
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
  // A person brings the window to the front: the app becomes active and the SDK listens.
  x->focus(0);
  spinFor(200);
  x->focus(x->findWindow(driver->title()));
  EXPECT_TRUE(waitFor([&] { return shows(pixel(40, 300), kCard); }))
      << "no card on the screen: " << std::hex << pixel(40, 300);
  settle();
  shot("broker-card");
  EXPECT_TRUE(showsDimmedApp(pixel(10, 10))) << std::hex << pixel(10, 10);
}

}  // namespace
}  // namespace kelvane::test
