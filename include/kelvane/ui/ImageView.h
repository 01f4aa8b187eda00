#pragma once

#include <memory>

#include "kelvane/Types.h"
#include "kelvane/ui/Image.h"
#include "kelvane/ui/View.h"

namespace kelvane::ui {

/// How an image view fits its picture (the stored values).
enum class ContentMode : int { ScaleToFill = 0, ScaleAspectFit = 1, ScaleAspectFill = 2, Center = 4 };

/// Where a picture of `imageSize` goes in `bounds` for `mode` (may overflow the bounds).
KELVANE_API Rect imageRectForContentMode(ContentMode mode, Size imageSize, Rect bounds);

/// Shows a picture; an animated one plays (by the platform clock) while animating.
class KELVANE_API ImageView : public View {
 public:
  explicit ImageView(Rect frame = {});
  explicit ImageView(std::shared_ptr<Image> image);
  std::shared_ptr<Image> image() const { return image_; }
  /// Sets the picture; an animated one starts playing.
  void setImage(std::shared_ptr<Image> image);
  ContentMode contentMode() const { return mode_; }
  void setContentMode(ContentMode m) {
    mode_ = m;
    markNeedsDisplay();
  }
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  /// The frame on screen now.
  std::shared_ptr<const Bitmap> displayedBitmap() const;

  /// The picture's size.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context) const override;
  AccessibilityRole effectiveAccessibilityRole() const override;

 private:
  std::shared_ptr<Image> image_;
  ContentMode mode_ = ContentMode::ScaleToFill;
  bool animating_ = false;
  std::chrono::steady_clock::time_point started_{};  // monotonic: an animation plays on real time
};

}  // namespace kelvane::ui
