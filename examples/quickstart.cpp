// The README's first example, compiled by the packaging test.
#include <kelvane/Kelvane.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>

// Backend outcomes the app wants to hear about. The SDK holds its delegate weakly: the app
// keeps it alive (here, for the whole of main).
class AppDelegate : public kelvane::KelvaneHttpClientDelegate {
 public:
  void didSyncAttachedTags(kelvane::KelvaneHttpClient&, const kelvane::Dictionary&) override {
    std::cout << "events delivered\n";
  }
};

int main() {
  // Before the first SDK call: tell the SDK where the app lives (or install your own services).
  kelvane::platform::LinuxPlatformOptions options;
  options.bundleDirectory = "/usr/share/my-app";  // holds KelvaneConfig.plist and Info.plist
  kelvane::platform::Platform::install(kelvane::platform::makeLinuxPlatform(options));

  auto delegate = std::make_shared<AppDelegate>();
  kelvane::KelvaneHttpClient::sharedHTTPClient().setDelegate(delegate);

  auto& sdk = kelvane::KelvaneSDK::sharedInstance();  // starts the SDK
  std::promise<bool> registered;
  sdk.initializeSDKWithCompletionBlock([&registered](bool ok, const kelvane::Dictionary& ids) {
    // Runs on the SDK's HTTP queue. ok: ids = {"unique_device_id": ..., "unique_contact_id": ...}
    std::cout << (ok ? "registered: " + ids.dump() : std::string("offline: the SDK retries later")) << "\n";
    registered.set_value(ok);
  });
  sdk.registerContact("customer-0042");
  sdk.addEvent("purchase", 42.5);  // false when the name breaks the naming rule; queued until sent

  // The token your push service hands you, as raw bytes (the SDK sends it as hex).
  kelvane::Bytes token = {0x6b, 0x65, 0x6c, 0x76};
  sdk.setDeviceToken(token);

  // The SDK works on its own threads: a real app keeps running; this one waits for the answer.
  registered.get_future().wait_for(std::chrono::seconds(30));
  return 0;
}
