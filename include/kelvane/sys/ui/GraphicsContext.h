#pragma once

#include <memory>
#include <string>

#include "kelvane/Export.h"
#include "kelvane/sys/ui/Color.h"
#include "kelvane/sys/ui/Geometry.h"
#include "kelvane/sys/ui/Text.h"

namespace kelvane::ui {

class Image;
struct Bitmap;

/// Corners of a rectangle, combinable.
enum RectCorner : unsigned {
  kCornerTopLeft = 1,
  kCornerTopRight = 2,
  kCornerBottomLeft = 4,
  kCornerBottomRight = 8,
  kCornerAll = 15,
};

/// Where a view draws, in points of its own bounds. The renderer hands one to View::draw.
class KELVANE_API GraphicsContext {
 public:
  struct KELVANE_LOCAL Impl;
  explicit GraphicsContext(Impl* impl) : impl_(impl) {}
  Impl& impl() { return *impl_; }

  void save();
  void restore();
  void translate(double x, double y);
  void scale(double sx, double sy);
  /// Limits further drawing to a rectangle with rounded corners.
  void clipRoundedRect(Rect rect, double radius, unsigned corners = kCornerAll);

  void fillRect(Rect rect, Color color);
  void fillRoundedRect(Rect rect, double radius, Color color, unsigned corners = kCornerAll);
  void strokeRoundedRect(Rect rect, double radius, double width, Color color);
  void strokeLine(Point from, Point to, double width, Color color, bool roundCaps = false);
  void fillEllipse(Rect rect, Color color);
  /// Draws `bitmap` stretched to `rect`.
  void drawBitmap(const Bitmap& bitmap, Rect rect, double alpha = 1.0);
  /// Lays out and draws `text` in `rect` (wrapped to its width when `style.lines` is not 1),
  /// starting at the rectangle's top.
  void drawText(const std::string& text, const TextStyle& style, Color color, Rect rect);

 private:
  Impl* impl_;
};

}  // namespace kelvane::ui
