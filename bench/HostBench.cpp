/*
 * Runs three repaint and idle benchmarks against one toolkit window on a private X server, each
 * timed from a change until the X screen shows it. runHostBenchmarks stores the host factory,
 * registers the benchmarks and runs them under a watchdog; each benchmark gets the shared host
 * through host() and spins the toolkit's loop in bounded waits while polling a screen pixel.
 * RatioReporter collects each benchmark's time so the card/app ratio can be printed, and the
 * process then ends through _Exit.
 */
#include "HostBench.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "kelvane/platform/Platform.h"

namespace kelvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
// Bound of every waitFor; a wait that runs out returns false and its benchmark ends with an error.
constexpr auto kWait = std::chrono::seconds(10);
// Budget of the whole run, from the benchmarks through stopping the server.
constexpr auto kWholeRun = std::chrono::minutes(4);
// Same colour as the card payload's "#fff4e0" and BM_CardRepaint's {1.0, 0.957, 0.878}: 0.957 ×
// 255 ≈ 244 = 0xf4, 0.878 × 255 ≈ 224 = 0xe0.
constexpr std::uint32_t kCardColour = 0xfff4e0;

std::function<BenchHost*()> gMakeHost;
BenchHost* gHost = nullptr;
std::map<std::string, double> gMedians;

// Made on first use and kept for the whole run, so all three benchmarks share one window and one
// presented card.
BenchHost& host() {
  if (!gHost) gHost = gMakeHost();
  return *gHost;
}

bool skipped(benchmark::State& state, BenchHost& h) {
  if (!h.ok) state.SkipWithError(("no window on X: " + h.why).c_str());
  return !h.ok;
}

void BM_AppRepaint(benchmark::State& state) {
  BenchHost& h = host();
  if (skipped(state, h)) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::uint32_t want = h.repaintApp();
    // Point (10, 10) lies in the app's own content, outside the card.
    if (!h.waitFor([&] { return test::nearColor(h.pixel(10, 10), want, 2); })) {
      state.SkipWithError("the app's repaint never reached the screen");
      break;
    }
    // Manual time: only the span from the change to its pixel counts, not the loop's bookkeeping.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_CardRepaint(benchmark::State& state) {
  BenchHost& h = host();
  if (skipped(state, h)) return;
  if (!h.presentCard()) return state.SkipWithError("the card did not show");
  bool blue = false;
  for (auto _ : state) {
    // Alternating colours makes every iteration a real change; the first goes to blue because the
    // card starts in kCardColour.
    blue = !blue;
    const ui::Color c = blue ? ui::Color{0.2, 0.4, 1.0, 1} : ui::Color{1.0, 0.957, 0.878, 1};
    const std::uint32_t want = blue ? 0x3366ff : kCardColour;
    const auto start = Clock::now();
    // The change must run as an SDK main-thread task; c is captured by value since it is rebuilt
    // each iteration.
    platform::Platform::current().mainThread->post([&h, c] { h.card->bodyView()->setBackgroundColor(c); });
    // Point (187, 300) lies in the card's body, read at pixel (wx + 374, wy + 600).
    if (!h.waitFor([&] { return test::nearColor(h.pixel(187, 300), want, 2); })) {
      state.SkipWithError("the card's change never reached the screen");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_IdleFrames(benchmark::State& state) {
  BenchHost& h = host();
  if (skipped(state, h)) return;
  if (!h.presentCard()) return state.SkipWithError("the card did not show");
  auto* surface = h.surface();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // Counting starts only once the surface has stopped asking for frames.
    if (!h.waitFor([&] { return !surface->wantsFrames(); })) {
      state.SkipWithError("the surface kept asking for frames");
      break;
    }
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    // The predicate only checks the time, so this spins the loop for 300 ms.
    h.waitFor([&] { return Clock::now() >= settled; });  // the last repaint lands
    const auto before = surface->drawCount();
    const auto end = Clock::now() + std::chrono::seconds(5);
    // Spins for five seconds; the six-second bound only stops a loop that hangs.
    test::spinUntil([&] { h.spinOnce(); }, [&] { return Clock::now() >= end; }, std::chrono::seconds(6));
    frames += surface->drawCount() - before;
  }
  // Averaged over iterations, of which one is registered.
  state.counters["frames_drawn_in_5s"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["wants_frames"] = surface->wantsFrames() ? 1 : 0;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Keeps plain iterations and median aggregates; a later run of the same function overwrites
    // the earlier one.
    for (const auto& r : runs)
      if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
        gMedians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
};

// Ends the process when the run outlives its budget, whatever it is waiting for.
class Watchdog {
 public:
  // The thread waits up to `budget` for finished_; if it never turns true, it flushes output and
  // exits with status 2 without running destructors.
  Watchdog(const char* name, Clock::duration budget)
      : thread_([this, name, budget] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, budget, [this] { return finished_; })) {
            std::fprintf(stderr, "%s: the run outlived its budget; stopping\n", name);
            std::fflush(nullptr);
            std::_Exit(2);
          }
        }) {}
  // finished_ is set under the lock so the waiting predicate cannot miss it before the notify.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Declared last: members start in order, so the mutex, condition and flag exist before the
  // thread runs.
  std::thread thread_;
};

}  // namespace

bool BenchHost::waitFor(const std::function<bool()>& done) {
  return test::spinUntil([this] { spinOnce(); }, done, kWait);
}

std::uint32_t BenchHost::pixel(double px, double py) {
  // Points become pixels at scale 2, offset by the window's screen position.
  return x->pixel(wx + static_cast<int>(px * 2), wy + static_cast<int>(py * 2));
}

void BenchHost::waitForWindow(const char* title, std::uint32_t appColour) {
  x = test::XClient::open();
  if (!x) {
    why = "no XTest on the private server";
    return;
  }
  int w = 0, h = 0;
  // 750 pixels wide is 375 points at scale 2; the window must then also show appColour.
  ok = waitFor([&] { return x->geometry(x->findWindow(title), &wx, &wy, &w, &h) && w == 750; }) &&
       waitFor([&] { return test::nearColor(pixel(10, 10), appColour, 2); });
  if (!ok) why = "the window did not show its content";
}

bool BenchHost::presentCard() {
  if (card) return true;
  bool done = false;
  platform::Platform::current().mainThread->post([&] {
    card = KelvanePopupViewController::initWithPayload(
        {{"id", "bench"},
         {"content_title", "Summer sale"},
         {"appearance", {{"popup_size", "medium"}, {"popup_layout", "text_only"}, {"background_color", "#fff4e0"}}}});
    surface()->window()->rootViewController()->presentViewController(card, true);
    done = true;
  });
  // First the posted task has run, then the card has stopped animating and shows its colour.
  return waitFor([&] { return done; }) &&
         waitFor([&] { return !surface()->wantsFrames() && test::nearColor(pixel(187, 300), kCardColour, 2); });
}

int runHostBenchmarks(int argc, char** argv, const char* name, std::function<BenchHost*()> makeHost) {
  gMakeHost = std::move(makeHost);
  benchmark::RegisterBenchmark("BM_AppRepaint", BM_AppRepaint)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(50);
  benchmark::RegisterBenchmark("BM_CardRepaint", BM_CardRepaint)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(50);
  benchmark::RegisterBenchmark("BM_IdleFrames", BM_IdleFrames)->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  {
    Watchdog watchdog(name, kWholeRun);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed only when both repaints produced a time and the divisor is positive.
    if (gMedians.count("BM_CardRepaint") && gMedians.count("BM_AppRepaint") && gMedians["BM_AppRepaint"] > 0)
      std::cout << "card repaint / app repaint (change to X pixels): " << gMedians["BM_CardRepaint"] << " ms / "
                << gMedians["BM_AppRepaint"] << " ms = " << gMedians["BM_CardRepaint"] / gMedians["BM_AppRepaint"]
                << "x (goal: the card within one 16 ms frame)\n";
    benchmark::Shutdown();
    // Stopping the server stays inside the watchdog's scope, so a hang there is bounded too.
    if (gHost) gHost->server.reset();  // stops Xvfb (within the watchdog's budget too)
  }
  // The toolkit and the SDK stay up to the end (the SDK's main thread is the toolkit's loop):
  // leave without running their teardown against a server that is gone.
  std::fflush(nullptr);
  // Skips static destructors and atexit handlers.
  std::_Exit(0);
}

}  // namespace kelvane::bench
