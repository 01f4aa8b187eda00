#pragma once

#include <string>

#include "kelvane/sys/ui/Geometry.h"

namespace kelvane::ui {

/// Horizontal alignment of text (the stored values).
enum class TextAlignment : int { Left = 0, Center = 1, Right = 2 };

/// A font: the regular system face (DejaVu Sans) unless a family is named.
struct KELVANE_API Font {
  double size = 17;  // points
  bool bold = false;
  std::string family;  // empty: the system face
  static Font systemFontOfSize(double size) { return {size, false, {}}; }
  static Font boldSystemFontOfSize(double size) { return {size, true, {}}; }
  bool operator==(const Font& o) const { return size == o.size && bold == o.bold && family == o.family; }
};

/// How text is laid out: its font, alignment and number of lines (0: as many as needed).
/// Lines wrap at word boundaries, breaking inside a word only when it does not fit alone.
struct KELVANE_API TextStyle {
  Font font;
  TextAlignment alignment = TextAlignment::Left;
  int lines = 1;
};

/// The size `text` takes when laid out within `maxWidth` points (no limit when not positive).
/// Measured with Pango; the same layout draws it, at any screen scale.
KELVANE_API Size measureText(const std::string& text, const TextStyle& style, double maxWidth);

}  // namespace kelvane::ui
