#include "ui/MainThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelvane/platform/Platform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::ui::detail {

bool isMainThread() {
  static std::atomic<std::thread::id> firstUiThread{};
  const auto self = std::this_thread::get_id();
  std::thread::id first{};
  const bool isFirst = firstUiThread.compare_exchange_strong(first, self) || first == self;
  // The platform is only looked at once it is in use: asking for it would put the defaults in
  // place of what the host is about to install.
  const platform::Platform* p = platform::platformInUse();
  return isFirst || (p && p->mainThread && p->mainThread->isCurrent());
}

void mainThreadViolation(const char* function) {
  std::fprintf(stderr, "Kelvane: %s called off the main thread\n", function);
  std::abort();
}

}  // namespace kelvane::ui::detail
