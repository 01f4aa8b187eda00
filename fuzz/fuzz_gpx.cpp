// GPX tracks handed in by the host: any bytes give valid points or an error, never both.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/platform/LinuxLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto points = kelvane::platform::readGpxTrackFromMemory(xml, &error);
  if (points.empty() == error.empty()) std::abort();
  for (const auto& p : points)
    if (!p.coordinate.isValid()) std::abort();
  return 0;
}
