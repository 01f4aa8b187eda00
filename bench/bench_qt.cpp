// The SDK's screens in a Qt 6 window on a private Xvfb (375 × 667 points at QT_SCALE_FACTOR=2),
// timed from a change to its pixels on the X screen (read back with XGetImage):
//  - BM_AppRepaint: baseline, the app's own widget changes colour (QWidget::update);
//  - BM_CardRepaint: a popup card's colour changes in an SDK main-thread task (the host
//    surface redraws its window, finds the damage, the SDK's layer widget repaints it);
//  - BM_IdleFrames: five seconds with the card up and nothing changing: frames drawn by the
//    SDK's layer (should be 0) and whether it still asks for frames.
// The ratio of the two repaints is printed at the end.
//
// Every wait is bounded: a wait that runs out ends the benchmark with an error instead of
// spinning on, and a watchdog ends the whole process if it outlives its budget (a stuck X
// server or event loop must not hold the machine).

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/qt/KelvaneQt.h"
#include "support/XServer.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTitle = "Kelvane Qt bench";
// The longest any single wait may take, and the whole run.
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kWholeRun = std::chrono::minutes(4);

// The app's own content: one colour, painted by Qt.
class AppContent final : public QWidget {
 public:
  int red = 0x33;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(red, 0x80, 0x4d)); }
};

struct Host {
  std::unique_ptr<test::XServer> server;
  std::unique_ptr<test::XClient> x;
  QWidget* window = nullptr;
  AppContent* app = nullptr;
  std::shared_ptr<KelvanePopupViewController> card;
  int wx = 0, wy = 0;
  bool ok = false;
  std::string why;

  // One turn of Qt's loop, never blocking (a short sleep when it had nothing to do).
  static void spinOnce() {
    QCoreApplication::sendPostedEvents();
    if (!QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  static bool waitFor(const std::function<bool()>& done) { return test::spinUntil(spinOnce, done, kWait); }
  std::uint32_t pixel(double px, double py) {
    return x->pixel(wx + static_cast<int>(px * 2), wy + static_cast<int>(py * 2));
  }
  static std::uint32_t colour(int red) { return (static_cast<std::uint32_t>(red) << 16) | 0x804du; }

  Host() {
    server = test::XServer::start(&why, 1280, 1400);
    if (!server) return;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    static int argc = 1;
    static char name[] = "bench_qt";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // left for the process's end, as the SDK's main thread runs on it

    window = new QWidget;
    window->setWindowTitle(kTitle);
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->resize(375, 667);
    app = new AppContent;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(app);
    qt::AttachOptions options;
    const auto dir = std::filesystem::temp_directory_path() / ("kelvane-bench-qt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    options.linuxOptions.bundleDirectory = dir;
    options.linuxOptions.dataDirectory = dir / "data";
    if (!qt::attach(window, options)) {
      why = "attach failed";
      return;
    }
    window->show();
    x = test::XClient::open();
    if (!x) {
      why = "no XTest on the private server";
      return;
    }
    int w = 0, h = 0;
    ok = waitFor([&] { return x->geometry(x->findWindow(kTitle), &wx, &wy, &w, &h) && w == 750; }) &&
         waitFor([&] { return test::nearColor(pixel(10, 10), colour(app->red), 2); });
    if (!ok) why = "the window did not show its content";
  }

  bool presentCard() {
    if (card) return true;
    bool done = false;
    platform::Platform::current().mainThread->post([&] {
      card = KelvanePopupViewController::initWithPayload(
          {{"id", "bench"},
           {"content_title", "Summer sale"},
           {"appearance", {{"popup_size", "medium"}, {"popup_layout", "text_only"}, {"background_color", "#fff4e0"}}}});
      qt::attachedSurface()->window()->rootViewController()->presentViewController(card, true);
      done = true;
    });
    return waitFor([&] { return done; }) && waitFor([&] {
             return !qt::attachedSurface()->wantsFrames() && test::nearColor(pixel(187, 300), 0xfff4e0, 2);
           });
  }
};

Host* gHost = nullptr;  // once a benchmark has asked for it
Host& host() {
  static Host* h = gHost = new Host();
  return *h;
}

std::map<std::string, double> gMedians;

void BM_AppRepaint(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError(("no Qt window on X: " + h.why).c_str());
  for (auto _ : state) {
    h.app->red = h.app->red == 0x33 ? 0xcc : 0x33;
    const auto want = Host::colour(h.app->red);
    const auto start = Clock::now();
    h.app->update();
    if (!h.waitFor([&] { return test::nearColor(h.pixel(10, 10), want, 2); })) {
      state.SkipWithError("the app's repaint never reached the screen");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_AppRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CardRepaint(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError(("no Qt window on X: " + h.why).c_str());
  if (!h.presentCard()) return state.SkipWithError("the card did not show");
  bool blue = false;
  for (auto _ : state) {
    blue = !blue;
    const ui::Color c = blue ? ui::Color{0.2, 0.4, 1.0, 1} : ui::Color{1.0, 0.957, 0.878, 1};
    const std::uint32_t want = blue ? 0x3366ff : 0xfff4e0;
    const auto start = Clock::now();
    platform::Platform::current().mainThread->post([&h, c] { h.card->bodyView()->setBackgroundColor(c); });
    if (!h.waitFor([&] { return test::nearColor(h.pixel(187, 300), want, 2); })) {
      state.SkipWithError("the card's change never reached the screen");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_CardRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_IdleFrames(benchmark::State& state) {
  Host& h = host();
  if (!h.ok) return state.SkipWithError(("no Qt window on X: " + h.why).c_str());
  if (!h.presentCard()) return state.SkipWithError("the card did not show");
  auto* surface = qt::attachedSurface();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    if (!h.waitFor([&] { return !surface->wantsFrames(); })) {
      state.SkipWithError("the surface kept asking for frames");
      break;
    }
    const auto settled = Clock::now() + std::chrono::milliseconds(300);
    h.waitFor([&] { return Clock::now() >= settled; });  // the last repaint lands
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
      if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
        gMedians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
};

// Ends the process when the run outlives its budget, whatever it is waiting for.
class Watchdog {
 public:
  explicit Watchdog(Clock::duration budget)
      : thread_([this, budget] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, budget, [this] { return finished_; })) {
            std::fputs("bench_qt: the run outlived its budget; stopping\n", stderr);
            std::fflush(nullptr);
            std::_Exit(2);
          }
        }) {}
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
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    Watchdog watchdog(kWholeRun);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (gMedians.count("BM_CardRepaint") && gMedians.count("BM_AppRepaint") && gMedians["BM_AppRepaint"] > 0)
      std::cout << "card repaint / app repaint (change to X pixels): " << gMedians["BM_CardRepaint"] << " ms / "
                << gMedians["BM_AppRepaint"] << " ms = " << gMedians["BM_CardRepaint"] / gMedians["BM_AppRepaint"]
                << "x (goal: the card within one 16 ms frame)\n";
    benchmark::Shutdown();
    if (gHost) gHost->server.reset();  // stops Xvfb (within the watchdog's budget too)
  }
  // Qt and the SDK stay up to the end (the SDK's main thread is Qt's loop): leave without
  // running their teardown against a server that is gone.
  std::fflush(nullptr);
  std::_Exit(0);
}
