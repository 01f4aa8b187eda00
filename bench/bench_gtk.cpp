// The SDK's screens in a GTK 4 window on a private Xvfb (375 × 667 points at GDK_SCALE=2), timed
// from a change to its pixels on the X screen (read back with XGetImage):
//  - BM_AppRepaint: baseline, the app's own drawing area changes colour (queue_draw);
//  - BM_CardRepaint: a popup card's colour changes in an SDK main-thread task (the host
//    surface redraws its window, finds the damage, GTK repaints the layer);
//  - BM_IdleFrames: five seconds with the card up and nothing changing: frames drawn by the
//    SDK's layer and frame-clock ticks asked for (both should be 0).
// The ratio of the two repaints is printed at the end. The renderer is GTK's Cairo one
// (GSK_RENDERER=cairo), as under Xvfb there is no GPU.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/gtk/KelvaneGtk.h"
#include "support/XServer.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTitle = "Kelvane bench";

struct Host {
  std::unique_ptr<test::XServer> server;
  std::unique_ptr<test::XClient> x;
  GtkWindow* window = nullptr;
  GtkWidget* app = nullptr;
  double appRed = 0.2;
  std::shared_ptr<KelvanePopupViewController> card;
  int wx = 0, wy = 0;
  bool ok = false;

  static void spinOnce() {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  bool waitFor(const std::function<bool()>& done) { return test::spinUntil(spinOnce, done, std::chrono::seconds(20)); }
  std::uint32_t pixel(double px, double py) {
    return x->pixel(wx + static_cast<int>(px * 2), wy + static_cast<int>(py * 2));
  }

  Host() {
    std::string why;
    server = test::XServer::start(&why, 1024, 1400);
    if (!server) {
      std::cerr << "bench_gtk: " << why << "\n";
      return;
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GDK_SCALE", "2", 1);
    if (!gtk_init_check()) return;
    window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, kTitle);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, 375, 667);
    app = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(app),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
          cairo_set_source_rgb(cr, *static_cast<double*>(data), 0.5, 0.3);
          cairo_paint(cr);
        },
        &appRed, nullptr);
    gtk_window_set_child(window, app);
    gtk::AttachOptions options;
    const auto dir = std::filesystem::temp_directory_path() / ("kelvane-bench-gtk-" + std::to_string(::getpid()));
    options.linuxOptions.bundleDirectory = dir;
    options.linuxOptions.dataDirectory = dir / "data";
    std::filesystem::create_directories(dir);
    if (!gtk::attach(window, options)) return;
    gtk_window_present(window);
    x = test::XClient::open();
    if (!x) return;
    int w = 0, h = 0;
    ok = waitFor([&] { return x->geometry(x->findWindow(kTitle), &wx, &wy, &w, &h) && w == 750; });
    ok = ok && waitFor([&] { return test::nearColor(pixel(10, 10), colour(appRed)); });
  }
  static std::uint32_t colour(double red) {
    return (static_cast<std::uint32_t>(std::lround(red * 255)) << 16) | (0x80u << 8) | 0x4du;
  }
  void presentCard() {
    bool done = false;
    platform::Platform::current().mainThread->post([&] {
      card = KelvanePopupViewController::initWithPayload(
          {{"id", "bench"},
           {"content_title", "Summer sale"},
           {"appearance", {{"popup_size", "medium"}, {"popup_layout", "text_only"}, {"background_color", "#fff4e0"}}}});
      gtk::attachedSurface()->window()->rootViewController()->presentViewController(card, true);
      done = true;
    });
    waitFor([&] { return done; });
    waitFor([&] { return !gtk::attachedSurface()->wantsFrames() && test::nearColor(pixel(187, 300), 0xfff4e0); });
  }
};

Host& host() {
  static Host* h = new Host();
  return *h;
}

std::map<std::string, double> gMedians;

void BM_AppRepaint(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError("no X server or GTK");
  for (auto _ : state) {
    h.appRed = h.appRed > 0.5 ? 0.2 : 0.8;
    const auto want = Host::colour(h.appRed);
    const auto start = Clock::now();
    gtk_widget_queue_draw(h.app);
    h.waitFor([&] { return test::nearColor(h.pixel(10, 10), want, 2); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_AppRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CardRepaint(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError("no X server or GTK");
  if (!h.card) h.presentCard();
  bool blue = false;
  for (auto _ : state) {
    blue = !blue;
    const ui::Color c = blue ? ui::Color{0.2, 0.4, 1.0, 1} : ui::Color{1.0, 0.957, 0.878, 1};
    const std::uint32_t want = blue ? 0x3366ff : 0xfff4e0;
    const auto start = Clock::now();
    platform::Platform::current().mainThread->post([&h, c] { h.card->contentView()->setBackgroundColor(c); });
    h.waitFor([&] { return test::nearColor(h.pixel(187, 300), want, 2); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_CardRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_IdleFrames(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError("no X server or GTK");
  if (!h.card) h.presentCard();
  auto* surface = gtk::attachedSurface();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    h.waitFor([&] { return !surface->wantsFrames(); });
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    h.waitFor([&] { return Clock::now() >= until; });  // the last repaint lands
    const auto before = surface->drawCount();
    const auto end = Clock::now() + std::chrono::seconds(5);
    h.waitFor([&] { return Clock::now() >= end; });
    frames += surface->drawCount() - before;
  }
  state.counters["frames_drawn_in_5s"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["wants_frames"] = surface->wantsFrames() ? 1 : 0;
}
BENCHMARK(BM_IdleFrames)->Unit(benchmark::kSecond)->Iterations(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        gMedians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (gMedians.count("BM_CardRepaint") && gMedians.count("BM_AppRepaint") && gMedians["BM_AppRepaint"] > 0)
    std::cout << "card repaint / app repaint (change to X pixels): " << gMedians["BM_CardRepaint"] << " ms / "
              << gMedians["BM_AppRepaint"] << " ms = " << gMedians["BM_CardRepaint"] / gMedians["BM_AppRepaint"]
              << "x (goal: the card within one 16 ms frame)\n";
  benchmark::Shutdown();
  return 0;
}
