// A message published on the broker while the app runs shows in its GTK window: the app made
// no call for it besides attaching and starting the SDK.

#include <atomic>
#include <fstream>

#include "gtk/GtkHostFixture.h"
#include "kelvane/KelvaneSDK.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "reference_backend/ReferenceBackend.h"

namespace kelvane::test {
namespace {

struct GtkBrokerTest : GtkHostFixture {
  void configure(gtk::AttachOptions& options) override {
    backend.messages().setBroker(tools::BrokerEndpoint::fromTestBrokerDir(KELVANE_TEST_BROKER_DIR));
    backend.start();
    std::ofstream(dir / "bundle" / "KelvaneConfig.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>serverUrl</key><string>" << backend.baseUrl() << "</string>"
        << "<key>apiKey</key><string>test-api-key</string>"
        << "<key>brokerCACertificate</key><string>" KELVANE_TEST_BROKER_DIR "/certs/ca.pem</string>"
        << "</dict></plist>\n";
    options.linuxOptions.extraCertificateAuthorities = {backend.caCertPath()};
    options.linuxOptions.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  }
  tools::ReferenceBackend backend;
};

TEST_F(GtkBrokerTest, APublishedPopupReachesTheScreen) {
  start(1);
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
                                    {"appearance",
                                     {{"popup_size", "medium"},
                                      {"popup_layout", "text_only"},
                                      {"background_color", "#fff4e0"},
                                      {"message_buttons", 0}}}});
  // A person brings the window to the front: the app becomes active and the SDK listens.
  x->focus(0);
  spinFor(200);
  x->focus(x->findWindow(kTitle));
  EXPECT_TRUE(waitFor([&] { return pixel(40, 300) == 0xfff4e0; }))
      << "no card on the screen: " << std::hex << pixel(40, 300);
  shot("gtk-broker-card");
  EXPECT_TRUE(nearColor(pixel(10, 10), blend(0x1d2739, 0.7, kAppGreen), 2)) << std::hex << pixel(10, 10);
}

}  // namespace
}  // namespace kelvane::test
