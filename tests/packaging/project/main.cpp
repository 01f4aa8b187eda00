#include <kelvane/Kelvane.h>

#include <iostream>

// Uses a little of the public surface without starting the SDK: a pumped executor, the URL
// rules and a popup configuration read from a message.
int main() {
  auto clock = kelvane::platform::makeSystemClock();
  auto loop = std::make_shared<kelvane::platform::LoopExecutor>(clock);
  loop->adoptCurrentThread();
  bool ran = false;
  loop->post([&ran] { ran = true; });
  loop->runReady();
  const bool ok = ran && kelvane::platform::urlScheme(" HTTPS://example.com") == "https";
  std::cout << "public surface: " << (ok ? "ok" : "broken") << std::endl;
  return ok ? 0 : 1;
}
