#pragma once

#include <optional>
#include <string>

#include "kelvane/sys/ui/Text.h"
#include "kelvane/sys/ui/View.h"

namespace kelvane::ui {

/// Text in one or more lines (0: as many as needed), wrapped at words; drawn from the top of
/// its bounds and clipped by them. It has no background of its own.
class KELVANE_API Label : public View {
 public:
  explicit Label(Rect frame = {});
  const std::string& text() const { return text_; }
  void setText(std::string t) {
    if (t == text_) return;
    text_ = std::move(t);
    forgetMeasure();
    markNeedsDisplay();
  }
  Color textColor() const { return textColor_; }
  void setTextColor(Color c) {
    textColor_ = c;
    markNeedsDisplay();
  }
  const Font& font() const { return style_.font; }
  void setFont(Font f) {
    style_.font = std::move(f);
    forgetMeasure();
    markNeedsDisplay();
  }
  TextAlignment textAlignment() const { return style_.alignment; }
  void setTextAlignment(TextAlignment a) {
    style_.alignment = a;
    forgetMeasure();
    markNeedsDisplay();
  }
  int numberOfLines() const { return style_.lines; }
  void setNumberOfLines(int n) {
    style_.lines = n < 0 ? 0 : n;
    forgetMeasure();
    markNeedsDisplay();
  }
  const TextStyle& textStyle() const { return style_; }

  AccessibilityRole effectiveAccessibilityRole() const override;
  std::string effectiveAccessibilityLabel() const override;

  /// The text's size within `size.width`.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context) const override;

 private:
  /// The text's size within `width`, laid out once per text, style and width (layout and
  /// drawing both ask, and a redrawn row asks again for the text it already had).
  Size measured(double width) const;
  void forgetMeasure() { measuredWidth_.reset(); }

  std::string text_;
  Color textColor_ = Color::black();
  TextStyle style_;
  mutable std::optional<double> measuredWidth_;
  mutable Size measuredSize_{};
};

}  // namespace kelvane::ui
