// A small host app: it embeds the SDK the way a real app would and prints what happens.
//
//   kelvane-demo-host <app bundle dir> <data dir> <extra CA file>
//
// The bundle directory holds "KelvaneConfig.plist" (serverUrl, apiKey) and "Info.plist".

#include <kelvane/Kelvane.h>

// The SDK's internals, which the demo looks at to show what happened behind the facade.
#include "core/Identity.h"
#include "core/KelvaneDeviceDictionary.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"

#include "demo_inbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "demo_location.h"
#include "demo_support.h"

using namespace kelvane;
using namespace std::chrono_literals;

namespace kelvane_demo {  // demo_messaging.cpp
void showLocalNotification(const platform::LocalNotification& n);
void runMessagingDemo(const std::string& caFile);
}  // namespace kelvane_demo
void demoPopups(const std::filesystem::path& outDir);  // demo_popups.cpp

namespace {


// Counts the backend's reports so the demo can wait for them.
class DemoDelegate : public KelvaneHttpClientDelegate {
 public:
  void didRegisterDevice(KelvaneHttpClient&, const Dictionary& r) override { note("device registered: " + r.dump()); }
  void didFailToRegisterDevice(KelvaneHttpClient&, const std::optional<KLError>& e) override {
    note("device registration failed" + (e ? ": " + e->description() : std::string()));
  }
  void didUpdatePushToken(KelvaneHttpClient&, const Dictionary& r) override {
    note("push token accepted: " + r.dump());
  }
  void didUpdateContact(KelvaneHttpClient&, const Dictionary& r) override {
    note("contact details accepted: " + r.dump());
  }
  void didSyncAttachedTags(KelvaneHttpClient&, const Dictionary& r) override {
    note("attached tags synced: " + r.dump());
  }
  void didSyncRemovedTags(KelvaneHttpClient&, const Dictionary& r) override {
    note("removed tags synced: " + r.dump());
  }
  void didFailToSyncAttachedTags(KelvaneHttpClient&, const std::optional<KLError>&) override {
    note("tag sync failed");
  }

  void note(const std::string& line) {
    say("  [backend] " + line);
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 15s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kelvane-demo-host <app bundle dir> <data dir> <extra CA file>\n";
    return 2;
  }
  // 1. Install the platform before the first call into the SDK. This host has no UI loop of
  //    its own, so the default main thread (a loop on its own thread) serves.
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = argv[1];
  options.dataDirectory = argv[2];
  options.extraCertificateAuthorities = {argv[3]};
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};  // the demo broker on loopback
  options.onLocalNotification = kelvane_demo::showLocalNotification;
  options.screenBounds = {375, 667}, options.screenScale = 2;  // a phone-sized screen for the popups
  platform::Platform::install(platform::makeLinuxPlatform(options));
  say("== The desktop's services");
  for (const auto& service : platform::describeDesktopServices(options))
    say("  " + service.service + ": " + (service.available ? "found, " : "fallback, ") + service.detail);

  auto delegate = std::make_shared<DemoDelegate>();
  KelvaneHttpClient::sharedHTTPClient().setDelegate(delegate);
  int expected = 0;

  // 2. Start the SDK and register the device.
  say("== Starting the SDK and registering the device");
  KelvaneSDK& sdk = KelvaneSDK::sharedInstance();
  std::atomic<bool> registered{false};
  sdk.initializeSDKWithCompletionBlock([&](bool ok, const Dictionary& ids) {
    say(std::string("  initialize completion: ") + (ok ? "success " : "failure ") + ids.dump());
    registered = ok;
  });
  // The completion takes the delegate's place for that request.
  for (int i = 0; i < 150 && !registered; ++i) std::this_thread::sleep_for(100ms);
  if (!registered) {
    say("registration failed; is the backend running?");
    return 1;
  }
  say("  device id:  " + sdk.getUniqueDeviceId().value_or("(none)") + "  (handed out by the backend)");
  say("  contact id: " + sdk.getUniqueContactId().value_or("(none)") +
      "  (the backend's id for this device's anonymous contact)");
  say("  device description sent: " + KelvaneDeviceDictionary::deviceDictionary().dump(2));
  say("  (\"manufacturer\": \"Apple\" and \"platform\": \"ios\" are constants of the backend's wire format,");
  say("   sent on every platform; the other entries describe this machine)");

  // 3. Identify the contact and describe it.
  say("== Identifying the contact");
  sdk.registerContact(std::string("customer-0042"));
  delegate->waitFor(++expected);
  KLContact details;
  details.setFirstName("Ada");
  details.setEmailAddress("ada@example.com");
  sdk.updateContactDetails(details);
  delegate->waitFor(++expected);
  say("  contact id now: " + sdk.getUniqueContactId().value_or("(none)") +
      "  (the backend's id for customer-0042, not the app's own id)");

  // 4. Hand over a push token, as the platform would deliver it.
  say("== Sending the push token");
  sdk.setDeviceToken({0x6b, 0x65, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0x01});
  delegate->waitFor(++expected);
  say("  stored push token: " + kelvaneappstorage::sharedInstance().pushTokenString().value_or("(none)"));

  // 5. Record what the user does; the queue goes out in batches.
  say("== Recording tags and events");
  sdk.setOptInNotification(true);
  sdk.addEvent(std::string("viewed_onboarding"));
  sdk.addEvent(std::string("purchase"), 42.5);
  sdk.addCategory(std::string("running shoes"));
  sdk.removeLikeItem(std::string("sku-1234"));
  say("  refused name \"no\": " + std::string(sdk.addEvent(std::string("no")) ? "accepted" : "refused"));
  say("  queued tags: " + std::to_string(KelvaneStoreController::sharedInstance().getTags().size()));
  KelvaneHttpClient::sharedHTTPClient().syncTags();  // what the 60-second timer does
  delegate->waitFor(expected += 2);                  // one "add" batch, then one "delete" batch
  say("  queued tags after the flush: " + std::to_string(KelvaneStoreController::sharedInstance().getTags().size()));

  // 6. Messages kept for the inbox (they arrive over the message queue; here they are stored
  //    directly) and the inbox query the inbox screen runs.
  say("== The inbox");
  const std::string me = sdk.getUniqueContactId().value_or("");
  const char* titles[] = {"Welcome aboard", "Your order has shipped", "Weekend offer: 20% off"};
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto message = KelvaneNotification::configurationFromDictionary(
        Dictionary{{"id", 1000 + i}, {"message_type", "inbox"}, {"contact_id", me}, {"content_title", titles[i]}});
    message.setDeliver_at(now - std::chrono::hours(24 * (2 - i)));  // a day apart, newest last
    KelvaneStoreController::sharedInstance().saveNotification(message);
  }
  auto inbox = KelvaneNotificationsController::getNotifications();
  inbox.back().setIs_read(true);  // the user opens the oldest message
  for (auto& m : KelvaneNotificationsController::getNotifications())
    say("  " + std::string(m.is_read() ? "   " : "(*)") + " #" + m.notification_id().value_or("?") + " " +
        m.content_title().value_or(""));
  say("  unread: " + std::to_string(KelvaneNotificationsController::getUnreadNotificationsCount()));
  runInboxDemo(argv[1], me);

  kelvane::demo::runLocationDemo();  // 7. walking through a geofence
  kelvane_demo::runMessagingDemo(argv[3]);
  demoPopups(std::filesystem::path(argv[0]).parent_path() / "demo-popups");

  say("== Done");
  return 0;
}
