#pragma once

#include "kelvane/sys/ui/View.h"

namespace kelvane::ui {

/// A view that shows part of a larger content area; the bounds' origin is the content offset.
class KELVANE_API ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {});
  Size contentSize() const { return contentSize_; }
  void setContentSize(Size s) { contentSize_ = s; }
  Point contentOffset() const { return bounds().origin; }
  /// Scrolls; the offset stays within the content (or at 0 when the content is smaller).
  void setContentOffset(Point offset);
  bool alwaysBounceHorizontal() const { return bounceHorizontal_; }
  void setAlwaysBounceHorizontal(bool b) { bounceHorizontal_ = b; }
  bool alwaysBounceVertical() const { return bounceVertical_; }
  void setAlwaysBounceVertical(bool b) { bounceVertical_ = b; }
  bool showsVerticalScrollIndicator() const { return verticalIndicator_; }
  void setShowsVerticalScrollIndicator(bool s) { verticalIndicator_ = s; }
  bool showsHorizontalScrollIndicator() const { return horizontalIndicator_; }
  void setShowsHorizontalScrollIndicator(bool s) { horizontalIndicator_ = s; }

 private:
  Size contentSize_;
  bool bounceHorizontal_ = false;
  bool bounceVertical_ = false;
  bool verticalIndicator_ = true;
  bool horizontalIndicator_ = true;
};

}  // namespace kelvane::ui
