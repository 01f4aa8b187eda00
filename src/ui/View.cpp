/*
 * Keeps the view tree: each view owns its subviews in drawing order and holds its superview
 * weakly, and its frame, bounds origin and centre-based transform map points and areas between
 * levels. Setters of painted state report the old and new painted areas as damage to the Window at
 * the top, carried up through transforms, bounds origins and clipping ancestors. Views outside a
 * window report nothing. Size changes resize subviews by their autoresizing masks and flag layout,
 * which layoutIfNeeded runs from the top down. Animations apply their changes at once and post the
 * completion to the main thread.
 */
#include "kelvane/ui/View.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "kelvane/ui/ViewController.h"
#include "kelvane/ui/Window.h"
#include "ui/MainThread.h"

namespace kelvane::ui {

namespace {
// Relaxed atomic increments still give each view a distinct serial, counting up from 1, whichever
// thread constructs it.
std::atomic<std::uint64_t> nextSerial{1};
}  // namespace

View::View(Rect frame) : frame_(frame), serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}
View::~View() = default;

void View::setFrame(Rect frame) {
  const Size old = frame_.size;
  // An equal frame does nothing. Otherwise the old area is damaged, and a size change resizes
  // subviews against the old size and flags layout.
  if (frame == frame_) return;
  markNeedsDisplay();  // where it was
  frame_ = frame;
  if (old != frame.size) {
    resizeSubviews(old);
    needsLayout_ = true;
  }
  markNeedsDisplay();  // where it is
}

void View::setBounds(Rect bounds) {
  if (bounds.origin != boundsOrigin_) {
    boundsOrigin_ = bounds.origin;
    markNeedsDisplay();
  }
  if (bounds.size != frame_.size) {
    // The frame grows or shrinks about the centre.
    Point c = center();
    // A frame of (10, 10, 100, 100) given a 50 by 50 bounds keeps its centre at (60, 60) and
    // becomes (35, 35, 50, 50).
    setFrame({c.x - bounds.width() / 2, c.y - bounds.height() / 2, bounds.width(), bounds.height()});
  }
}

void View::setCenter(Point c) { setFrame({{c.x - frame_.size.width / 2, c.y - frame_.size.height / 2}, frame_.size}); }

void View::setTransform(Transform t) {
  if (t == transform_) return;
  markNeedsDisplay();
  transform_ = t;
  markNeedsDisplay();
}

void View::setAlpha(double a) {
  // NaN becomes fully opaque, and other values are clamped to the range 0 to 1.
  a = std::isnan(a) ? 1.0 : std::clamp(a, 0.0, 1.0);
  if (a == alpha_) return;
  alpha_ = a;
  markNeedsDisplay();
}

// Setters of what the view paints: the area is damaged when the value changes.
#define KELVANE_VIEW_SETTER(name, member, type) \
  void View::name(type v) {                     \
    if (member == v) return;                    \
    markNeedsDisplay();                          \
    member = std::move(v);                      \
    markNeedsDisplay();                          \
  }
// Damage is reported both before and after the change, so hiding a view repaints where it was and
// showing it paints where it is.
KELVANE_VIEW_SETTER(setBackgroundColor, backgroundColor_, std::optional<Color>)
KELVANE_VIEW_SETTER(setHidden, hidden_, bool)
KELVANE_VIEW_SETTER(setClipsToBounds, clipsToBounds_, bool)
KELVANE_VIEW_SETTER(setCornerRadius, cornerRadius_, double)
KELVANE_VIEW_SETTER(setBorderWidth, borderWidth_, double)
KELVANE_VIEW_SETTER(setBorderColor, borderColor_, std::optional<Color>)
KELVANE_VIEW_SETTER(setLayerMask, mask_, std::optional<ShapeMask>)
#undef KELVANE_VIEW_SETTER

void View::setShadow(Shadow s) {
  markNeedsDisplay();  // a smaller shadow leaves pixels where the larger was
  shadow_ = s;
  markNeedsDisplay();
}

// --- damage -----------------------------------------------------------------------------

namespace {

// The bounding box of `r` (in `v`'s frame-local coordinates, through its transform) in its
// superview's bounds.
Rect throughTransform(const View& v, Rect r) {
  const Transform& t = v.transform();
  const Rect f = v.frame();
  // Corners are transformed about the frame's centre and then boxed. A 90-degree turn of a 100 by
  // 50 frame at the origin gives (25, -25, 50, 100). A non-finite corner gives an empty rect.
  if (t.isIdentity()) return {r.x() + f.x(), r.y() + f.y(), r.width(), r.height()};
  const double cx = f.width() / 2, cy = f.height() / 2;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (Point p : {Point{r.x(), r.y()}, Point{r.maxX(), r.y()}, Point{r.x(), r.maxY()}, Point{r.maxX(), r.maxY()}}) {
    const Point q = t.apply({p.x - cx, p.y - cy});
    x0 = std::min(x0, q.x + cx);
    y0 = std::min(y0, q.y + cy);
    x1 = std::max(x1, q.x + cx);
    y1 = std::max(y1, q.y + cy);
  }
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return {};
  return {x0 + f.x(), y0 + f.y(), x1 - x0, y1 - y0};
}

Rect intersect(Rect a, Rect b) {
  const double x0 = std::max(a.x(), b.x()), y0 = std::max(a.y(), b.y());
  const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Disjoint or merely touching rects give an empty rect.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect unite(Rect a, Rect b) {
  // An empty side is ignored rather than stretching the box toward its origin.
  if (a.width() <= 0 || a.height() <= 0) return b;
  if (b.width() <= 0 || b.height() <= 0) return a;
  const double x0 = std::min(a.x(), b.x()), y0 = std::min(a.y(), b.y());
  const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
  return {x0, y0, x1 - x0, y1 - y0};
}

// What `v` and its subviews paint, in `v`'s frame-local coordinates (before its transform).
Rect paintedLocal(const View& v, int depth) {
  const Rect own{0, 0, v.frame().width(), v.frame().height()};
  Rect area = own;
  // Uses the same margin as drawWithShadow, so the damage covers the whole blurred shadow.
  if (v.shadow().opacity > 0) {
    const double m = std::ceil(std::clamp(v.shadow().radius, 0.0, 100.0) * 2 + 1);
    area = unite(area, Rect{own.x() - m + v.shadow().offset.width, own.y() - m + v.shadow().offset.height,
                            own.width() + 2 * m, own.height() + 2 * m});
  }
  // Subviews count only when this view does not clip them, and only down to depth 64. They are in
  // bounds coordinates, so the bounds origin is subtracted.
  if (!v.clipsToBounds() && depth < 64) {
    const Point origin = v.bounds().origin;
    for (const auto& sub : v.subviews()) {
      Rect r = throughTransform(*sub, paintedLocal(*sub, depth + 1));
      area = unite(area, {r.x() - origin.x, r.y() - origin.y, r.width(), r.height()});
    }
  }
  return area;
}

// `local` (frame-local to `v`) in the coordinates of the top of `v`'s tree, clipped by the
// clipping views on the way; `top` is that top view.
Rect toTop(const View* v, Rect local, std::shared_ptr<View>& top) {
  Rect r = local;
  std::shared_ptr<View> parent = v->superview();
  // Each step takes the area through the view's transform into the parent's frame-local space,
  // shifts it by the parent's bounds origin, and clips it when the parent clips. A view clipped
  // away entirely yields an empty rect, and the walk stops after 1000 levels.
  for (int depth = 0; parent && depth < 1000; ++depth) {
    r = throughTransform(*v, r);
    const Point origin = parent->bounds().origin;
    r = {r.x() - origin.x, r.y() - origin.y, r.width(), r.height()};
    if (parent->clipsToBounds()) r = intersect(r, {0, 0, parent->frame().width(), parent->frame().height()});
    if (r.width() <= 0 || r.height() <= 0) return {};
    v = parent.get();
    top = parent;
    parent = parent->superview();
  }
  return r;
}

}  // namespace

Rect View::paintedAreaInWindow() const {
  std::shared_ptr<View> top;
  Rect r = toTop(this, paintedLocal(*this, 0), top);
  // With no superview, the area goes only through the view's own transform into its frame's space.
  if (!top) return throughTransform(*this, paintedLocal(*this, 0));
  return r;
}

void View::markNeedsDisplay() {
  // Only a view in a window has pixels on a screen; others cost a walk up their tree.
  {
    const View* v = this;
    for (int depth = 0; depth < 1000; ++depth) {
      auto parent = v->superview_.lock();
      if (!parent) break;
      v = parent.get();
    }
    if (!dynamic_cast<const Window*>(v)) return;
  }
  std::shared_ptr<View> top;
  Rect r = toTop(this, paintedLocal(*this, 0), top);
  if (!top) {
    // A window damages its own area.
    if (auto* self = dynamic_cast<Window*>(this)) self->addDamage({0, 0, frame_.width(), frame_.height()});
    return;
  }
  if (auto window = std::dynamic_pointer_cast<Window>(top)) window->addDamage(r);
}

void View::setNeedsDisplayInRect(Rect rect) {
  const Point origin = boundsOrigin_;
  std::shared_ptr<View> top;
  // `rect` is in bounds coordinates, so the bounds origin is subtracted to reach frame-local
  // space. Damage is reported only when the top of the tree is a Window.
  Rect r = toTop(this, {rect.x() - origin.x, rect.y() - origin.y, rect.width(), rect.height()}, top);
  if (auto window = std::dynamic_pointer_cast<Window>(top)) window->addDamage(r);
}

// --- accessibility --------------------------------------------------------------------------

AccessibilityRole View::effectiveAccessibilityRole() const {
  if (accessibilityRole_ != AccessibilityRole::Automatic) return accessibilityRole_;
  // With no role set, a view with subviews groups them, and a leaf has no role.
  return subviews_.empty() ? AccessibilityRole::None : AccessibilityRole::Group;
}

std::string View::effectiveAccessibilityLabel() const { return accessibilityLabel_.value_or(std::string()); }

bool View::canBecomeFocused() const { return false; }

bool View::accessibilityActivate() {
  bool fired = false;
  // Every enabled recognizer fires, and the result tells whether any did.
  for (auto& r : recognizers_)
    if (r->isEnabled()) {
      r->fire();
      fired = true;
    }
  return fired;
}

// --- hierarchy ----------------------------------------------------------------------

void View::addSubview(std::shared_ptr<View> view) { insertSubviewAtIndex(std::move(view), subviews_.size()); }

void View::insertSubviewAtIndex(std::shared_ptr<View> view, std::size_t index) {
  KELVANE_ASSERT_MAIN_THREAD();
  // Null, this view and its ancestors are refused; adding an ancestor would make a cycle.
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;
  auto keep = view;  // alive while it moves
  if (auto old = view->superview()) {
    auto& list = old->subviews_;
    // The view is removed from its old parent first, which may be this view. The index is clamped
    // afterwards, so re-adding a subview moves it within the list.
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
  }
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  // The parent is flagged for layout, the new area is damaged, and the moved view and its subtree
  // are notified.
  view->superview_ = weak_from_this();
  needsLayout_ = true;
  view->markNeedsDisplay();
  view->didMoveToSuperview();
  view->notifyMovedToWindow();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  subviews_.erase(it);
  // The last subview draws over the others and is hit-tested first.
  subviews_.push_back(view);
  view->markNeedsDisplay();
}

void View::removeFromSuperview() {
  KELVANE_ASSERT_MAIN_THREAD();
  auto parent = superview();
  if (!parent) return;
  // keep holds the view alive in case the parent's list held its last owner. Damage is reported
  // before the link is cut, since afterwards no window can be found.
  auto keep = shared_from_this();
  markNeedsDisplay();  // where it was
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  superview_.reset();
  didMoveToSuperview();
  notifyMovedToWindow();
}

void View::notifyMovedToWindow() {
  didMoveToWindow();
  adoptSubviews();
  // Iterates over a copy, so callbacks that add or remove subviews do not disturb the loop.
  auto copy = subviews_;
  for (auto& s : copy) s->notifyMovedToWindow();
}

// A subview added in its superview's constructor could not be given its superview (no owner
// yet): it is given it once the superview is owned, when the superview moves or lays out.
void View::adoptSubviews() {
  for (auto& s : subviews_)
    if (s->superview_.expired()) s->superview_ = weak_from_this();
}

bool View::isDescendantOfView(const View* view) const {
  // A view counts as its own descendant.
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
  // Searches depth first: this view before its subviews, and earlier subviews before later ones.
  if (tag_ == tag) return shared_from_this();
  for (auto& s : subviews_)
    if (auto found = s->viewWithTag(tag)) return found;
  return nullptr;
}

// --- layout -----------------------------------------------------------------------------

void View::layoutIfNeeded() {
  // keep holds the view while layout code may remove it from its parent. The flag is cleared
  // before layoutSubviews, so a layout request made inside it stays set for the next pass.
  auto keep = shared_from_this();
  adoptSubviews();
  if (needsLayout_) {
    needsLayout_ = false;
    layoutSubviews();
  }
  auto copy = subviews_;
  for (auto& s : copy) s->layoutIfNeeded();
}

void View::layoutSubviews() {
  auto controller = viewController();
  // The default layout only tells the view's controller, if there is one, before and after.
  if (controller) controller->viewWillLayoutSubviews();
  if (controller) controller->viewDidLayoutSubviews();
}

Size View::sizeThatFits(Size) const { return frame_.size; }

void View::sizeToFit() {
  Size s = sizeThatFits({frame_.size.width, frame_.size.height});
  // The origin is kept; only the size changes.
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
      // Old width 300, subview at x 20 with width 100 (right margin 180), flexible width and right
      // margin, parent 70 wider: the total is 280, the width gains 70 * 100 / 280 = 25, the left
      // gains nothing, and the right margin takes the remaining 45.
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
    // Sizes stay at 0 or more when the parent shrinks.
    sub->setFrame({f.x() + dLeft, f.y() + dTop, std::max(0.0, f.width() + dWidth), std::max(0.0, f.height() + dHeight)});
  }
}

// --- touches ------------------------------------------------------------------------------

bool View::pointInside(Point p) const { return bounds().contains(p); }

std::shared_ptr<View> View::hitTest(Point p) {
  // Hidden, non-interactive or almost transparent views block their whole subtree.
  if (hidden_ || !userInteraction_ || alpha_ < 0.01) return nullptr;
  if (!pointInside(p)) return nullptr;
  auto copy = subviews_;
  // Front-most subviews are tried first, each with the point mapped into its own bounds. If none
  // of them is hit, this view is the hit.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (auto hit = (*it)->hitTest((*it)->fromSuperview(p))) return hit;
  }
  return shared_from_this();
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> r) {
  if (!r) return;
  // The recognizer refers back to its view weakly, and a null recognizer is ignored.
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
  // A bounds origin of (0, 100) from scrolling maps (10, 120) to frame-local (10, 20) before the
  // frame origin is added.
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
    // A singular transform has no inverse, so the point becomes NaN on both axes.
    if (det == 0) return {NAN, NAN};
    const double x = local.x - cx - t.tx, y = local.y - cy - t.ty;
    // Undoes the transform: takes the translation off, applies the 2-by-2 inverse through the
    // determinant, then moves back from centre-relative coordinates.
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
  // A null `view` means the top view's coordinates. If `view` is not an ancestor, the point goes
  // back down from the top to it.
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
  // Built from the origin and the opposite corner only, with width and height made non-negative.
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

// --- animation -----------------------------------------------------------------------------

void View::animateWithDuration(double duration, const std::function<void()>& changes,
                               std::function<void(bool)> completion, double delay) {
  // The changes take effect at once; only the completion waits.
  if (changes) changes();
  if (!completion) return;
  // A non-finite duration or delay counts as 0, and the total is at least 0 and capped at one
  // hour. For example, 0.3 s plus 0.2 s posts after 500 ms. The completion always receives true.
  double total = std::max(0.0, (std::isfinite(duration) ? duration : 0) + (std::isfinite(delay) ? delay : 0));
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::llround(std::min(total, 3600.0) * 1000)));
  auto& main = *platform::Platform::current().mainThread;
  auto run = [completion = std::move(completion)] { completion(true); };
  // Even with no delay, the completion is posted rather than called here.
  if (ms.count() == 0)
    main.post(std::move(run));
  else
    main.postAfter(ms, std::move(run));
}

}  // namespace kelvane::ui
