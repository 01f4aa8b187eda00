#pragma once

// What the demo's parts share: one way to print a line, and running work on the SDK's main thread.

#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include <kelvane/platform/Platform.h>

/// Prints one line of the demo's story; lines from different threads never interleave.
inline void say(const std::string& line) {
  static std::mutex out;
  std::lock_guard<std::mutex> lock(out);
  std::cout << line << std::endl;
}

/// Runs `work` on the SDK's main thread and waits for its result.
template <typename F>
auto onMain(F work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  kelvane::platform::Platform::current().mainThread->post([&task] { task(); });
  return result.get();
}
