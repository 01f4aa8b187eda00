#pragma once

#include "kelvane/ui/View.h"

namespace kelvane::ui {

/// A turning spinner. Grey: small and grey; White: small and white; WhiteLarge: large and white.
class KELVANE_API ActivityIndicatorView : public View {
 public:
  enum class Style { WhiteLarge, White, Gray };
  explicit ActivityIndicatorView(Style style = Style::White);
  Style style() const { return style_; }
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  /// Hidden while stopped (the default).
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool h);
  Color color() const { return color_; }
  void setColor(Color c) {
    color_ = c;
    markNeedsDisplay();
  }

  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context) const override;

 private:
  Style style_;
  Color color_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

}  // namespace kelvane::ui
