/*
 * Gives each controller a lazily built root view and links controllers in three ways. The first is
 * modal presentation, where presented_ owns the presented controller and that controller points
 * back weakly through presenting_. The second is a navigation stack_ whose members point back
 * through navigation_, and the third is children_ with a weak parent_. Presenting adds the new
 * view to the window found by windowOf and calls viewWillAppear at once. viewDidAppear, dismissal
 * teardown and completions run later through afterTransition on the main thread, and the
 * beingPresented_ and beingDismissed_ flags let those deferred tasks tell whether the state they
 * expect still holds.
 */
#include "kelvane/ui/ViewController.h"
#include "platform/Log.h"

#include <algorithm>

#include "kelvane/platform/Platform.h"
#include "kelvane/ui/Window.h"
#include "ui/Transitions.h"
#include "ui/MainThread.h"

namespace kelvane::ui {

// Even without animation the task is posted rather than run inline, so callers finish their own
// state changes first. With animation it waits kTransitionDuration seconds turned into whole
// milliseconds, so a duration of 0.25 would wait 250 ms.
void detail::afterTransition(bool animated, std::function<void()> task) {
  auto& main = *platform::Platform::current().mainThread;
  if (animated)
    main.postAfter(std::chrono::milliseconds(static_cast<long long>(ViewController::kTransitionDuration * 1000)),
                   std::move(task));
  else
    main.post(std::move(task));
}

namespace {

using platform::Platform;

// The window a controller's screen shows in: its own view's, or its presenter's.
std::shared_ptr<Window> windowOf(const ViewController* vc) {
  // Prefers the presenter over the parent at each step. Unloaded views are passed over rather than
  // loaded, and the 1000-step cap ends the walk if the links ever form a loop.
  for (int depth = 0; vc && depth < 1000; ++depth) {
    if (vc->isViewLoaded()) {
      // view() does not load here: it is loaded.
      if (auto w = const_cast<ViewController*>(vc)->view()->window()) return w;
    }
    auto presenting = vc->presentingViewController();
    auto parent = vc->parentViewController();
    auto next = presenting ? presenting : parent;
    if (!next) break;
    vc = next.get();
    // Keep `next` alive only for this step: the tree holds it.
  }
  return nullptr;
}

}  // namespace

ViewController::ViewController(Kind kind, std::string title) : kind_(kind), title_(std::move(title)) {}
ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
  // Builds the view once. If an override of loadView leaves view_ empty, the base version supplies
  // a full-screen one, and viewDidLoad follows either way.
  if (!view_) {
    loadView();
    if (!view_) ViewController::loadView();
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  // Clears the old view's back-link so it no longer reports this controller.
  if (view_) view_->controller_.reset();
  view_ = std::move(view);
  if (view_) view_->controller_ = weak_from_this();
}

void ViewController::loadView() {
  auto screen = Platform::current().device->screenBounds();
  auto v = std::make_shared<View>(Rect{0, 0, screen.width, screen.height});
  v->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  setView(std::move(v));
}

// --- presentation ------------------------------------------------------------------------------

void ViewController::presentViewController(std::shared_ptr<ViewController> vc, bool animated,
                                           std::function<void()> completion) {
  KELVANE_ASSERT_MAIN_THREAD();
  if (!vc || vc.get() == this) return;
  // A presenter has only one presented controller, and a controller has only one presenter. A
  // refused request logs a warning and drops the completion.
  if (presented_ || vc->presentingViewController()) {
    platform::logLine("Warning: Attempt to present " + (vc->title().empty() ? "a view controller" : vc->title()) +
                                     " on " + (title_.empty() ? "a view controller" : title_) +
                                     " which is already presenting or presented");
    return;
  }
  presented_ = vc;
  vc->presenting_ = weak_from_this();
  vc->beingPresented_ = true;
  auto view = vc->view();
  if (auto window = windowOf(this)) {
    view->setFrame(window->bounds());
    view->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
    window->addSubview(view);
  }
  vc->viewWillAppear(animated);
  std::weak_ptr<ViewController> weak = vc;
  detail::afterTransition(animated, [weak, animated, completion = std::move(completion)] {
    // A dismissal that finishes first clears beingPresented_, so viewDidAppear is then skipped
    // while the completion still runs.
    if (auto presented = weak.lock(); presented && presented->beingPresented_) {
      presented->beingPresented_ = false;
      presented->viewDidAppear(animated);
    }
    if (completion) completion();
  });
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  KELVANE_ASSERT_MAIN_THREAD();
  // Called on a presenter, it dismisses what that presenter shows; called on a presented
  // controller, it asks its presenter to do so. With neither, nothing happens and the completion
  // is not called.
  if (presented_) {
    dismissPresentedAt(animated, std::move(completion));
  } else if (auto presenting = presentingViewController()) {
    presenting->dismissPresentedAt(animated, std::move(completion));
  }
}

void ViewController::dismissPresentedAt(bool animated, std::function<void()> completion) {
  auto vc = presented_;
  // A second dismissal during the transition is ignored, completion included.
  if (!vc || vc->beingDismissed_) return;
  vc->beingDismissed_ = true;
  vc->viewWillDisappear(animated);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  auto finish = [weakSelf, vc, animated] {
    // What the dismissed controller presents goes with it, and so does what a controller of
    // its stack or its children presents (a screen presented from inside a navigation stack).
    auto presentedWithin = [](const ViewController& c) -> std::shared_ptr<ViewController> {
      if (c.presented_) return c.presented_;
      for (const auto* list : {&c.stack_, &c.children_})
        for (const auto& inner : *list)
          if (inner && inner->presented_) return inner->presented_;
      if (c.selected_ && c.selected_->presented_) return c.selected_->presented_;
      return nullptr;
    };
    std::vector<std::shared_ptr<ViewController>> chain;
    // Collects vc and everything stacked above it. If A presents B, and C on B's stack presents D,
    // the chain is B then D.
    for (auto c = vc; c && chain.size() < 1000; c = presentedWithin(*c)) chain.push_back(c);
    // Tears down from the deepest screen outward, removing each view and unlinking it from its
    // presenter.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto& c = *it;
      if (c->isViewLoaded()) c->view_->removeFromSuperview();
      if (auto presenter = c->presenting_.lock(); presenter && presenter->presented_ == c) presenter->presented_.reset();
      c->presented_.reset();
      c->presenting_.reset();
      c->beingPresented_ = false;
    }
    if (auto self = weakSelf.lock(); self && self->presented_ == vc) self->presented_.reset();
    vc->beingDismissed_ = false;
    // Only vc itself gets the disappear callbacks; screens above it are removed without them.
    vc->viewDidDisappear(animated);
  };
  if (animated) {
    detail::afterTransition(true, [finish, completion = std::move(completion)] {
      finish();
      if (completion) completion();
    });
  } else {
    finish();
    if (completion) detail::afterTransition(false, std::move(completion));
  }
}

// --- navigation and containment ----------------------------------------------------------------

void ViewController::pushViewController(std::shared_ptr<ViewController> vc, bool) {
  KELVANE_ASSERT_MAIN_THREAD();
  if (!vc) return;
  vc->navigation_ = weak_from_this();
  stack_.push_back(std::move(vc));
}

std::shared_ptr<ViewController> ViewController::popViewControllerAnimated(bool) {
  KELVANE_ASSERT_MAIN_THREAD();
  // A stack of one or none is left as it is, and nullptr is returned.
  if (stack_.size() < 2) return nullptr;
  auto top = stack_.back();
  stack_.pop_back();
  top->navigation_.reset();
  return top;
}

void ViewController::setViewControllerStack(std::vector<std::shared_ptr<ViewController>> stack) {
  for (auto& vc : stack_) vc->navigation_.reset();
  stack_ = std::move(stack);
  for (auto& vc : stack_) vc->navigation_ = weak_from_this();
}

std::shared_ptr<ViewController> ViewController::visibleViewController() const {
  if (presented_) return presented_;
  return stack_.empty() ? nullptr : stack_.back();
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> vc) {
  if (!vc || vc.get() == this) return;
  if (auto old = vc->parentViewController()) {
    if (old.get() == this) return;
    vc->removeFromParentViewController();
  }
  vc->willMoveToParentViewController(weak_from_this().lock());
  vc->parent_ = weak_from_this();
  children_.push_back(std::move(vc));
}

void ViewController::removeFromParentViewController() {
  auto parent = parentViewController();
  if (!parent) return;
  // Holds this controller alive while it is erased from the parent's list, which may own the last
  // reference.
  auto keep = shared_from_this();
  auto& list = parent->children_;
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  parent_.reset();
  didMoveToParentViewController(nullptr);
}

}  // namespace kelvane::ui
