// The process's platform services: installed once by the host (or by the facade with the Linux
// defaults), then read by every part of the SDK.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kelvane/platform/Location.h"
#include "kelvane/platform/Platform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {
std::mutex gHolderMutex;
// The services live as long as the process (never destroyed: the SDK's threads may still use
// them while the process exits).
const Platform* gInstalled = nullptr;            // guarded by gHolderMutex
std::atomic<const Platform*> gInUse{nullptr};    // set once, when the SDK first uses it

std::string missingServices(const Platform& p) {
  std::string missing;
  auto check = [&missing](const void* service, const char* name) {
    if (service) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  check(p.clock.get(), "clock");
  check(p.mainThread.get(), "mainThread");
  check(p.backgroundQueue.get(), "backgroundQueue");
  check(p.application.get(), "application");
  check(p.notificationCenter.get(), "notificationCenter");
  check(p.secureStorage.get(), "secureStorage");
  check(p.userDefaults.get(), "userDefaults");
  check(p.mainBundle.get(), "mainBundle");
  check(p.files.get(), "files");
  check(p.device.get(), "device");
  check(p.console.get(), "console");
  check(p.alerts.get(), "alerts");
  check(p.urls.get(), "urls");
  check(p.windows.get(), "windows");
  check(p.trust.get(), "trust");
  check(p.localNotifications.get(), "localNotifications");
  check(p.locationManager.get(), "locationManager");
  check(p.reverseGeocoder.get(), "reverseGeocoder");
  check(p.hostResolver.get(), "hostResolver");
  check(p.urlLoader.get(), "urlLoader");
  check(p.webPages.get(), "webPages");
  return missing;
}

bool store(Platform platform, bool replace) {
  if (const std::string missing = missingServices(platform); !missing.empty()) {
    std::fprintf(stderr,
                 "Kelvane: Platform::install refused a platform without %s; fill the services you leave "
                 "empty with platform::fillLinuxDefaults (kelvane/platform/LinuxPlatform.h)\n",
                 missing.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(gHolderMutex);
  if (gInUse.load() || (gInstalled && !replace)) return false;
  delete gInstalled;  // an earlier install nobody has used yet
  gInstalled = new Platform(std::move(platform));
  return true;
}
}  // namespace

bool Platform::install(Platform platform) { return store(std::move(platform), true); }

bool installIfAbsent(const std::function<Platform()>& make) {
  {
    std::lock_guard<std::mutex> lock(gHolderMutex);
    if (gInstalled) return false;
  }
  return store(make(), false);
}

const Platform* platformInUse() { return gInUse.load(std::memory_order_acquire); }

const Platform* currentIfInstalled() {
  if (const Platform* p = gInUse.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(gHolderMutex);
  if (gInstalled) gInUse.store(gInstalled, std::memory_order_release);
  return gInstalled;
}

const Platform& Platform::current() {
  if (const Platform* p = gInUse.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(gHolderMutex);
  if (!gInstalled) {
    std::fprintf(stderr,
                 "Kelvane: the SDK was used before its platform was installed: call "
                 "Platform::install(platform::makeLinuxPlatform(options)) or KelvaneSDK::sharedInstance() first\n");
    std::abort();
  }
  gInUse.store(gInstalled, std::memory_order_release);
  return *gInstalled;
}

}  // namespace kelvane::platform
