#pragma once

#include <memory>

#include "kelvane/platform/ViewController.h"

namespace kelvane::detail {

/// The top-most controller below `root` (selected tab, visible navigation child, presented
/// controller, last child, in that order).
std::shared_ptr<platform::ViewController> topViewController(const std::shared_ptr<platform::ViewController>& root);
/// The top controller of the key window if it is normal-level, else of the first normal-level window.
std::shared_ptr<platform::ViewController> currentViewController();

}  // namespace kelvane::detail
