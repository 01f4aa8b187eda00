// Opening the inbox over 10,000 stored messages, against the store listing it runs:
//  - BM_StoreListing: KelvaneNotificationsController::getNotifications and the unread count,
//    the queries the list screen makes when it loads (the baseline);
//  - BM_OpenInbox: the inbox navigation stack made, presented, its rows read (off the main
//    thread) and shown, laid out and its first screen drawn (375 x 667 points at scale 2), then
//    closed;
//  - BM_ScrollToLastRow: the list scrolled one screen at a time from the first row to the last;
//    its counters give the rows made from the row description against the rows on screen.
// At the end it prints BM_OpenInbox / BM_StoreListing.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "kelvane/KelvaneAppInbox.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/sys/ui/Renderer.h"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

constexpr std::size_t kMessages = 10'000;
fs::path gRoot;
std::shared_ptr<platform::LoopExecutor> gMain;

void installPlatform() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-inbox-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  auto services = platform::makeLinuxPlatform(options);
  struct Quiet : platform::Console {
    void log(const std::string&) override {}
  };
  services.console = std::make_shared<Quiet>();
  // This thread is the main thread: it runs the screens and pumps their tasks.
  gMain = std::make_shared<platform::LoopExecutor>(services.clock);
  services.mainThread = gMain;
  platform::Platform::install(services);
  auto& store = KelvaneStoreController::sharedInstance();
  if (!store.isAvailable()) throw std::runtime_error("the store did not open");
  for (std::size_t i = 0; i < kMessages; ++i) {
    auto message = KelvaneNotification::configurationFromDictionary(
        {{"id", i},
         {"message_type", "inbox"},
         {"content_type", "text"},
         {"content_title", "Weekend offer " + std::to_string(i)},
         {"content_text", "Twenty percent off everything in the spring collection until Sunday evening."}});
    message.setDeliver_at(std::chrono::system_clock::now() - std::chrono::minutes(static_cast<long long>(i)));
    store.saveNotification(message);
    if (i % 3 == 0) store.updateNotificationIsReadWithIdentifier(std::to_string(i));
  }
}

struct Screen {
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Rect{0, 0, 375, 667});
  std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
  std::shared_ptr<KelvaneAppInboxTableViewController> list;
  std::shared_ptr<KelvaneNavigationController> nav;
  Screen() { window->setRootViewController(root); }
  // Until the rows are on the screen: they are read off the main thread and come to it.
  void open() {
    list = KelvaneAppInboxTableViewController::create();
    nav = std::make_shared<KelvaneNavigationController>(list);
    root->presentViewController(nav, false);
    gMain->runUntil([this] { return !list->isLoading(); }, std::chrono::seconds(30));
  }
  void close() {
    root->dismissPresentedViewController();
    gMain->runReady();
  }
};

void BM_StoreListing(benchmark::State& state) {
  for (auto _ : state) {
    auto list = KelvaneNotificationsController::getNotifications();
    auto unread = KelvaneNotificationsController::getUnreadNotificationsCount();
    benchmark::DoNotOptimize(list.data());
    benchmark::DoNotOptimize(unread);
    if (list.size() != kMessages) state.SkipWithError("the store did not list every message");
  }
}
BENCHMARK(BM_StoreListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenInbox(benchmark::State& state) {
  Screen screen;
  for (auto _ : state) {
    screen.open();
    auto pixels = ui::renderWindow(*screen.window, 2.0);
    benchmark::DoNotOptimize(pixels.pixels.data());
    if (screen.list->notificationsArray().size() != kMessages) state.SkipWithError("the inbox is not complete");
    screen.close();
  }
}
BENCHMARK(BM_OpenInbox)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrollToLastRow(benchmark::State& state) {
  Screen screen;
  std::size_t visible = 0, made = 0;
  for (auto _ : state) {
    screen.open();
    auto table = screen.list->kelvaneAppInboxTableView();
    screen.window->layoutIfNeeded();
    visible = table->visibleCells().size();
    for (std::size_t row = 0; row < kMessages; row += visible) table->scrollToRowAtIndexPath({0, row});
    table->scrollToRowAtIndexPath({0, kMessages - 1});
    auto pixels = ui::renderWindow(*screen.window, 2.0);
    benchmark::DoNotOptimize(pixels.pixels.data());
    made = screen.list->loadedCellCount();
    if (!table->cellForRowAtIndexPath({0, kMessages - 1})) state.SkipWithError("the last row is not on screen");
    screen.close();
  }
  state.counters["rows_on_screen"] = static_cast<double>(visible);
  state.counters["rows_made"] = static_cast<double>(made);
}
BENCHMARK(BM_ScrollToLastRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps the real times of the runs to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_StoreListing"), open = times_.find("BM_OpenInbox");
    if (base != times_.end() && open != times_.end() && base->second > 0)
      std::cout << "\nopening the inbox / store listing = " << open->second / base->second << "x (goal: at most 2x)\n";
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    installPlatform();
  } catch (const std::exception& e) {
    std::cerr << "bench_inbox: " << e.what() << "\n";
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  return 0;
}
