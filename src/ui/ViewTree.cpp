/*
 * Finds the controller on top of what the user sees. It starts from the root controller of the key
 * window, or of the first normal-level window when the key window is missing or at another level.
 * topViewController then descends, iterating under a step cap, through the selected tab, the
 * navigation container's visible controller, a presented controller or the last child.
 */
#include "ui/ViewTree.h"

#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ViewController.h"
#include "kelvane/sys/ui/Window.h"

namespace kelvane::detail {

using platform::ViewController;

std::shared_ptr<ViewController> topViewController(const std::shared_ptr<ViewController>& root) {
  // Iterative, so that a very deep (or, by mistake, cyclic) tree cannot exhaust the stack.
  std::shared_ptr<ViewController> vc = root;
  for (int depth = 0; vc && depth < 10000; ++depth) {
    std::shared_ptr<ViewController> next;
    // A tab bar with no selection, or a navigation controller reporting nothing visible, ends the
    // walk with nullptr rather than the container.
    if (vc->kind() == ViewController::Kind::TabBar) {
      next = vc->selectedViewController();
    } else if (vc->kind() == ViewController::Kind::Navigation) {
      next = vc->visibleViewController();
    } else if (vc->presentedViewController()) {
      next = vc->presentedViewController();
    } else if (!vc->childViewControllers().empty()) {
      next = vc->childViewControllers().back();
    } else {
      return vc;
    }
    vc = next;
  }
  return vc;
}

std::shared_ptr<ViewController> currentViewController() {
  auto& windows = *platform::Platform::current().windows;
  std::shared_ptr<platform::Window> window = windows.keyWindow();
  if (!window || window->windowLevel() != platform::Window::kLevelNormal) {
    window.reset();
    for (auto& w : windows.windows())
      if (w && w->windowLevel() == platform::Window::kLevelNormal) {
        window = w;
        break;
      }
  }
  if (!window) return nullptr;
  return topViewController(window->rootViewController());
}

}  // namespace kelvane::detail
