#include "kelvane/sys/ui/View.h"

#include <algorithm>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ViewController.h"
#include "kelvane/sys/ui/Window.h"
#include "ui/MainThread.h"

namespace kelvane::ui {

View::View(Rect frame) : frame_(frame) {}
View::~View() = default;

void View::setFrame(Rect frame) {
  const Size old = frame_.size;
  frame_ = frame;
  if (old != frame.size) {
    resizeSubviews(old);
    needsLayout_ = true;
  }
}

void View::setBounds(Rect bounds) {
  boundsOrigin_ = bounds.origin;
  if (bounds.size != frame_.size) {
    // The frame grows or shrinks about the centre.
    Point c = center();
    setFrame({c.x - bounds.width() / 2, c.y - bounds.height() / 2, bounds.width(), bounds.height()});
  }
}

void View::setCenter(Point c) { frame_.origin = {c.x - frame_.size.width / 2, c.y - frame_.size.height / 2}; }

void View::setAlpha(double a) { alpha_ = std::isnan(a) ? 1.0 : std::clamp(a, 0.0, 1.0); }

// --- hierarchy ----------------------------------------------------------------------

void View::addSubview(std::shared_ptr<View> view) { insertSubviewAtIndex(std::move(view), subviews_.size()); }

void View::insertSubviewAtIndex(std::shared_ptr<View> view, std::size_t index) {
  KELVANE_ASSERT_MAIN_THREAD();
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;
  auto keep = view;  // alive while it moves
  if (auto old = view->superview()) {
    auto& list = old->subviews_;
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
  }
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->superview_ = weak_from_this();
  needsLayout_ = true;
  view->didMoveToSuperview();
  view->notifyMovedToWindow();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  subviews_.erase(it);
  subviews_.push_back(view);
}

void View::removeFromSuperview() {
  KELVANE_ASSERT_MAIN_THREAD();
  auto parent = superview();
  if (!parent) return;
  auto keep = shared_from_this();
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  superview_.reset();
  didMoveToSuperview();
  notifyMovedToWindow();
}

void View::notifyMovedToWindow() {
  didMoveToWindow();
  auto copy = subviews_;
  for (auto& s : copy) s->notifyMovedToWindow();
}

bool View::isDescendantOfView(const View* view) const {
  for (const View* v = this; v; v = v->superview_.lock().get())
    if (v == view) return true;
  return false;
}

std::shared_ptr<Window> View::window() const {
  std::shared_ptr<const View> top = shared_from_this();
  while (auto parent = top->superview()) top = parent;
  return std::dynamic_pointer_cast<Window>(std::const_pointer_cast<View>(top));
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  if (tag_ == tag) return shared_from_this();
  for (auto& s : subviews_)
    if (auto found = s->viewWithTag(tag)) return found;
  return nullptr;
}

// --- layout -----------------------------------------------------------------------------

void View::layoutIfNeeded() {
  auto keep = shared_from_this();
  if (needsLayout_) {
    needsLayout_ = false;
    layoutSubviews();
  }
  auto copy = subviews_;
  for (auto& s : copy) s->layoutIfNeeded();
}

void View::layoutSubviews() {
  auto controller = viewController();
  if (controller) controller->viewWillLayoutSubviews();
  if (controller) controller->viewDidLayoutSubviews();
}

Size View::sizeThatFits(Size) const { return frame_.size; }

void View::sizeToFit() {
  Size s = sizeThatFits({frame_.size.width, frame_.size.height});
  setFrame({frame_.origin, s});
}

void View::resizeSubviews(Size old) {
  const double dw = frame_.size.width - old.width, dh = frame_.size.height - old.height;
  for (auto& sub : subviews_) {
    const unsigned m = sub->autoresizingMask_;
    if (m == kAutoresizingNone) continue;
    Rect f = sub->frame_;
    // Share the change among the flexible parts in proportion to their sizes (evenly when
    // they are all empty).
    auto share = [](double delta, bool flexA, double a, bool flexB, double b, bool flexC, double c, double& outA,
                    double& outB) {
      double total = (flexA ? a : 0) + (flexB ? b : 0) + (flexC ? c : 0);
      int n = int(flexA) + int(flexB) + int(flexC);
      outA = outB = 0;
      if (n == 0) return;
      if (total > 0) {
        outA = flexA ? delta * a / total : 0;
        outB = flexB ? delta * b / total : 0;
      } else {
        outA = flexA ? delta / n : 0;
        outB = flexB ? delta / n : 0;
      }
    };
    double left = f.x(), right = old.width - f.maxX(), top = f.y(), bottom = old.height - f.maxY();
    double dLeft, dWidth, dTop, dHeight;
    share(dw, m & kFlexibleLeftMargin, left, m & kFlexibleWidth, f.width(), m & kFlexibleRightMargin, right, dLeft,
          dWidth);
    share(dh, m & kFlexibleTopMargin, top, m & kFlexibleHeight, f.height(), m & kFlexibleBottomMargin, bottom, dTop,
          dHeight);
    sub->setFrame({f.x() + dLeft, f.y() + dTop, std::max(0.0, f.width() + dWidth), std::max(0.0, f.height() + dHeight)});
  }
}

// --- touches ------------------------------------------------------------------------------

bool View::pointInside(Point p) const { return bounds().contains(p); }

std::shared_ptr<View> View::hitTest(Point p) {
  if (hidden_ || !userInteraction_ || alpha_ < 0.01) return nullptr;
  if (!pointInside(p)) return nullptr;
  auto copy = subviews_;
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (auto hit = (*it)->hitTest((*it)->fromSuperview(p))) return hit;
  }
  return shared_from_this();
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> r) {
  if (!r) return;
  r->view_ = weak_from_this();
  recognizers_.push_back(std::move(r));
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& r) {
  recognizers_.erase(std::remove(recognizers_.begin(), recognizers_.end(), r), recognizers_.end());
  if (r) r->view_.reset();
}

// --- coordinates ----------------------------------------------------------------------------

Point View::toSuperview(Point p) const {
  // bounds -> frame-local -> transformed about the centre -> superview's bounds
  Point local{p.x - boundsOrigin_.x, p.y - boundsOrigin_.y};
  if (!transform_.isIdentity()) {
    const double cx = frame_.size.width / 2, cy = frame_.size.height / 2;
    Point t = transform_.apply({local.x - cx, local.y - cy});
    local = {t.x + cx, t.y + cy};
  }
  return {local.x + frame_.origin.x, local.y + frame_.origin.y};
}

Point View::fromSuperview(Point p) const {
  Point local{p.x - frame_.origin.x, p.y - frame_.origin.y};
  if (!transform_.isIdentity()) {
    const double cx = frame_.size.width / 2, cy = frame_.size.height / 2;
    const Transform& t = transform_;
    const double det = t.a * t.d - t.b * t.c;
    if (det == 0) return {NAN, NAN};
    const double x = local.x - cx - t.tx, y = local.y - cy - t.ty;
    local = {(t.d * x - t.c * y) / det + cx, (-t.b * x + t.a * y) / det + cy};
  }
  return {local.x + boundsOrigin_.x, local.y + boundsOrigin_.y};
}

Point View::convertPointToView(Point p, const View* view) const {
  // Up to the top, then down to `view`.
  const View* v = this;
  while (v && v != view) {
    auto parent = v->superview_.lock();
    if (!parent) break;
    p = v->toSuperview(p);
    v = parent.get();
  }
  if (v == view || !view) return p;
  return view->convertPointFromView(p, v);
}

Point View::convertPointFromView(Point p, const View* view) const {
  // `p` is in `view`'s bounds (or the top view's when none): take it to the top, then down here.
  if (view) {
    const View* v = view;
    while (auto parent = v->superview_.lock()) {
      p = v->toSuperview(p);
      v = parent.get();
    }
  }
  std::vector<const View*> chain;
  for (const View* v = this; v; v = v->superview_.lock().get()) chain.push_back(v);
  // chain.back() is the top view; go down from its child.
  for (auto it = chain.rbegin() + 1; it < chain.rend(); ++it) p = (*it)->fromSuperview(p);
  return p;
}

Rect View::convertRectToView(Rect r, const View* view) const {
  Point a = convertPointToView(r.origin, view);
  Point b = convertPointToView({r.maxX(), r.maxY()}, view);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

// --- animation -----------------------------------------------------------------------------

void View::animateWithDuration(double duration, const std::function<void()>& changes,
                               std::function<void(bool)> completion, double delay) {
  if (changes) changes();
  if (!completion) return;
  double total = std::max(0.0, (std::isfinite(duration) ? duration : 0) + (std::isfinite(delay) ? delay : 0));
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::llround(std::min(total, 3600.0) * 1000)));
  auto& main = *platform::Platform::current().mainThread;
  auto run = [completion = std::move(completion)] { completion(true); };
  if (ms.count() == 0)
    main.post(std::move(run));
  else
    main.postAfter(ms, std::move(run));
}

}  // namespace kelvane::ui
