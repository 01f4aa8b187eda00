// The host-window benchmarks (HostBench.h) in a GTK 4 window: GDK_SCALE=2 and GTK's Cairo
// renderer (GSK_RENDERER=cairo), as under Xvfb there is no GPU. The baseline is the app's own
// drawing area changing colour (gtk_widget_queue_draw).

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "HostBench.h"
#include "kelvane/gtk/KelvaneGtk.h"

using namespace kelvane;

namespace {

constexpr const char* kTitle = "Kelvane bench";

struct GtkHost final : bench::BenchHost {
  GtkWidget* app = nullptr;
  double appRed = 0.2;

  // Packs the expected pixel as 0xRRGGBB, with green and blue fixed to match the draw function's
  // 0.5 and 0.3; for red 0.2, lround(51) gives 0x33804d.
  static std::uint32_t colour(double red) {
    return (static_cast<std::uint32_t>(std::lround(red * 255)) << 16) | (0x80u << 8) | 0x4du;
  }

  // Runs one non-blocking pass of the GTK loop and sleeps 200 µs only when nothing was dispatched,
  // so the bench loop does not spin.
  void spinOnce() override {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ui::HostSurface* surface() override { return gtk::attachedSurface(); }
  std::uint32_t repaintApp() override {
    // Alternates between 0.2 and 0.8 so every call changes the colour, and returns the pixel the
    // next draw should show.
    appRed = appRed > 0.5 ? 0.2 : 0.8;
    gtk_widget_queue_draw(app);
    return colour(appRed);
  }

  GtkHost() {
    server = test::XServer::start(&why, 1024, 1400);
    if (!server) return;
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GDK_SCALE", "2", 1);
    // The variables set above must be in place before this call, as GTK reads them when it starts.
    if (!gtk_init_check()) {
      why = "GTK did not start";
      return;
    }
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, kTitle);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, 375, 667);
    app = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(app),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
          // Reads appRed through the pointer at each draw, so repaintApp's change shows on the
          // next frame.
          cairo_set_source_rgb(cr, *static_cast<double*>(data), 0.5, 0.3);
          cairo_paint(cr);
        },
        &appRed, nullptr);
    gtk_window_set_child(window, app);
    gtk::AttachOptions options;
    const auto dir = std::filesystem::temp_directory_path() / ("kelvane-bench-gtk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    options.linuxOptions.bundleDirectory = dir;
    options.linuxOptions.dataDirectory = dir / "data";
    if (!gtk::attach(window, options)) {
      why = "attach failed";
      return;
    }
    gtk_window_present(window);
    // Waits for the window with this title to show the drawing area's first colour.
    waitForWindow(kTitle, colour(appRed));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bench::runHostBenchmarks(argc, argv, "bench_gtk", [] { return new GtkHost(); });
}
