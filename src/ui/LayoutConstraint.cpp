/*
 * Holds two layout helpers. A constraint writes a fixed height or width into a weakly held view's
 * frame and asks that view's superview to lay out again. A column stacks visible subviews top to
 * bottom at full width and splits the leftover height among those marked to fill.
 */
#include "kelvane/sys/ui/LayoutConstraint.h"

#include <algorithm>
#include <cmath>

namespace kelvane::ui {

// Non-finite constants become 0 and negatives clamp to 0, so frames never get NaN or negative
// sizes.
LayoutConstraint::LayoutConstraint(std::weak_ptr<View> view, Attribute attribute, double constant)
    : view_(std::move(view)), attribute_(attribute), constant_(std::isfinite(constant) ? std::max(0.0, constant) : 0) {}

void LayoutConstraint::setConstant(double constant) {
  constant_ = std::isfinite(constant) ? std::max(0.0, constant) : 0;
  apply();
}

void LayoutConstraint::apply() const {
  auto v = view_.lock();
  // An expired view is ignored.
  if (!v) return;
  Rect f = v->frame();
  if (attribute_ == Attribute::Height)
    f.size.height = constant_;
  else
    f.size.width = constant_;
  v->setFrame(f);
  if (auto parent = v->superview()) parent->setNeedsLayout();
}

void ColumnView::setFills(const std::shared_ptr<View>& view, bool fills) {
  if (fills)
    fills_.insert(view.get());
  else
    fills_.erase(view.get());
  setNeedsLayout();
}

void ColumnView::layoutSubviews() {
  const Rect b = bounds();
  double fixed = 0;
  std::size_t filling = 0;
  for (auto& v : subviews()) {
    if (v->isHidden()) continue;
    if (fills(v.get()))
      ++filling;
    else
      fixed += v->frame().height();
  }
  // Example: height 300, fixed 100 and two fillers give 100 each; when fixed exceeds the height,
  // fillers get 0.
  const double share = filling ? std::max(0.0, b.height() - fixed) / static_cast<double>(filling) : 0;
  double y = 0;
  for (auto& v : subviews()) {
    if (v->isHidden()) continue;
    const double h = fills(v.get()) ? share : v->frame().height();
    v->setFrame({0, y, b.width(), h});
    y += h;
  }
  View::layoutSubviews();
}

}  // namespace kelvane::ui
