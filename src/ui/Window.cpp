#include "kelvane/sys/ui/Window.h"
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

}  // namespace kelvane::ui
