/*
 * Provides layout helpers for the popup: values snap to device pixels by multiplying by the screen
 * scale, rounding by mode and dividing back, and rects and sizes get min, max, centring and fit
 * helpers. The scale is read from the current platform device on each call, falling back to 1 when
 * it is not finite or not positive.
 */
#include "kelvane/KelvanePopupGeometry.h"

#include <algorithm>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "popup/PopupValues.h"

namespace kelvane {

namespace {
double screenScale() {
  double s = platform::Platform::current().device->screenScale();
  return (std::isfinite(s) && s > 0) ? s : 1.0;
}
}  // namespace

double KLCGFloatFromNumber(const Dictionary& number) { return detail::doubleValue(number); }

// Plain and Natural both round halves away from zero, and an unknown mode returns the value
// unchanged.
double KLCGFloatRound(double value, int mode) {
  switch (mode) {
    case KLRoundingModePlain:
    case KLRoundingModeNatural:
      return std::round(value);
    case KLRoundingModeDown:
      return std::floor(value);
    case KLRoundingModeUp:
      return std::ceil(value);
    default:
      return value;
  }
}

ui::Rect KLRectMakeWithOriginSize(ui::Point origin, ui::Size size) { return {origin, size}; }

ui::Rect KLRectMakeWithSizeCenteredInRect(ui::Size size, ui::Rect rect) {
  return KLRectAdjustToScreenScale(
      {rect.midX() - size.width / 2, rect.midY() - size.height / 2, size.width, size.height}, KLRoundingModePlain);
}

ui::Rect KLRectAdjustToScreenScale(ui::Rect r, int mode) {
  return {KLFloatAdjustToScreenScale(r.x(), mode), KLFloatAdjustToScreenScale(r.y(), mode),
          KLFloatAdjustToScreenScale(r.width(), mode), KLFloatAdjustToScreenScale(r.height(), mode)};
}

ui::Size KLSizeMin(ui::Size a, ui::Size b) { return {std::min(a.width, b.width), std::min(a.height, b.height)}; }
ui::Size KLSizeMax(ui::Size a, ui::Size b) { return {std::max(a.width, b.width), std::max(a.height, b.height)}; }

// The smaller ratio scales a to fit inside b.
double KLAspectFillScaleThatFits(ui::Size a, ui::Size b) { return std::min(b.width / a.width, b.height / a.height); }

double KLFloatAdjustToScreenScale(double value, int mode) {
  const double s = screenScale();
  // For example, at scale 3, 10.2 in plain mode gives round(30.6) = 31, and 31 / 3 = 10.333.
  return KLCGFloatRound(value * s, mode) / s;
}

ui::Size KLSizeAdjustToScreenScale(ui::Size size, int mode) {
  return {KLFloatAdjustToScreenScale(size.width, mode), KLFloatAdjustToScreenScale(size.height, mode)};
}

}  // namespace kelvane
