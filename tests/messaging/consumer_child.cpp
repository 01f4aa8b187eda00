// A second process of the test app for the kill test: it opens a message window on the same
// files and device as the test and consumes slowly until it is killed.
//
//   kelvane_consumer_child <bundle dir> <data dir> <device id>

#include <chrono>
#include <thread>

#include "core/Identity.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "support/Fakes.h"

using namespace kelvane;

namespace {
class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};
class Slow : public KelvaneMessageQueueControllerDelegate {
 public:
  void receivedNotification(const Dictionary&) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = argv[1];
  options.dataDirectory = argv[2];
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  auto p = platform::makeLinuxPlatform(options);
  p.console = std::make_shared<Quiet>();
  p.secureStorage = std::make_shared<test::FakeSecureStorage>();
  platform::Platform::install(p);
  kelvaneappstorage::sharedInstance().setUdidString(std::string(argv[3]));
  auto slow = std::make_shared<Slow>();
  auto& queue = KelvaneMessageQueueController::sharedInstance();
  queue.setDelegate(slow);
  platform::Platform::current().mainThread->post(
      [&queue] { queue.startMessageQueueControllerWithFetchCompletionHandler(nullptr); });
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
