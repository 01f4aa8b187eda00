#pragma once

// Thin owners of the Cairo, Pango and GLib objects the view layer uses.

#include <cairo.h>
#include <glib-object.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvane/sys/ui/GraphicsContext.h"
#include "kelvane/sys/ui/Image.h"
#include "kelvane/sys/ui/View.h"

namespace kelvane::ui {

struct GraphicsContext::Impl {
  cairo_t* cr;
};

struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

/// Surface over a bitmap's pixels (which must outlive it).
SurfacePtr surfaceForBitmap(const Bitmap& bitmap);
/// A new image surface of `width` × `height` device pixels with `scale` device pixels per point.
SurfacePtr makeImageSurface(int width, int height, double scale);
/// Draws `view`'s tree again into `bitmap` (made by renderView at `scale`) only within
/// `area` (the view's frame-local points, rounded out to whole device pixels): those pixels
/// are cleared and drawn exactly as a full renderView draws them. Returns the area drawn, in
/// the view's frame-local points (empty when it missed the bitmap).
Rect renderViewArea(const View& view, double scale, Bitmap& bitmap, Rect area);
/// renderView, drawn into one of `spares` of the size it needs when there is one (taken out of
/// `spares` and cleared), else into a new bitmap.
Bitmap renderViewReusing(View& view, double scale, std::vector<Bitmap>& spares);
/// Copies an image surface's pixels into a bitmap.
Bitmap bitmapFromSurface(cairo_surface_t* surface);

/// The most bytes of a text that are laid out: Pango's line breaking costs far more than the
/// length of a long word, and no label shows more than a few screens of text.
inline constexpr std::size_t kMaxLaidOutTextBytes = 4096;
/// `text` cut to the bytes that are laid out, at a character's start, and ended with an
/// ellipsis when cut.
std::string cappedText(const std::string& text);

/// Sets up `layout` for `text` in `style`, `maxWidth` points wide (no limit when not positive)
/// and, when `maxHeight` is positive, at most that high (the last line ellipsised).
void configureLayout(PangoLayout* layout, const std::string& text, const TextStyle& style, double maxWidth,
                     double maxHeight);
/// Font rendering options shared by measuring and drawing, so that both agree at any scale.
void applyTextOptions(PangoContext* context);
/// A Pango context for measuring text, one per thread (Pango's objects are not shared between
/// threads), with the drawing's text options.
PangoContext* measuringContext();

/// Sets fontconfig up once for the process (before any Pango font map exists).
void initialiseFonts();
/// Sets fontconfig up on a thread of its own, once: reading its configuration and font list
/// takes tens of milliseconds, which the first text drawn would otherwise spend on the app's UI
/// thread. Returns at once; the process waits for that thread at exit.
void prepareFontsInBackground();

void roundedRectPath(cairo_t* cr, Rect rect, double radius, unsigned corners);
void setSourceColor(cairo_t* cr, Color color);

}  // namespace kelvane::ui
