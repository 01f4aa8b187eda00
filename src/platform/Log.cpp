#include "platform/Log.h"

#include "kelvane/platform/Platform.h"

namespace kelvane::platform {

void logLine(const std::string& line) {
  if (auto console = Platform::current().console) console->log(line);
}

}  // namespace kelvane::platform
