// The host surface's cost per batch of main-thread tasks with a popup card up (375 × 667 points
// at scale 2), without a toolkit, against same-run baselines:
//  - BM_IdleBatch: a batch of tasks that changes nothing on the screen (the surface refreshes
//    after every batch);
//  - BM_FullRedrawCompare: baseline, what a surface that finds changes by itself does per batch:
//    the card drawn again off-screen and compared with its last pixels;
//  - BM_ButtonChange: a batch that changes the colour of one button's title (the damaged area is
//    drawn again and reported);
//  - BM_ButtonAreaDraw: baseline, the card's tree drawn in that button's area alone.
// At the end the ratios are printed: an idle batch against the full redraw, a change against
// the plain drawing of its area.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/ui/HostSurface.h"
#include "kelvane/ui/Renderer.h"
#include "ui/CairoSupport.h"

using namespace kelvane;

namespace {

Dictionary payload() {
  return {{"id", "bench"},
          {"content_title", "Summer sale: 20% off"},
          {"content_text", "Everything in the shop is 20% off this weekend.\\nOnly in the app, until Sunday night."},
          {"appearance",
           {{"popup_size", "large"}, {"popup_layout", "text_only"}, {"background_color", "#fff7ea"},
            {"title_color", "#1d2739"}, {"title_size", 24}, {"message_color", "#3b4252"}, {"message_size", 16},
            {"message_buttons", 2}, {"button_one_label", "Shop the sale"}, {"button_one_background_color", "#0a84ff"},
            {"button_one_color", "#ffffff"}, {"button_one_size", 18}, {"button_two_label", "Maybe later"},
            {"button_two_background_color", "#ffffff"}, {"button_two_color", "#0a84ff"}, {"button_two_size", 18}}}};
}

// The surface and its main thread, with the card up and still.
struct Host {
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;
  std::shared_ptr<KelvanePopupViewController> card;
  std::shared_ptr<ui::Button> button;
  std::size_t damaged = 0;

  static Host& get() {
    static Host* host = new Host();
    return *host;
  }
  Host() {
    ui::HostSurface::Callbacks callbacks;
    callbacks.damage = [this](ui::Rect) { ++damaged; };
    surface = std::make_unique<ui::HostSurface>(ui::Size{375, 667}, 2.0, callbacks);
    // The host's calls run when the benchmark drains the main thread.
    main = ui::HostMainThread::create([](std::chrono::milliseconds, std::function<void()>) {}, nullptr);
    platform::LinuxPlatformOptions options;
    options.screenBounds = {375, 667};
    options.screenScale = 2;
    options.dataDirectory = std::filesystem::temp_directory_path() / "kelvane-bench-surface";
    auto p = platform::makeLinuxPlatform(options);
    surface->installInto(p, main);
    platform::Platform::install(std::move(p));
    card = KelvanePopupViewController::initWithPayload(payload());
    surface->window()->rootViewController()->presentViewController(card, false);
    drain();
    auto t = std::chrono::steady_clock::now();
    surface->tick(t);
    surface->tick(t + std::chrono::seconds(1));
    button = std::dynamic_pointer_cast<ui::Button>(card->buttonsView()->subviews().front());
  }
  void drain() {
    for (int i = 0; i < 100 && main->runReady() > 0; ++i) {
    }
  }
};

void BM_IdleBatch(benchmark::State& state) {
  Host& host = Host::get();
  int ran = 0;
  for (auto _ : state) {
    host.main->post([&ran] { ++ran; });
    host.main->runReady();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_IdleBatch)->Unit(benchmark::kMicrosecond);

void BM_FullRedrawCompare(benchmark::State& state) {
  Host& host = Host::get();
  ui::Bitmap last = ui::renderView(*host.card->view(), 2.0);
  for (auto _ : state) {
    ui::Bitmap now = ui::renderView(*host.card->view(), 2.0);
    bool same = now.width == last.width && now.height == last.height &&
                std::equal(now.pixels.begin(), now.pixels.end(), last.pixels.begin());
    benchmark::DoNotOptimize(same);
    last = std::move(now);
  }
}
BENCHMARK(BM_FullRedrawCompare)->Unit(benchmark::kMicrosecond);

void BM_ButtonChange(benchmark::State& state) {
  Host& host = Host::get();
  bool flip = false;
  const std::size_t before = host.damaged;
  for (auto _ : state) {
    flip = !flip;
    host.main->post([&host, flip] {
      host.button->setTitleColor(flip ? ui::Color{1, 1, 0, 1} : ui::Color{1, 1, 1, 1});
    });
    host.main->runReady();
    host.drain();
  }
  if (host.damaged == before) state.SkipWithError("no damage reported");
}
BENCHMARK(BM_ButtonChange)->Unit(benchmark::kMicrosecond);

void BM_ButtonAreaDraw(benchmark::State& state) {
  Host& host = Host::get();
  ui::Bitmap pixels = ui::renderView(*host.card->view(), 2.0);
  const ui::Rect area = host.button->convertRectToView(host.button->bounds(), host.card->view().get());
  for (auto _ : state) {
    auto drawn = ui::renderViewArea(*host.card->view(), 2.0, pixels, area);
    benchmark::DoNotOptimize(drawn);
  }
}
BENCHMARK(BM_ButtonAreaDraw)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each pair's ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto find = [&](const std::string& prefix) {
      for (auto& [name, t] : times_)
        if (name.rfind(prefix, 0) == 0) return t;
      return 0.0;
    };
    auto ratio = [&](const std::string& a, const std::string& b) {
      const double x = find(a), y = find(b);
      if (x > 0 && y > 0) std::cout << a << " / " << b << ": " << x / y << "x CPU\n";
    };
    ratio("BM_IdleBatch", "BM_FullRedrawCompare");
    ratio("BM_ButtonChange", "BM_ButtonAreaDraw");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kelvane-bench-surface", ec);
  return 0;
}
