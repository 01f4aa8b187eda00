#pragma once

// Views, windows and their controllers are the main thread's. In a debug build the entry
// points that change what is on screen check that they run there; NDEBUG compiles the check
// away.

namespace kelvane::ui::detail {

/// True on the main thread: the thread the platform's main executor runs on, or, while the
/// platform is not in use yet (or its main executor is a thread nobody calls the views from),
/// the first thread that touched the views.
bool isMainThread();
/// Reports the call (to stderr) and aborts.
[[noreturn]] void mainThreadViolation(const char* function);

}  // namespace kelvane::ui::detail

#ifdef NDEBUG
#define KELVANE_ASSERT_MAIN_THREAD() ((void)0)
#else
#define KELVANE_ASSERT_MAIN_THREAD() \
  (::kelvane::ui::detail::isMainThread() ? (void)0 : ::kelvane::ui::detail::mainThreadViolation(__func__))
#endif
