#include "kelvane/ui/Window.h"

#include <algorithm>
#include <cmath>

#include "ui/MainThread.h"

namespace kelvane::ui {

Window::Window(Rect frame) : View(frame) {}

void Window::setRootViewController(std::shared_ptr<ViewController> vc) {
  KELVANE_ASSERT_MAIN_THREAD();
  if (root_ == vc) return;
  if (root_) {
    // What the old root presents goes with it, at once: once the root is gone nothing could
    // dismiss those screens, and their views would stay on the window.
    if (root_->presentedViewController()) root_->dismissViewControllerAnimated(false);
    if (root_->isViewLoaded()) {
      auto old = root_->view();
      if (old->superview().get() == this) old->removeFromSuperview();
    }
  }
  root_ = std::move(vc);
  if (!root_) return;
  auto view = root_->view();
  view->setFrame(bounds());
  view->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  insertSubviewAtIndex(view, 0);
}

void Window::addDamage(Rect rect) {
  if (!(rect.width() > 0) || !(rect.height() > 0)) return;
  if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.maxX()) || !std::isfinite(rect.maxY()))
    return;
  const bool first = damage_.empty();
  // Merged with a rectangle it overlaps or touches; the list stays short.
  for (auto& d : damage_) {
    if (rect.x() <= d.maxX() && d.x() <= rect.maxX() && rect.y() <= d.maxY() && d.y() <= rect.maxY()) {
      const double x0 = std::min(d.x(), rect.x()), y0 = std::min(d.y(), rect.y());
      const double x1 = std::max(d.maxX(), rect.maxX()), y1 = std::max(d.maxY(), rect.maxY());
      d = {x0, y0, x1 - x0, y1 - y0};
      return;
    }
  }
  constexpr std::size_t kMaxRects = 16;
  if (damage_.size() >= kMaxRects) {
    Rect& d = damage_.back();
    const double x0 = std::min(d.x(), rect.x()), y0 = std::min(d.y(), rect.y());
    const double x1 = std::max(d.maxX(), rect.maxX()), y1 = std::max(d.maxY(), rect.maxY());
    d = {x0, y0, x1 - x0, y1 - y0};
  } else {
    damage_.push_back(rect);
  }
  if (first && damageHandler_) damageHandler_();
}

std::vector<Rect> Window::takeDamage() {
  std::vector<Rect> out;
  out.swap(damage_);
  return out;
}

}  // namespace kelvane::ui
