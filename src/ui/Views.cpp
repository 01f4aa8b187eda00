// The leaf views: labels, image views, spinners, scroll views.

#include <algorithm>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/Label.h"
#include "kelvane/sys/ui/ScrollView.h"

namespace kelvane::ui {

// --- Label -----------------------------------------------------------------------------------

Label::Label(Rect frame) : View(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
}

Size Label::measured(double width) const {
  // Reuses the last measurement when asked again for the same width. Both sizeThatFits and draw
  // pass through here, so drawing right after a fit at that width measures nothing new.
  if (measuredWidth_ && *measuredWidth_ == width) return measuredSize_;
  measuredSize_ = measureText(text_, style_, width);
  measuredWidth_ = width;
  return measuredSize_;
}

Size Label::sizeThatFits(Size size) const { return measured(size.width); }

void Label::draw(GraphicsContext& context) const {
  Rect b = bounds();
  if (text_.empty() || b.width() <= 0 || b.height() <= 0) return;
  // Centred vertically, as much of the text as fits.
  Size need = measured(b.width());
  // Clips to the bounds height, then centres. In a 40-point-high label, text needing 20 starts 10
  // down, while text needing 60 gets all 40 and starts at the top.
  double h = std::min(need.height, b.height());
  context.drawText(text_, style_, textColor_, {b.x(), b.y() + std::floor((b.height() - h) / 2), b.width(), h});
}

AccessibilityRole Label::effectiveAccessibilityRole() const {
  if (accessibilityRole() != AccessibilityRole::Automatic) return accessibilityRole();
  // With no explicit role, an empty label is hidden from accessibility.
  return text_.empty() ? AccessibilityRole::None : AccessibilityRole::Label;
}

std::string Label::effectiveAccessibilityLabel() const { return accessibilityLabel().value_or(text_); }

// --- ImageView -------------------------------------------------------------------------------

Rect imageRectForContentMode(ContentMode mode, Size img, Rect b) {
  switch (mode) {
    case ContentMode::ScaleToFill:
      return b;
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
      // A 200x100 image in 100x100 bounds gives sx 0.5 and sy 1. Fit then scales by 0.5 to 100x50
      // at y 25, and Fill scales by 1 to 200x100 at x -50. An image with no area falls back to the
      // bounds.
      if (img.width <= 0 || img.height <= 0) return b;
      double sx = b.width() / img.width, sy = b.height() / img.height;
      double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      Size fitted{img.width * s, img.height * s};
      return {b.midX() - fitted.width / 2, b.midY() - fitted.height / 2, fitted.width, fitted.height};
    }
    case ContentMode::Center:
    default:
      // Center and unlisted modes draw at natural size, centred, possibly larger than the bounds.
      return {b.midX() - img.width / 2, b.midY() - img.height / 2, img.width, img.height};
  }
}

ImageView::ImageView(Rect frame) : View(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
}

ImageView::ImageView(std::shared_ptr<Image> image) : ImageView(Rect{}) {
  // Sized to the image's natural size; a null image keeps an empty frame.
  if (image) setFrame({0, 0, image->size().width, image->size().height});
  setImage(std::move(image));
}

void ImageView::setImage(std::shared_ptr<Image> image) {
  // Redraws only when the pointer changes. An animated image starts its clock, and any other image
  // stops animation.
  if (image != image_) markNeedsDisplay();
  image_ = std::move(image);
  if (image_ && image_->isAnimated())
    startAnimating();
  else
    animating_ = false;
}

void ImageView::startAnimating() {
  // Calling again while running keeps the original start time, so playback does not jump back.
  if (animating_) return;
  animating_ = true;
  started_ = platform::Platform::current().clock->monotonicNow();
}

void ImageView::stopAnimating() { animating_ = false; }

std::shared_ptr<const Bitmap> ImageView::displayedBitmap() const {
  if (!image_) return nullptr;
  // Stopped or still images show the static bitmap. An animated one picks the frame for the
  // seconds elapsed since startAnimating.
  if (!image_->isAnimated() || !animating_) return image_->bitmap();
  double t =
      std::chrono::duration<double>(platform::Platform::current().clock->monotonicNow() - started_).count();
  return image_->frameAtTime(t);
}

AccessibilityRole ImageView::effectiveAccessibilityRole() const {
  if (accessibilityRole() != AccessibilityRole::Automatic) return accessibilityRole();
  return image_ ? AccessibilityRole::Image : AccessibilityRole::None;
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{0, 0}; }

void ImageView::draw(GraphicsContext& context) const {
  auto bitmap = displayedBitmap();
  if (!bitmap) return;
  Rect target = imageRectForContentMode(mode_, image_->size(), bounds());
  context.drawBitmap(*bitmap, target);
}

// --- ActivityIndicatorView -------------------------------------------------------------------

ActivityIndicatorView::ActivityIndicatorView(Style style)
    : View(style == Style::WhiteLarge ? Rect{0, 0, 37, 37} : Rect{0, 0, 20, 20}),
      style_(style),
      color_(style == Style::Gray ? Color::gray() : Color::whiteColor()) {
  // Starts hidden; startAnimating shows it.
  setHidden(true);
  setOpaque(false);
  setUserInteractionEnabled(false);
}

void ActivityIndicatorView::startAnimating() {
  animating_ = true;
  setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool h) {
  hidesWhenStopped_ = h;
  // Applies at once while stopped, so turning it off also reveals a stopped indicator.
  if (!animating_) setHidden(h);
}

Size ActivityIndicatorView::sizeThatFits(Size) const {
  return style_ == Style::WhiteLarge ? Size{37, 37} : Size{20, 20};
}

void ActivityIndicatorView::draw(GraphicsContext& context) const {
  // Twelve spokes, fading around the circle.
  Rect b = bounds();
  const double r = std::min(b.width(), b.height()) / 2;
  if (r <= 0) return;
  const double inner = r * 0.45, width = std::max(1.0, r * 0.18);
  for (int i = 0; i < 12; ++i) {
    // Spoke 0 points straight up, since y grows downward, and each next spoke is 30 degrees
    // clockwise. Opacity runs from the full alpha at spoke 0 down to 0.3125 of it at spoke 11.
    const double angle = i * M_PI / 6 - M_PI / 2;
    const double c = std::cos(angle), s = std::sin(angle);
    Color color = color_.withAlpha(color_.alpha * (0.25 + 0.75 * (12 - i) / 12.0));
    // Each spoke runs from 45% of the radius out to half a line width inside the edge, so the
    // stroke stays within the circle.
    context.strokeLine({b.midX() + c * inner, b.midY() + s * inner},
                       {b.midX() + c * (r - width / 2), b.midY() + s * (r - width / 2)}, width, color, true);
  }
}

// --- ScrollView ------------------------------------------------------------------------------

ScrollView::ScrollView(Rect frame) : View(frame) { setClipsToBounds(true); }

void ScrollView::setContentOffset(Point offset) {
  const double maxX = std::max(0.0, contentSize_.width - frame().width());
  const double maxY = std::max(0.0, contentSize_.height - frame().height());
  // Non-finite coordinates become 0, then each is clamped to the scrollable range, and the result
  // is stored as the bounds origin. Content of 300x1000 in a 300x400 frame allows x 0 and y
  // 0..600, so (10, 700) becomes (0, 600).
  Point clamped{std::clamp(std::isfinite(offset.x) ? offset.x : 0.0, 0.0, maxX),
                std::clamp(std::isfinite(offset.y) ? offset.y : 0.0, 0.0, maxY)};
  setBounds({clamped, frame().size});
}

}  // namespace kelvane::ui
