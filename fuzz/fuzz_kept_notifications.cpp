// The file of notifications scheduled before a restart, as the app's data folder holds it: any
// bytes give at most the cap of whole notifications, each with a date, and what is read writes
// back to the same.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "linux/LinuxInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto kept = keptNotificationsFromJson(text);
  if (kept.size() > kMaxKeptNotifications) std::abort();
  for (const auto& n : kept)
    if (!n.fireDate) std::abort();
  const auto again = keptNotificationsFromJson(keptNotificationsToJson(kept));
  if (again.size() != kept.size()) std::abort();
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (again[i].alertBody != kept[i].alertBody || again[i].fireDate != kept[i].fireDate) std::abort();
  return 0;
}
