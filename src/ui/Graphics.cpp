// Text layout with Pango and drawing with Cairo.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

#include <fontconfig/fontconfig.h>

#include "kelvane/sys/ui/GraphicsContext.h"
#include "kelvane/sys/ui/Text.h"
#include "ui/CairoSupport.h"

namespace kelvane::ui {

namespace {

// fontSize clamps larger sizes to this before they reach Pango.
constexpr double kMaxFontSize = 1000;

// Produces text Pango accepts: overlong text is capped first. Text that is not valid UTF-8 or that
// holds a NUL byte is replaced by glib's repaired copy, read up to its first NUL.
std::string sanitized(const std::string& text) {
  std::string s = text.size() > kMaxLaidOutTextBytes ? cappedText(text) : text;
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) && s.find('\0') == std::string::npos)
    return s;
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Gives 0 for a non-positive or NaN size, which measureText and drawText treat as nothing to lay
// out.
double fontSize(const Font& font) {
  if (!(font.size > 0)) return 0;  // also NaN
  return std::min(font.size, kMaxFontSize);
}

}  // namespace

std::string cappedText(const std::string& text) {
  // The loop below steps back over UTF-8 continuation bytes (10xxxxxx), so a cut that lands inside
  // a multi-byte character drops that character whole.
  if (text.size() <= kMaxLaidOutTextBytes) return text;
  // Cut at the start of a character, then mark the cut.
  std::size_t end = kMaxLaidOutTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The marker goes after the cut, so the result can be longer than kMaxLaidOutTextBytes by the
  // marker's length.
  return text.substr(0, end) + "\xE2\x80\xA6";
}

// Through the function-local static, FcInit runs at most once across all threads; later calls do
// nothing.
void initialiseFonts() {
  // Fontconfig is set up here, once, before Pango would set it up on a thread of its own.
  static const bool done = FcInit() == FcTrue;
  (void)done;
}

// The static future is created on the first call only, and later calls start nothing. A future
// from std::async waits for its task when it is destroyed at exit.
void prepareFontsInBackground() {
  // Fontconfig's configuration and its font list only: Pango's objects stay on the threads
  // that draw.
  static const std::future<void> prepared = std::async(std::launch::async, [] { initialiseFonts(); });
}

// Each thread builds its own font map and context on first use and reuses them for every later
// measurement on that thread.
PangoContext* measuringContext() {
  // One per thread: Pango's objects are not shared between threads.
  thread_local GObjectPtr<PangoContext> context = [] {
    initialiseFonts();
    GObjectPtr<PangoFontMap> map(pango_cairo_font_map_new());
    GObjectPtr<PangoContext> c(pango_font_map_create_context(map.get()));
    applyTextOptions(c.get());
    return c;
  }();
  return context.get();
}

// Hinting and glyph position rounding are turned off. Both the measuring context and each drawing
// layout get these options, so a measured size matches the drawn text.
void applyTextOptions(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
}

// A maxWidth that is non-positive or infinite leaves the width unlimited. A maxHeight only applies
// when style.lines is 0 and the width is limited.
void configureLayout(PangoLayout* layout, const std::string& text, const TextStyle& style, double maxWidth,
                     double maxHeight) {
  std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> desc(pango_font_description_new());
  pango_font_description_set_family(desc.get(), style.font.family.empty() ? "DejaVu Sans" : style.font.family.c_str());
  pango_font_description_set_weight(desc.get(), style.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc.get(), fontSize(style.font) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc.get());
  std::string s = sanitized(text);
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  const bool limitWidth = maxWidth > 0 && std::isfinite(maxWidth);
  // The width is capped at 1e6 before it is scaled to Pango units so the product fits an int, and
  // -1 means no wrapping width.
  pango_layout_set_width(layout, limitWidth ? static_cast<int>(std::min(maxWidth, 1e6) * PANGO_SCALE) : -1);
  PangoAlignment align = PANGO_ALIGN_LEFT;
  if (style.alignment == TextAlignment::Center) align = PANGO_ALIGN_CENTER;
  if (style.alignment == TextAlignment::Right) align = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, align);
  if (style.lines > 0) {
    pango_layout_set_ellipsize(layout, limitWidth ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    // A negative height asks Pango for a line count: lines = 2 gives -2, so at most two lines,
    // ellipsized at the end only when the width is limited.
    pango_layout_set_height(layout, -style.lines);
  } else if (maxHeight > 0 && limitWidth) {
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_height(layout, static_cast<int>(std::min(maxHeight, 1e6) * PANGO_SCALE));
  }
}

Size measureText(const std::string& text, const TextStyle& style, double maxWidth) {
  // Empty text or a zero font size measures 0 × 0 without building a layout.
  if (text.empty() || fontSize(style.font) <= 0) return {0, 0};
  GObjectPtr<PangoLayout> layout(pango_layout_new(measuringContext()));
  configureLayout(layout.get(), text, style, maxWidth, 0);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  // Logical extents are rounded up to whole points, so a width of 10.2 gives 11. A positive
  // maxWidth then caps the width, so the result never exceeds the space given.
  double w = std::ceil(static_cast<double>(logical.width) / PANGO_SCALE);
  double h = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  if (maxWidth > 0) w = std::min(w, std::ceil(maxWidth));
  return {w, h};
}

// --- drawing ---------------------------------------------------------------------

void setSourceColor(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Corners named in the mask are rounded. The radius is clamped to half the shorter side, so a
// 40×20 rect asked for radius 15 gets 10, and a radius of 0 or an empty mask gives a plain
// rectangle.
void roundedRectPath(cairo_t* cr, Rect r, double radius, unsigned corners) {
  const double x = r.minX(), y = r.minY(), w = r.maxX() - r.minX(), h = r.maxY() - r.minY();
  radius = std::max(0.0, std::min(radius, std::min(w, h) / 2));
  if (radius <= 0 || corners == 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // A corner not in the mask gets radius 0: its edges meet at a point and its arc is skipped.
  auto rad = [&](unsigned c) { return (corners & c) ? radius : 0.0; };
  cairo_new_sub_path(cr);
  double tr = rad(kCornerTopRight), br = rad(kCornerBottomRight), bl = rad(kCornerBottomLeft),
         tl = rad(kCornerTopLeft);
  cairo_move_to(cr, x + tl, y);
  cairo_line_to(cr, x + w - tr, y);
  if (tr > 0) cairo_arc(cr, x + w - tr, y + tr, tr, -M_PI / 2, 0);
  cairo_line_to(cr, x + w, y + h - br);
  if (br > 0) cairo_arc(cr, x + w - br, y + h - br, br, 0, M_PI / 2);
  cairo_line_to(cr, x + bl, y + h);
  if (bl > 0) cairo_arc(cr, x + bl, y + h - bl, bl, M_PI / 2, M_PI);
  cairo_line_to(cr, x, y + tl);
  if (tl > 0) cairo_arc(cr, x + tl, y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The surface wraps the bitmap's pixels without copying them, so the bitmap must outlive it, and
// rows are taken as exactly width × 4 bytes apart.
SurfacePtr surfaceForBitmap(const Bitmap& b) {
  const int stride = b.width * 4;
  auto* data = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(b.pixels.data()));
  return SurfacePtr(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, b.width, b.height, stride));
}

SurfacePtr makeImageSurface(int width, int height, double scale) {
  // Sides below 1 are raised to 1 so Cairo always gets a drawable size.
  SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)));
  cairo_surface_set_device_scale(s.get(), scale, scale);
  return s;
}

// Copies rows one at a time, because the surface's stride may carry padding past width × 4 bytes.
// The flush puts pending drawing into memory first, and a surface without data returns the bitmap
// as constructed.
Bitmap bitmapFromSurface(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Bitmap out(cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data) return out;
  for (int y = 0; y < out.height; ++y)
    std::memcpy(&out.pixels[static_cast<std::size_t>(y) * out.width], data + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(out.width) * 4);
  return out;
}

void GraphicsContext::save() { cairo_save(impl_->cr); }
void GraphicsContext::restore() { cairo_restore(impl_->cr); }
void GraphicsContext::translate(double x, double y) { cairo_translate(impl_->cr, x, y); }
void GraphicsContext::scale(double sx, double sy) {
  // A zero factor would make Cairo's matrix non-invertible and put the context into an error
  // state, so the call is ignored instead.
  if (sx != 0 && sy != 0) cairo_scale(impl_->cr, sx, sy);
}
void GraphicsContext::clipRoundedRect(Rect rect, double radius, unsigned corners) {
  roundedRectPath(impl_->cr, rect, radius, corners);
  cairo_clip(impl_->cr);
}
void GraphicsContext::fillRect(Rect rect, Color color) { fillRoundedRect(rect, 0, color); }
void GraphicsContext::fillRoundedRect(Rect rect, double radius, Color color, unsigned corners) {
  cairo_t* cr = impl_->cr;
  roundedRectPath(cr, rect, radius, corners);
  setSourceColor(cr, color);
  cairo_fill(cr);
}
void GraphicsContext::strokeRoundedRect(Rect rect, double radius, double width, Color color) {
  cairo_t* cr = impl_->cr;
  roundedRectPath(cr, rect, radius, kCornerAll);
  setSourceColor(cr, color);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}
void GraphicsContext::strokeLine(Point from, Point to, double width, Color color, bool roundCaps) {
  cairo_t* cr = impl_->cr;
  cairo_move_to(cr, from.x, from.y);
  cairo_line_to(cr, to.x, to.y);
  setSourceColor(cr, color);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, roundCaps ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_stroke(cr);
}
void GraphicsContext::fillEllipse(Rect rect, Color color) {
  cairo_t* cr = impl_->cr;
  if (rect.isEmpty()) return;
  cairo_save(cr);
  cairo_translate(cr, rect.midX(), rect.midY());
  cairo_scale(cr, rect.width() / 2, rect.height() / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // Restoring the matrix leaves the path alone, so the unit circle built under the scaled matrix
  // stays an ellipse for the fill.
  cairo_restore(cr);
  setSourceColor(cr, color);
  cairo_fill(cr);
}
void GraphicsContext::drawBitmap(const Bitmap& bitmap, Rect rect, double alpha) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || rect.isEmpty()) return;
  cairo_t* cr = impl_->cr;
  SurfacePtr source = surfaceForBitmap(bitmap);
  cairo_save(cr);
  cairo_rectangle(cr, rect.x(), rect.y(), rect.width(), rect.height());
  cairo_clip(cr);
  cairo_translate(cr, rect.x(), rect.y());
  cairo_scale(cr, rect.width() / bitmap.width, rect.height() / bitmap.height);
  cairo_set_source_surface(cr, source.get(), 0, 0);
  // Enlarged pictures are interpolated between neighbours; reduced ones averaged over the area.
  double dx = 1, dy = 1;
  cairo_user_to_device_distance(cr, &dx, &dy);
  // One bitmap pixel is measured in device units: 1 or more on both axes means it is shown at
  // least as large as it is.
  const bool enlarging = std::fabs(dx) >= 1 && std::fabs(dy) >= 1;
  cairo_pattern_set_filter(cairo_get_source(cr), enlarging ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_GOOD);
  // PAD repeats the edge pixels, so filtering at the border does not fade into transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}
void GraphicsContext::drawText(const std::string& text, const TextStyle& style, Color color, Rect rect) {
  // A zero width is refused here because configureLayout would read it as no width limit at all.
  if (text.empty() || fontSize(style.font) <= 0 || rect.width() <= 0) return;
  cairo_t* cr = impl_->cr;
  initialiseFonts();
  // The layout starts from the target's font options. applyTextOptions replaces them to match
  // measuringContext, and pango_layout_context_changed makes the layout drop what it computed with
  // the old ones.
  GObjectPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
  applyTextOptions(pango_layout_get_context(layout.get()));
  pango_layout_context_changed(layout.get());
  // The rect's height only takes effect when style.lines is 0, as configureLayout sets it.
  configureLayout(layout.get(), text, style, rect.width(), rect.height());
  cairo_save(cr);
  cairo_move_to(cr, rect.x(), rect.y());
  setSourceColor(cr, color);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

}  // namespace kelvane::ui
