/*
 * A view controller keeps a stack of pushed controllers, one presented controller and a list of
 * children. What shows is the presented one when set, else the top of the stack.
 */
#include "kelvane/platform/ViewController.h"

#include <algorithm>

namespace kelvane::platform {

ViewController::ViewController(Kind kind, std::string title) : kind_(kind), title_(std::move(title)) {}

void ViewController::pushViewController(std::shared_ptr<ViewController> vc) {
  // Null controllers are ignored here and in addChildViewController.
  if (vc) stack_.push_back(std::move(vc));
}

std::shared_ptr<ViewController> ViewController::visibleViewController() const {
  if (presented_) return presented_;
  return stack_.empty() ? nullptr : stack_.back();
}

// Passing null clears the presentation, as dismissing does.
void ViewController::presentViewController(std::shared_ptr<ViewController> vc) { presented_ = std::move(vc); }

void ViewController::dismissPresentedViewController() { presented_.reset(); }

void ViewController::addChildViewController(std::shared_ptr<ViewController> vc) {
  if (vc) children_.push_back(std::move(vc));
}

}  // namespace kelvane::platform
