#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/Fakes.h"
#include "support/MessagingFakes.h"
#include "support/UiFakes.h"

namespace kelvane::test {

/// Everything a test process needs: a temporary app directory (bundle, documents, keychain),
/// fakes for the device's services, a main thread driven by the test (with a fake clock),
/// and a real background queue. Install once per process, before the SDK is first used.
struct TestEnvironment {
  std::filesystem::path root;       // removed at destruction
  std::filesystem::path bundleDir;  // holds KelvaneConfig.plist and Info.plist
  std::filesystem::path documentsDir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<LoopExecutor> mainThread;  // pumped by the test thread
  std::shared_ptr<ThreadExecutor> background;
  std::shared_ptr<FakeApplication> application;
  std::shared_ptr<NotificationCenter> notificationCenter;
  std::shared_ptr<FakeSecureStorage> secureStorage;
  std::shared_ptr<FakeUserDefaults> userDefaults;
  std::shared_ptr<FakeDeviceInfo> device;
  std::shared_ptr<RecordingConsole> console;
  std::shared_ptr<FakeAlertPresenter> alerts;
  std::shared_ptr<FakeUrlOpener> urls;
  std::shared_ptr<FakeWindowSystem> windows;
  std::shared_ptr<FixedTrustAnchors> trust;
  std::shared_ptr<FakeLocalNotifications> localNotifications;
  std::shared_ptr<FakeHostResolver> hostResolver;
  std::shared_ptr<FakeUrlLoader> urlLoader;

  /// Creates the directories and fakes; `realClock` uses the system clock for the main thread.
  explicit TestEnvironment(bool realClock = false);
  ~TestEnvironment();

  /// Writes "KelvaneConfig.plist" (XML) into the bundle.
  void writeConfig(const std::string& serverUrl, const std::string& apiKey);
  /// Installs the services as the process's platform; `customize` may set or replace services
  /// (e.g. location fakes) before the install.
  void install(const std::function<void(Platform&)>& customize = nullptr);
  /// Runs main-thread tasks that are due now.
  void pumpMain() { mainThread->runReady(); }
  /// Pumps the main thread until `done` or the timeout (real time).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

/// Waits until the SDK's HTTP client has no request in flight and every response was handled.
bool waitForHttpIdle(std::chrono::milliseconds timeout = std::chrono::seconds(15));

/// One environment installed for the whole process, made on first use and kept to the end
/// (a fuzz target runs many inputs in one process).
TestEnvironment& processEnvironment();

}  // namespace kelvane::test
