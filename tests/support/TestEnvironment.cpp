/*
 * Builds a throwaway app layout under the temp directory, plus the fakes a test uses, then
 * installs them as the process-wide Platform. The constructor only creates files and objects.
 * install() copies the shared pointers into a Platform, lets the test replace services, fills the
 * rest and connects the SDK's parts, so it must run once before the SDK is used.
 * processEnvironment() does both for the whole process on its first call.
 */
#include "support/TestEnvironment.h"

#include <cstdlib>
#include <fstream>

#include "api/HttpClientInternal.h"
#include "sdk/Handoffs.h"
#include "kelvane/platform/LinuxPlatform.h"

#include "support/SanitizerDefaults.h"

namespace kelvane::test {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the string in place; a failure throws rather than leaving `root`
// unset.
TestEnvironment::TestEnvironment(bool realClock) {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  bundleDir = root / "App.app";
  documentsDir = root / "Documents";
  fs::create_directories(bundleDir);
  fs::create_directories(documentsDir);
  std::ofstream(bundleDir / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>TestApp</string>"
         "<key>CFBundleShortVersionString</key><string>2.4.1</string></dict></plist>\n";

  // The fake clock is made even with realClock, because localNotifications below is tied to it;
  // only the main-thread loop switches to the system clock.
  clock = std::make_shared<FakeClock>();
  std::shared_ptr<Clock> mainClock = clock;
  if (realClock) mainClock = makeSystemClock();
  mainThread = std::make_shared<LoopExecutor>(mainClock);
  background = std::make_shared<ThreadExecutor>("background");
  application = std::make_shared<FakeApplication>();
  notificationCenter = makeNotificationCenter();
  secureStorage = std::make_shared<FakeSecureStorage>();
  userDefaults = std::make_shared<FakeUserDefaults>();
  device = std::make_shared<FakeDeviceInfo>();
  console = std::make_shared<RecordingConsole>();
  alerts = std::make_shared<FakeAlertPresenter>();
  urls = std::make_shared<FakeUrlOpener>();
  windows = std::make_shared<FakeWindowSystem>();
  trust = std::make_shared<FixedTrustAnchors>();
  localNotifications = std::make_shared<FakeLocalNotifications>(clock);
  hostResolver = std::make_shared<FakeHostResolver>();
  urlLoader = std::make_shared<FakeUrlLoader>();
}

TestEnvironment::~TestEnvironment() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Rewrites the file on each call; the two values go into the XML as given.
void TestEnvironment::writeConfig(const std::string& serverUrl, const std::string& apiKey) {
  std::ofstream(bundleDir / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>serverUrl</key><string>"
      << serverUrl << "</string><key>apiKey</key><string>" << apiKey << "</string></dict></plist>\n";
}

void TestEnvironment::install(const std::function<void(Platform&)>& customize) {
  Platform p;
  p.clock = clock;
  p.mainThread = mainThread;
  p.backgroundQueue = background;
  p.application = application;
  p.notificationCenter = notificationCenter;
  p.secureStorage = secureStorage;
  p.userDefaults = userDefaults;
  p.mainBundle = makeDirectoryBundle(bundleDir);
  // A local FileLocations subclass that reports documentsDir as the documents directory.
  struct Docs : FileLocations {
    fs::path dir;
    fs::path documentsDirectory() const override { return dir; }
  };
  auto docs = std::make_shared<Docs>();
  docs->dir = documentsDir;
  p.files = docs;
  p.device = device;
  p.console = console;
  p.alerts = alerts;
  p.urls = urls;
  p.windows = windows;
  p.trust = trust;
  p.localNotifications = localNotifications;
  p.hostResolver = hostResolver;
  p.urlLoader = urlLoader;
  // customize runs before the Linux defaults are filled and before install, so whatever it sets is
  // in the Platform that gets installed.
  if (customize) customize(p);
  platform::fillLinuxDefaults(p);  // location, geocoding and web pages: the Linux defaults
  // Platform::install refuses a second platform in the same process; this call then throws.
  if (!Platform::install(std::move(p))) throw std::runtime_error("the platform was already in use");
  // The SDK's parts connected as the facade connects them when it is made.
  detail::installHandoffs();
}

bool TestEnvironment::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return mainThread->runUntil(done, timeout);
}

bool waitForHttpIdle(std::chrono::milliseconds timeout) { return detail::waitForHttpIdle(timeout); }

TestEnvironment& processEnvironment() {
  // A function-local static, initialised once even when several threads call at first use. The
  // object is never deleted, so its directory is not removed at exit.
  static auto* env = [] {
    auto* e = new TestEnvironment();
    e->install();
    return e;
  }();
  return *env;
}

}  // namespace kelvane::test
