// The configuration property list in the app's bundle, XML or binary, as a careless build step
// may leave it: reading its values gives a value or nothing, never a crash.

#include <cstdint>
#include <fstream>

#include "core/Config.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  {
    std::ofstream out(env->bundleDir / "KelvaneConfig.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* key : {"serverUrl", "apiKey", "brokerHost", "brokerPort", "brokerVerifyPeer", ""}) {
    detail::configString(key);
    detail::configValue(key);
  }
  return 0;
}
