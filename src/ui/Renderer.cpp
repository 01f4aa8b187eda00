// Draws view trees with Cairo, writes and reads PNG files, and delivers taps.

#include "kelvane/sys/ui/Renderer.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/Control.h"
#include "ui/CairoSupport.h"
#include "ui/ImageCodecs.h"

namespace kelvane::ui {

namespace {

// Past this depth drawTree returns at once, which bounds the recursion through drawBody.
constexpr int kMaxDepth = 256;

void drawTree(cairo_t* cr, const View& view, double scale, int depth);

// Background, content, subviews and border of `view`, in its frame-local coordinates.
void drawBody(cairo_t* cr, const View& view, double scale, int depth) {
  const Rect local{0, 0, view.frame().width(), view.frame().height()};
  // The mask's clip is set outside any save here, so it also clips the border and lasts until
  // drawTree's restore.
  if (const auto& mask = view.layerMask()) {
    roundedRectPath(cr, mask->rect, mask->radius, mask->corners);
    cairo_clip(cr);
  }
  // The background is filled before the bounds clip and the origin shift, so it always covers the
  // frame. A missing or fully transparent colour skips the fill.
  if (auto bg = view.backgroundColor(); bg && bg->alpha > 0) {
    roundedRectPath(cr, local, view.cornerRadius(), kCornerAll);
    setSourceColor(cr, *bg);
    cairo_fill(cr);
  }
  // The save confines the bounds clip and the origin shift to content and subviews. A bounds
  // origin of (0, 100) draws them 100 points higher, while the border stays unshifted.
  cairo_save(cr);
  if (view.clipsToBounds()) {
    roundedRectPath(cr, local, view.cornerRadius(), kCornerAll);
    cairo_clip(cr);
  }
  const Point origin = view.bounds().origin;
  cairo_translate(cr, -origin.x, -origin.y);
  {
    // The view's own draw runs inside its own save, so any state it leaves behind does not reach
    // its subviews.
    cairo_save(cr);
    GraphicsContext::Impl impl{cr};
    GraphicsContext context(&impl);
    view.draw(context);
    cairo_restore(cr);
  }
  for (const auto& sub : view.subviews()) drawTree(cr, *sub, scale, depth + 1);
  cairo_restore(cr);
  if (view.borderWidth() > 0 && view.borderColor()) {
    const double w = view.borderWidth();
    // The stroke is centred on the path, so the inset keeps it inside the frame. For example,
    // width 2 and radius 8 give a path inset by 1 with radius 7.
    roundedRectPath(cr, local.insetBy(w / 2, w / 2), std::max(0.0, view.cornerRadius() - w / 2), kCornerAll);
    setSourceColor(cr, *view.borderColor());
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
  }
}

// Three passes of a box blur over an A8 surface approximate a Gaussian of `sigma` pixels.
void blurAlpha(cairo_surface_t* surface, double sigma) {
  if (sigma < 0.5) return;
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Sigma 2 gives (sqrt(17) - 1) / 2 = 1.56, which rounds to a radius of 2 and a 5-pixel window.
  // The radius is never below 1.
  const int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  // Each row or column is copied out first because each pass writes its results over the same
  // pixels it reads.
  std::vector<unsigned char> line(static_cast<std::size_t>(std::max(w, h)));
  auto pass = [&](unsigned char* start, int count, int step) {
    for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = start[static_cast<std::ptrdiff_t>(i) * step];
    int sum = 0;
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < count) ? line[static_cast<std::size_t>(i)] : 0;
    for (int i = 0; i < count; ++i) {
      start[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>(sum / (2 * r + 1));
      const int out = i - r, in = i + r + 1;
      // The window slides by one pixel, dropping the pixel that leaves and adding the one that
      // enters, so the cost per pixel does not grow with the radius. Pixels past either edge count
      // as 0.
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < count) sum += line[static_cast<std::size_t>(in)];
    }
  };
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < h; ++y) pass(data + static_cast<std::ptrdiff_t>(y) * stride, w, 1);
    for (int x = 0; x < w; ++x) pass(data + x, h, stride);
  }
  cairo_surface_mark_dirty(surface);
}

// The highest coverage of an A8 surface (0 to 255).
int peakAlpha(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int peak = 0;
  for (int y = 0; y < h && peak < 255; ++y)
    for (int x = 0; x < w; ++x) peak = std::max(peak, static_cast<int>(data[static_cast<std::ptrdiff_t>(y) * stride + x]));
  return peak;
}

// Scales an A8 surface's coverage so that its highest value becomes `peak` (never lowers it).
void boostAlpha(cairo_surface_t* surface, int peak) {
  const int now = peakAlpha(surface);
  if (now <= 0 || now >= peak) return;
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char& a = data[static_cast<std::ptrdiff_t>(y) * stride + x];
      // With now 64 and peak 255, a pixel of 32 becomes (32 * 255 + 32) / 64 = 128, rounded rather
      // than truncated.
      a = static_cast<unsigned char>(std::min(255, (a * peak + now / 2) / now));
    }
  cairo_surface_mark_dirty(surface);
}

// Draws the body offscreen, paints a blurred copy of its coverage in the shadow colour at the
// shadow offset, then paints the body over it. Radius 10 gives a margin of 21 points, so a 100 by
// 50 view at scale 2 needs a 284 by 184 pixel surface.
void drawWithShadow(cairo_t* cr, const View& view, double scale, int depth) {
  const Shadow& shadow = view.shadow();
  const double margin = std::ceil(std::clamp(shadow.radius, 0.0, 100.0) * 2 + 1);
  const Size size = view.frame().size;
  const int pw = static_cast<int>(std::ceil((size.width + 2 * margin) * scale));
  const int ph = static_cast<int>(std::ceil((size.height + 2 * margin) * scale));
  // An empty surface, or one above 64 Mi pixels, is not made. The view is then drawn with no
  // shadow.
  if (pw <= 0 || ph <= 0 || static_cast<long long>(pw) * ph > 64LL * 1024 * 1024) {
    drawBody(cr, view, scale, depth);
    return;
  }
  // The body alone, on a surface of its own.
  SurfacePtr body = makeImageSurface(pw, ph, scale);
  {
    CairoPtr bc(cairo_create(body.get()));
    cairo_translate(bc.get(), margin, margin);
    drawBody(bc.get(), view, scale, depth);
  }
  // Its coverage, blurred.
  SurfacePtr alpha(cairo_image_surface_create(CAIRO_FORMAT_A8, pw, ph));
  {
    CairoPtr ac(cairo_create(alpha.get()));
    // At device scale 1, the body's pixels copy one to one onto the A8 surface, which has no
    // device scale. The body's scale is restored before it is painted to the target.
    cairo_surface_set_device_scale(body.get(), 1, 1);
    cairo_set_source_surface(ac.get(), body.get(), 0, 0);
    cairo_paint(ac.get());
    cairo_surface_set_device_scale(body.get(), scale, scale);
  }
  const int densest = peakAlpha(alpha.get());
  blurAlpha(alpha.get(), std::clamp(shadow.radius, 0.0, 100.0) * scale / 2);
  // A thin shape (a cross of 2-point strokes) spreads so thin under the blur that its shadow
  // would hardly show on a light background: the blurred shadow is made as dense at its
  // densest as the shape was, so it shows whatever the shape's size. Large shapes keep theirs.
  boostAlpha(alpha.get(), densest);
  cairo_surface_set_device_scale(alpha.get(), scale, scale);
  cairo_save(cr);
  setSourceColor(cr, shadow.color.withAlpha(shadow.color.alpha * std::clamp(shadow.opacity, 0.0, 1.0)));
  // Both surfaces start `margin` above and left of the view, hence -margin. Only the mask also
  // moves by the shadow offset.
  cairo_mask_surface(cr, alpha.get(), -margin + shadow.offset.width, -margin + shadow.offset.height);
  cairo_set_source_surface(cr, body.get(), -margin, -margin);
  cairo_paint(cr);
  cairo_restore(cr);
}

void drawTree(cairo_t* cr, const View& view, double scale, int depth) {
  // Hidden views, nearly transparent views and views past the depth limit draw nothing, and
  // neither do their subviews. A frame with any non-finite value is skipped too.
  if (depth > kMaxDepth || view.isHidden() || view.alpha() <= 0.001) return;
  const Rect f = view.frame();
  if (!std::isfinite(f.x()) || !std::isfinite(f.y()) || !std::isfinite(f.width()) || !std::isfinite(f.height()))
    return;
  cairo_save(cr);
  cairo_translate(cr, f.x(), f.y());
  const Transform t = view.transform();
  // A singular or non-finite transform is skipped, with the save undone first. Any other transform
  // is applied about the frame's centre: move the centre to the origin, transform, then move back.
  if (!t.isIdentity()) {
    const double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det)) {
      cairo_restore(cr);
      return;
    }
    cairo_translate(cr, f.width() / 2, f.height() / 2);
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr, &m);
    cairo_translate(cr, -f.width() / 2, -f.height() / 2);
  }
  // Below full alpha, the view and its subviews go into a group that is composited once, so
  // overlapping subviews do not show through each other.
  const bool group = view.alpha() < 1;
  if (group) cairo_push_group(cr);
  if (view.shadow().opacity > 0)
    drawWithShadow(cr, view, scale, depth);
  else
    drawBody(cr, view, scale, depth);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, view.alpha());
  }
  cairo_restore(cr);
}

// Renders `view` at its frame's size times `scale` into a new or spare bitmap. `overBlack` paints
// black first so no pixel stays transparent. A non-positive, NaN or infinite scale becomes 1, and
// any scale over 4 becomes 4.
Bitmap render(View& view, double scale, bool overBlack, std::vector<Bitmap>* spares = nullptr) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  scale = std::min(scale, 4.0);
  view.layoutIfNeeded();
  const Size size = view.frame().size;
  // Within what Cairo draws (sides under 32,768 pixels).
  const int w = std::max(
      static_cast<int>(std::min(std::ceil(std::clamp(size.width, 0.0, 8192.0) * scale), 16384.0)), 1);
  const int h = std::max(
      static_cast<int>(std::min(std::ceil(std::clamp(size.height, 0.0, 8192.0) * scale), 16384.0)), 1);
  // Drawn straight into the bitmap's pixels: a spare one of that size, cleared, when there is
  // one (its memory is in use already: no fresh pages to fault in and zero), else a new one.
  Bitmap out;
  if (spares) {
    auto spare = std::find_if(spares->begin(), spares->end(), [&](const Bitmap& b) {
      // The buffer-size check stops a spare whose pixel storage does not match its width and
      // height from being drawn into.
      return b.width == w && b.height == h && b.pixels.size() == static_cast<std::size_t>(w) * h;
    });
    if (spare != spares->end()) {
      out = std::move(*spare);
      spares->erase(spare);
      std::fill(out.pixels.begin(), out.pixels.end(), 0u);
    }
  }
  if (out.pixels.empty()) out = Bitmap(w, h);
  {
    SurfacePtr surface = surfaceForBitmap(out);
    cairo_surface_set_device_scale(surface.get(), scale, scale);
    CairoPtr cr(cairo_create(surface.get()));
    if (overBlack) {
      cairo_set_source_rgb(cr.get(), 0, 0, 0);
      cairo_paint(cr.get());
    }
    // The view is drawn at the surface's origin whatever its frame's origin.
    cairo_translate(cr.get(), -view.frame().x(), -view.frame().y());
    drawTree(cr.get(), view, scale, 0);
    cairo_surface_flush(surface.get());
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

// Clears and redraws only the part of `bitmap` under `area`, given in points from the bitmap's
// corner. Returns what was drawn, grown to whole device pixels; an empty rect means nothing was
// drawn.
Rect renderViewArea(const View& view, double scale, Bitmap& bitmap, Rect area) {
  if (!(scale > 0) || !std::isfinite(scale) || bitmap.width <= 0 || bitmap.height <= 0) return {};
  if (!std::isfinite(area.x()) || !std::isfinite(area.y()) || !std::isfinite(area.maxX()) || !std::isfinite(area.maxY()))
    return {};
  // At scale 2, x from 10.3 to 30.3 becomes pixels 20 to 61, and the returned rect starts at 10
  // with width 20.5.
  const int x0 = std::clamp(static_cast<int>(std::floor(area.x() * scale)), 0, bitmap.width);
  const int y0 = std::clamp(static_cast<int>(std::floor(area.y() * scale)), 0, bitmap.height);
  const int x1 = std::clamp(static_cast<int>(std::ceil(area.maxX() * scale)), 0, bitmap.width);
  const int y1 = std::clamp(static_cast<int>(std::ceil(area.maxY() * scale)), 0, bitmap.height);
  if (x1 <= x0 || y1 <= y0) return {};
  SurfacePtr surface = surfaceForBitmap(bitmap);
  {
    // Set up as render() sets up, clipped to whole device pixels: the pixels inside are drawn
    // as a full render draws them.
    cairo_surface_set_device_scale(surface.get(), scale, scale);
    CairoPtr cr(cairo_create(surface.get()));
    cairo_rectangle(cr.get(), x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale);
    cairo_clip(cr.get());
    // CLEAR empties the clipped pixels, so the view is drawn onto nothing, as in a fresh render.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_translate(cr.get(), -view.frame().x(), -view.frame().y());
    drawTree(cr.get(), view, scale, 0);
  }
  cairo_surface_flush(surface.get());
  return {x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale};
}

Bitmap renderWindow(Window& window, double scale) { return render(window, scale, true); }
Bitmap renderView(View& view, double scale) { return render(view, scale, false); }
// A spare bitmap of matching size is taken out of `spares` and cleared, instead of a new one being
// allocated.
Bitmap renderViewReusing(View& view, double scale, std::vector<Bitmap>& spares) {
  return render(view, scale, false, &spares);
}

bool writePNG(const Bitmap& bitmap, const std::filesystem::path& path) {
  if (bitmap.width <= 0 || bitmap.height <= 0) return false;
  // Straight-alpha RGBA rows for libpng's simplified writer.
  std::vector<unsigned char> rgba(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      auto p = bitmap.rgbaAt(x, y);
      unsigned char* o = &rgba[(static_cast<std::size_t>(y) * bitmap.width + x) * 4];
      o[0] = static_cast<unsigned char>(p.r);
      o[1] = static_cast<unsigned char>(p.g);
      o[2] = static_cast<unsigned char>(p.b);
      o[3] = static_cast<unsigned char>(p.a);
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width);
  image.height = static_cast<png_uint_32>(bitmap.height);
  image.format = PNG_FORMAT_RGBA;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  const bool ok = png_image_write_to_stdio(&image, file.get(), 0, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  // A failed flush counts as a failed write. The result of fclose is not checked.
  return ok && std::fflush(file.get()) == 0;
}

std::shared_ptr<Bitmap> readPNG(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return nullptr;
  Bytes data;
  unsigned char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) data.insert(data.end(), buffer, buffer + n);
  auto image = Image::imageWithData(data);
  if (!image || !image->bitmap()) return nullptr;
  return std::make_shared<Bitmap>(*image->bitmap());
}

// Takes a point in window coordinates. Returns whether a control or at least one enabled
// recognizer took the tap, even if every recognizer was blocked.
bool sendTap(Window& window, Point point) {
  auto hit = window.hitTest(point);
  if (!hit) return false;
  for (auto v = hit; v; v = v->superview()) {
    // The nearest Control on the way up takes the tap. A disabled one ends the tap unanswered, so
    // recognizers above it never see it.
    if (auto control = std::dynamic_pointer_cast<Control>(v)) {
      if (!control->isEnabled()) return false;
      control->sendActionsForControlEvents(kControlEventTouchUpInside);
      return true;
    }
  }
  // Tap recognizers of the hit view and its superviews.
  std::vector<std::shared_ptr<GestureRecognizer>> got;
  for (auto v = hit; v; v = v->superview())
    for (auto& r : v->gestureRecognizers())
      if (r->isEnabled()) got.push_back(r);
  std::unordered_set<const GestureRecognizer*> gotSet;
  for (auto& r : got) gotSet.insert(r.get());
  std::vector<std::shared_ptr<GestureRecognizer>> fire;
  for (auto& r : got) {
    bool blocked = false;
    // A recognizer that must wait for another recognizer in this same tap to fail is held back.
    // Requirements on other recognizers, or on freed ones, do not block.
    for (auto& weak : r->failureRequirements())
      if (auto other = weak.lock(); other && gotSet.count(other.get())) blocked = true;
    if (!blocked) fire.push_back(r);
  }
  for (auto& r : fire) r->fire();
  return !got.empty();
}

// False when there is no key window or the write fails.
bool writeScreenPNG(const std::filesystem::path& path) {
  const auto& p = platform::Platform::current();
  auto window = p.windows->keyWindow();
  if (!window) return false;
  return writePNG(renderWindow(*window, p.device->screenScale()), path);
}

bool tapScreen(Point point) {
  auto window = platform::Platform::current().windows->keyWindow();
  return window && sendTap(*window, point);
}

}  // namespace kelvane::ui
