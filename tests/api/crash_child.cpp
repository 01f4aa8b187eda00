// The child of the crash test: it records events and flushes the tag queue as fast as it can,
// noting each name once its enqueue has returned, until it is killed.
//
//   kelvane_crash_child <bundle dir> <data dir> <CA file> <run id> <log file> [--drain]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kelvane/Kelvane.h"
#include "model/KelvaneTag.h"

using namespace kelvane;

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = argv[1];
  options.dataDirectory = argv[2];
  options.extraCertificateAuthorities = {argv[3]};
  struct Quiet : platform::Console {
    void log(const std::string&) override {}
  };
  auto services = platform::makeLinuxPlatform(options);
  services.console = std::make_shared<Quiet>();
  platform::Platform::install(services);
  const std::string run = argv[4];
  const bool drain = argc > 6 && std::strcmp(argv[6], "--drain") == 0;
  auto& client = KelvaneHttpClient::sharedHTTPClient();

  // Register once; later runs find the identifiers on disk.
  while (!client.udid() || !client.ucid()) {
    client.registerDevice();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  if (drain) {
    for (int i = 0; i < 200 && client.shouldSyncTags(); ++i) {
      client.syncTags();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return client.shouldSyncTags() ? 1 : 0;
  }

  int log = ::open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return 3;
  auto& sdk = KelvaneSDK::sharedInstance();
  for (int i = 0;; ++i) {
    const std::string name = "run" + run + "-tag" + std::to_string(i);
    if (sdk.addEvent(name)) {
      const std::string line = name + "\n";
      if (::write(log, line.data(), line.size()) < 0) return 4;
    }
    if (i % 7 == 0) client.syncTags();
  }
}
