#pragma once

#include "kelvane/Types.h"
#include "kelvane/sys/ui/Geometry.h"

/// Geometry helpers of the popups. The screen-scale ones snap to device pixels of the main
/// screen (the platform's screen scale).
namespace kelvane {

/// 0 and 3 plain (nearest, halves away from zero), 1 down, 2 up; anything else: unrounded.
enum KLRoundingMode : int { KLRoundingModePlain = 0, KLRoundingModeDown = 1, KLRoundingModeUp = 2, KLRoundingModeNatural = 3 };

/// A number's value: a JSON number, or the leading decimal number of a string; 0 otherwise.
KELVANE_API double KLCGFloatFromNumber(const Dictionary& number);
KELVANE_API double KLCGFloatRound(double value, int mode);
KELVANE_API ui::Rect KLRectMakeWithOriginSize(ui::Point origin, ui::Size size);
KELVANE_API ui::Rect KLRectMakeWithSizeCenteredInRect(ui::Size size, ui::Rect rect);
KELVANE_API ui::Rect KLRectAdjustToScreenScale(ui::Rect rect, int mode);
KELVANE_API ui::Size KLSizeMin(ui::Size a, ui::Size b);
KELVANE_API ui::Size KLSizeMax(ui::Size a, ui::Size b);
KELVANE_API double KLAspectFillScaleThatFits(ui::Size a, ui::Size b);
KELVANE_API double KLFloatAdjustToScreenScale(double value, int mode);
KELVANE_API ui::Size KLSizeAdjustToScreenScale(ui::Size size, int mode);

}  // namespace kelvane
