// One launch of an app for the identity test: the Linux defaults (the Secret Service where the
// bus has one), the device identifier printed on standard output.
//
//   kelvane_identity_child <data dir>

#include <iostream>

#include "core/Identity.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "../support/SanitizerDefaults.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kelvane::platform::LinuxPlatformOptions options;
  options.bundleDirectory = argv[1];
  options.dataDirectory = argv[1];
  kelvane::platform::Platform::install(kelvane::platform::makeLinuxPlatform(options));
  std::cout << kelvane::kelvaneappstorage::sharedInstance().uuidString() << std::endl;
  return 0;
}
