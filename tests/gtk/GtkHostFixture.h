#pragma once

// A real GTK 4 window on a private X server with the SDK attached: the app's content is a
// green area that counts the clicks it gets. What the window shows is read back from the X
// server, and input comes through XTest, as a person's would.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kelvane/gtk/KelvaneGtk.h"
#include "support/Fakes.h"
#include "support/XServer.h"

namespace kelvane::test {

inline constexpr std::uint32_t kAppGreen = 0x2e8b57;

struct GtkHostFixture : ::testing::Test {
  static constexpr const char* kTitle = "Kelvane GTK host";

  /// Starts the server and the window at `scale` (GDK_SCALE); skips when there is no Xvfb.
  void start(int factor, int width = 375, int height = 667) {
    std::string why;
    server = XServer::start(&why, 1280, 1400);
    if (!server) GTEST_SKIP() << why;
    scale = factor;
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GDK_SCALE", std::to_string(factor).c_str(), 1);
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open " << server->display();
    window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, kTitle);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, width, height);
    app = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(app),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
          cairo_set_source_rgb(cr, 0x2e / 255.0, 0x8b / 255.0, 0x57 / 255.0);
          cairo_paint(cr);
        },
        nullptr, nullptr);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick*, int, double, double, gpointer data) {
                       ++*static_cast<int*>(data);
                     }),
                     &appClicks);
    gtk_widget_add_controller(app, GTK_EVENT_CONTROLLER(click));
    gtk_window_set_child(window, app);

    dir = std::filesystem::temp_directory_path() / ("kelvane-gtk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bundle");
    gtk::AttachOptions options;
    options.platform.urls = urls;
    options.linuxOptions.bundleDirectory = dir / "bundle";
    options.linuxOptions.dataDirectory = dir / "data";
    configure(options);
    ASSERT_TRUE(gtk::attach(window, options));
    EXPECT_FALSE(gtk::attach(window, {})) << "a second attach changes nothing";
    gtk_window_present(window);
    x = XClient::open();
    ASSERT_TRUE(x) << "no XTest on " << server->display();
    ASSERT_TRUE(waitFor([&] { return x->findWindow(kTitle) != 0 && nearColor(pixel(187, 300), kAppGreen); }))
        << "the window did not show its content";
  }

  /// What a test adds to the options before the attach.
  virtual void configure(gtk::AttachOptions& options) {}

  void TearDown() override {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  /// One turn of GTK's loop (a short sleep when it had nothing to do).
  static void spinOnce() {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spinUntil(spinOnce, done, timeout);
  }
  /// Lets GTK run for `ms` (transitions play out).
  static void spinFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    waitFor([&] { return std::chrono::steady_clock::now() >= end; });
  }
  /// Spins until no transition runs and the screen has caught up.
  void settle() {
    auto* surface = gtk::attachedSurface();
    waitFor([&] { return !surface->wantsFrames(); });
    spinFor(150);
  }

  /// With KELVANE_TEST_SCREENSHOTS set to a folder, the screen is written there as <name>.png
  /// (for a person to look at what a test saw).
  void shot(const std::string& name) {
    if (const char* folder = std::getenv("KELVANE_TEST_SCREENSHOTS"); folder && *folder)
      x->screenshot().writePNG(std::filesystem::path(folder) / (name + ".png"));
  }

  /// The screen's pixel under the window's point (x, y), in points.
  std::uint32_t pixel(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!x->geometry(x->findWindow(kTitle), &wx, &wy, &ww, &wh)) return 0xdeadbe;
    const XPixels shot = x->screenshot();
    const int sx = wx + static_cast<int>(px * scale), sy = wy + static_cast<int>(py * scale);
    if (sx < 0 || sy < 0 || sx >= shot.width || sy >= shot.height) return 0xdeadbe;
    return shot.at(sx, sy);
  }
  /// The window's point (x, y) on the screen, for XTest.
  std::pair<int, int> onScreen(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    x->geometry(x->findWindow(kTitle), &wx, &wy, &ww, &wh);
    return {wx + static_cast<int>(px * scale), wy + static_cast<int>(py * scale)};
  }
  void click(double px, double py) {
    auto [sx, sy] = onScreen(px, py);
    x->click(sx, sy);
  }
  /// Runs `f` as a task of the SDK's main thread and waits for it.
  void onMain(std::function<void()> f) {
    bool ran = false;
    platform::Platform::current().mainThread->post([&] {
      f();
      ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran; }));
  }

  std::unique_ptr<XServer> server;
  std::unique_ptr<XClient> x;
  int scale = 1;
  GtkWindow* window = nullptr;
  GtkWidget* app = nullptr;
  int appClicks = 0;
  std::shared_ptr<FakeUrlOpener> urls = std::make_shared<FakeUrlOpener>();
  std::filesystem::path dir;
};

/// The straight blend of `top` at `alpha` over `bottom` (0xRRGGBB).
inline std::uint32_t blend(std::uint32_t top, double alpha, std::uint32_t bottom) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double t = (top >> shift) & 0xff, b = (bottom >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(t * alpha + b * (1 - alpha))) << shift;
  }
  return out;
}

}  // namespace kelvane::test
