#pragma once

#include <memory>
#include <set>

#include "kelvane/sys/ui/View.h"

namespace kelvane::ui {

/// A fixed length of one view (its width or its height). Changing the constant resizes the
/// view and asks its superview for a new layout, so that a column closes up around it.
class KELVANE_API LayoutConstraint {
 public:
  enum class Attribute { Width, Height };
  LayoutConstraint(std::weak_ptr<View> view, Attribute attribute, double constant);
  std::shared_ptr<View> view() const { return view_.lock(); }
  Attribute attribute() const { return attribute_; }
  double constant() const { return constant_; }
  void setConstant(double constant);
  /// Gives the view the constraint's length.
  void apply() const;

 private:
  std::weak_ptr<View> view_;
  Attribute attribute_;
  double constant_;
};

/// A view that stacks its visible subviews from top to bottom at its full width, each at its
/// own height; the subviews marked to fill share the height that is left.
class KELVANE_API ColumnView : public View {
 public:
  explicit ColumnView(Rect frame = {}) : View(frame) {}
  void setFills(const std::shared_ptr<View>& view, bool fills);
  bool fills(const View* view) const { return fills_.count(view) > 0; }
  void layoutSubviews() override;

 private:
  std::set<const View*> fills_;
};

}  // namespace kelvane::ui
