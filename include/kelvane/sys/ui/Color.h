#pragma once

#include <optional>
#include <string>

#include "kelvane/Export.h"

namespace kelvane::ui {

/// An RGBA colour, every component in 0..1 (not premultiplied).
struct KELVANE_API Color {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color rgba(double r, double g, double b, double a = 1.0) { return {r, g, b, a}; }
  static Color white(double w, double a = 1.0) { return {w, w, w, a}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color whiteColor() { return {1, 1, 1, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color gray() { return {0.5, 0.5, 0.5, 1}; }
  Color withAlpha(double a) const { return {red, green, blue, a}; }

  /// The colour of a text such as "#RRGGBB": the first character is skipped whatever it is,
  /// the rest is read as an unsigned 32-bit hexadecimal number (leading white space and a
  /// 0x prefix allowed, stopping at the first other character, saturating at FFFFFFFF),
  /// whose low 24 bits give red, green and blue; alpha is always 1. No text, or no digits,
  /// gives opaque black.
  static Color colorFromHexString(const std::optional<std::string>& text);

  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
  bool operator!=(const Color& o) const { return !(*this == o); }
};

}  // namespace kelvane::ui
