// Popup drawing and picture decoding, each against the bare library doing the same work:
//  - BM_CardRender/<layout>: build a popup card from its payload, lay it out and render the
//    screen at 375 × 667 points, scale 2 (the SDK's whole path to pixels);
//  - BM_BareCairoCard: the same rectangles, rounded corners, texts (Pango) and cross drawn
//    directly with Cairo on a surface of the same size;
//  - BM_DecodeJpeg / BM_BareLibjpeg: a 1 MB JPEG (1600 × 1200) through Image::imageWithData, and
//    libjpeg decoding it alone;
//  - BM_DecodeGif100 / BM_BareGiflib: a 100-frame 200 × 200 GIF through AnimatedGIF (frames
//    composed, delays and frame list), and giflib's DGifSlurp decoding it alone.
// At the end the ratios of each pair are printed.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <random>

#include "kelvane/AnimatedGIF.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/sys/ui/Renderer.h"
#include "ui/GifWriter.h"

using namespace kelvane;

namespace {

// BM_CardRender's argument indexes this array, so /0 to /3 are the four layouts in this order;
// RatioReporter::Finalize pairs exactly these four indices with the bare card.
const char* kLayouts[] = {"more_text", "more_image", "text_only", "image_only"};

// Only the layout varies between the four card runs; colours, sizes and both button labels are the
// same values BM_BareCairoCard draws by hand.
Dictionary payload(const char* layout) {
  return {{"id", "bench"},
          {"content_title", "Summer sale: 20% off"},
          {"content_text", "Everything in the shop is 20% off this weekend.\\nOnly in the app, until Sunday night."},
          {"appearance",
           {{"popup_size", "large"}, {"popup_layout", layout}, {"background_color", "#fff7ea"},
            {"title_color", "#1d2739"}, {"title_size", 24}, {"message_color", "#3b4252"}, {"message_size", 16},
            {"message_buttons", 2}, {"button_one_label", "Shop the sale"}, {"button_one_background_color", "#0a84ff"},
            {"button_one_color", "#ffffff"}, {"button_one_size", 18}, {"button_two_label", "Maybe later"},
            {"button_two_background_color", "#ffffff"}, {"button_two_color", "#0a84ff"}, {"button_two_size", 18}}}};
}

// The window and root controller are built once, so their cost stays out of the timing. Each
// iteration parses the payload into a new card, renders at scale 2 (750 × 1334 pixels) and removes
// the card view, so every render draws exactly one card instead of a growing stack.
void BM_CardRender(benchmark::State& state) {
  const char* layout = kLayouts[state.range(0)];
  state.SetLabel(layout);
  auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 375, 667});
  auto root = std::make_shared<ui::ViewController>();
  window->setRootViewController(root);
  for (auto _ : state) {
    auto card = KelvanePopupViewController::initWithPayload(payload(layout));
    auto view = card->view();
    view->setFrame(window->bounds());
    window->addSubview(view);
    auto pixels = ui::renderWindow(*window, 2.0);
    benchmark::DoNotOptimize(pixels.pixels.data());
    view->removeFromSuperview();
  }
}
// DenseRange(0, 3) registers four runs, BM_CardRender/0 to /3, one per entry of kLayouts.
BENCHMARK(BM_CardRender)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Adds a closed rounded-rectangle sub-path with corners of radius r, going round from the
// top-right corner; cairo_new_sub_path keeps the first arc from joining the current point. The
// caller fills or clips it.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A new Pango layout and font description per call, so font lookup and line breaking are timed on
// every text, as in the card. The text wraps within w points and is centred in the box that starts
// at x.
void text(cairo_t* cr, const char* s, double size, double x, double y, double w) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* d = pango_font_description_from_string("DejaVu Sans");
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, s, -1);
  pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(d);
  g_object_unref(layout);
}

// The picture the card's views make, drawn by hand: screen, backdrop, card, areas, buttons,
// texts and cross.
void BM_BareCairoCard(benchmark::State& state) {
  for (auto _ : state) {
    // 750 × 1334 is 375 × 667 points at scale 2, the same pixel count renderWindow produces; after
    // cairo_scale every coordinate below is in points.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 750, 1334);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, 2, 2);
    // Three full-surface paints, black, white and the 70% backdrop, so each layer costs a
    // whole-screen fill.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 29 / 255.0, 39 / 255.0, 57 / 255.0, 0.7);
    cairo_paint(cr);
    // The clip to the rounded card cuts the areas and buttons at its 8-point corners; restore
    // comes before the cross so the cross is drawn unclipped.
    cairo_save(cr);
    rounded(cr, 0, 0, 375, 667, 8);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0.97, 0.92);
    // The bands stack to the screen height: 247 + 332 + 44 + 44 = 667, image area, text area, then
    // the two 44-point buttons.
    cairo_rectangle(cr, 0, 0, 375, 247);
    cairo_fill(cr);
    cairo_rectangle(cr, 0, 247, 375, 332);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.11, 0.15, 0.22);
    text(cr, "Summer sale: 20% off", 24, 10, 255, 355);
    text(cr, "Everything in the shop is 20% off this weekend.\nOnly in the app, until Sunday night.", 16, 10, 292, 355);
    cairo_set_source_rgb(cr, 0.04, 0.52, 1);
    cairo_rectangle(cr, 0, 579, 375, 44);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    text(cr, "Shop the sale", 18, 0, 590, 375);
    rounded(cr, 0, 623, 375, 44, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.04, 0.52, 1);
    text(cr, "Maybe later", 18, 0, 634, 375);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, 349, 10);
    cairo_line_to(cr, 365, 26);
    cairo_move_to(cr, 365, 10);
    cairo_line_to(cr, 349, 26);
    cairo_stroke(cr);
    // Flushing completes pending drawing into the surface memory before its data pointer is taken.
    cairo_surface_flush(s);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
}
BENCHMARK(BM_BareCairoCard)->Unit(benchmark::kMillisecond);

// --- pictures ------------------------------------------------------------------------------

Bytes makeJpeg() {
  // Gradients with random noise in every channel keep quality 90 from compressing the picture
  // much, which is what keeps the file near the 1 MB the comparison is about.
  const int w = 1600, h = 1200;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 random(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>((x * 255 / w + random() % 40) & 255);
      p[1] = static_cast<unsigned char>((y * 255 / h + random() % 40) & 255);
      p[2] = static_cast<unsigned char>(random() % 256);
    }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // jpeg_mem_dest allocates `out` and sets `size` when compression finishes; the bytes are copied
  // into Bytes and the buffer released with free().
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Writes one scanline per call, the row pointer stepping w × 3 bytes per line of rgb.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[static_cast<std::size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes data(out, out + size);
  jpeg_destroy_compress(&c);
  free(out);
  return data;
}

// Built on the first call only and then shared, so both JPEG benchmarks decode the same bytes;
// BM_DecodeJpeg's SetLabel makes that first call before its timing loop.
const Bytes& jpeg() {
  static const Bytes data = makeJpeg();
  return data;
}

// 100 frames of 200 × 200 whose pixels are random indices 0 to 3; the last argument of solidFrame
// cycles through 4, 6 and 8 with i % 3. Built once, like jpeg().
const Bytes& gif() {
  static const Bytes data = [] {
    std::vector<test::GifFrameSpec> frames;
    std::mt19937 random(3);
    for (int i = 0; i < 100; ++i) {
      auto f = test::solidFrame(200, 200, 0, 4 + (i % 3) * 2);
      for (auto& px : f.indices) px = static_cast<std::uint8_t>(random() % 4);
      frames.push_back(f);
    }
    return test::makeGif(200, 200, frames);
  }();
  return data;
}

void BM_DecodeJpeg(benchmark::State& state) {
  state.SetLabel(std::to_string(jpeg().size() / 1024) + " KB");
  for (auto _ : state) benchmark::DoNotOptimize(ui::Image::imageWithData(jpeg()));
}
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond);

// Decodes into four bytes per pixel in BGRA order; `out` lives outside the loop, so after the
// first iteration resize no longer allocates.
void BM_BareLibjpeg(benchmark::State& state) {
  std::vector<unsigned char> out;
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg().data(), jpeg().size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&d);
    out.resize(static_cast<std::size_t>(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &out[static_cast<std::size_t>(d.output_scanline) * d.output_width * 4];
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareLibjpeg)->Unit(benchmark::kMillisecond);

void BM_DecodeGif100(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AnimatedGIF::animatedImageWithAnimatedGIFData(gif()));
}
BENCHMARK(BM_DecodeGif100)->Unit(benchmark::kMillisecond);

// The read position over the GIF bytes that giflib's input callback advances.
struct Reader {
  const Bytes* data;
  std::size_t at = 0;
};
// Copies up to n bytes from the current position and returns how many it copied: fewer at the end
// of the data, 0 once all are consumed.
int readGif(GifFileType* g, GifByteType* buffer, int n) {
  auto* r = static_cast<Reader*>(g->UserData);
  std::size_t take = std::min(static_cast<std::size_t>(n), r->data->size() - r->at);
  std::memcpy(buffer, r->data->data() + r->at, take);
  r->at += take;
  return static_cast<int>(take);
}

// DGifSlurp reads every frame into SavedImages and DGifCloseFile frees them, so each iteration
// decodes the whole file from a fresh Reader at offset 0.
void BM_BareGiflib(benchmark::State& state) {
  for (auto _ : state) {
    Reader r{&gif()};
    int error = 0;
    GifFileType* g = DGifOpen(&r, readGif, &error);
    DGifSlurp(g);
    benchmark::DoNotOptimize(g->SavedImages);
    DGifCloseFile(g, &error);
  }
}
BENCHMARK(BM_BareGiflib)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each pair's ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps real and CPU time per benchmark name, in the run's own unit; each pair uses kMillisecond
  // on both sides, so the printed ratios have no unit.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
  }
  // Prints a pair only when both members have positive times, so a benchmark filtered out of the
  // run drops its line. Example: a card at 6.0 ms against the bare card at 3.0 ms prints 2x
  // wall-clock.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto find = [&](const std::string& prefix) -> std::pair<double, double> {
        for (auto& [name, t] : times_)
          if (name.rfind(prefix, 0) == 0) return t;
        return {0, 0};
      };
      auto x = find(a), y = find(b);
      if (x.first > 0 && y.first > 0 && x.second > 0 && y.second > 0)
        std::cout << a << " / " << b << ": " << x.first / y.first << "x wall-clock, " << x.second / y.second
                  << "x CPU\n";
    };
    // Each of the four layouts is compared with the one hand-drawn card.
    for (int i = 0; i < 4; ++i) ratio("BM_CardRender/" + std::to_string(i), "BM_BareCairoCard");
    ratio("BM_DecodeJpeg", "BM_BareLibjpeg");
    ratio("BM_DecodeGif100", "BM_BareGiflib");
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // wall-clock and CPU time
};

}  // namespace

// Unknown arguments end the run with status 1. The screen is 375 × 667 at scale 2, the same size
// as the window and the bare Cairo surface.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  platform::LinuxPlatformOptions options;
  options.screenBounds = {375, 667};
  options.screenScale = 2;
  // A fixed directory name under the temporary directory; it is removed at the end with an
  // error_code, so a failed removal does not throw.
  options.dataDirectory = std::filesystem::temp_directory_path() / "kelvane-bench-popup";
  platform::Platform::install(platform::makeLinuxPlatform(options));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(options.dataDirectory, ec);
  return 0;
}
