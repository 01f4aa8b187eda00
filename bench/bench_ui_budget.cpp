// What the SDK costs the app's UI thread. The SDK runs on a host main thread as a desktop app
// runs it (HostMainThread and a HostSurface of 375 × 667 points at scale 2, no toolkit), with
// the Linux defaults, a real broker (RabbitMQ on loopback, TLS with client certificates) and the
// kept local notifications, through a burst:
//  - broker: 1,000 messages of every kind (inbox, popup card, push with its alert, trigger)
//    drained by one message window;
//  - chain: 5,000 trigger messages, each set off by the one before it, fired by one addEvent;
//  - inbox: the inbox opened over 10,000 stored messages and scrolled to its end by the wheel;
//  - picture: a card with a 4-MB picture;
//  - recovery: the SDK started on a store file that is not a database.
// Every SDK task that runs on the UI thread is timed (a timing executor wraps the main thread),
// and so is every turn the host gives the SDK (a callback of the main thread with the surface's
// redraw after it, or a call of the host into the SDK such as a scroll or addEvent). It prints
// p50, p99 and the maximum per phase and overall, against the frame budget (8 ms, half a 60-Hz
// frame; goal p99 <= 2 ms) and against the same run's baseline: the app's own frame (a full
// repaint of its window's pixels, timed here). fsync,
// fdatasync, connect and waiting polls made on the UI thread are counted by wrapping the C
// library's own functions in this program; the goal is none.

#include <cairo.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Identity.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/sys/ui/HostSurface.h"
#include "location/KelvaneEventTriggerController.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "store/KelvaneStoreController.h"
#include "UiThreadHost.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 12869;
constexpr const char* kApiKey = "budget-key";
constexpr const char* kUdid = "udid-budget";
constexpr double kFrameBudgetMs = 8.0;
constexpr double kP99GoalMs = 2.0;

fs::path gRoot;
std::string gBrokerScript;

class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};

// Pictures by URL from memory, read off the main thread as the real reader does.
class MemoryPictures final : public platform::UrlLoader {
 public:
  std::map<std::string, Bytes> pictures;
  std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes) override {
    auto it = pictures.find(url);
    if (it == pictures.end() || it->second.size() > maxBytes) return std::nullopt;
    return it->second;
  }
};

Bytes noisePng(int width, int height) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  std::mt19937 random(7);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  cairo_surface_flush(image);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x) data[y * stride + x] = static_cast<unsigned char>(random());
  cairo_surface_mark_dirty(image);
  Bytes out;
  cairo_surface_write_to_png_stream(
      image,
      [](void* closure, const unsigned char* bytes, unsigned int length) {
        auto* sink = static_cast<Bytes*>(closure);
        sink->insert(sink->end(), bytes, bytes + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(image);
  return out;
}

Dictionary card(const std::string& id, const std::string& image) {
  Dictionary payload{{"id", id},
                     {"message_type", "popup"},
                     {"trigger_type", nullptr},
                     {"content_title", "Summer sale"},
                     {"content_text", "Everything 20% off this weekend. Only in the app."},
                     {"action_button_one_url", "https://shop.example.com/sale"},
                     {"appearance",
                      {{"popup_size", "large"},
                       {"popup_layout", image.empty() ? "text_only" : "image_top"},
                       {"background_color", "#fff4e0"},
                       {"message_buttons", 1},
                       {"button_one_label", "Shop now"}}}};
  if (!image.empty()) payload["content_image"] = image;
  return payload;
}

std::vector<std::string> burstBodies(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    Dictionary body;
    switch (i % 4) {
      case 0:
        body = {{"id", id}, {"message_type", "inbox"}, {"trigger_type", nullptr}, {"action_tap_perform", "open_inbox"},
                {"content_title", "Message " + std::to_string(i)}, {"content_text", std::string(400, 'x')}};
        break;
      case 1:
        body = card(id, "");
        break;
      case 2:
        body = {{"id", id}, {"message_type", "push"}, {"trigger_type", nullptr}, {"action_tap_perform", "open_app"},
                {"content_title", "Push " + std::to_string(i)}, {"content_text", "Hello"}};
        break;
      default:
        body = {{"id", id}, {"message_type", "push"}, {"trigger_type", "set_tag"}, {"trigger_tag", "never-" + id},
                {"content_title", "Trigger " + std::to_string(i)}, {"content_text", "Later"}};
        break;
    }
    out.push_back(body.dump());
  }
  return out;
}

void printRow(const std::string& name, const std::vector<double>& values) {
  const double max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  const auto over = std::count_if(values.begin(), values.end(), [](double v) { return v > kFrameBudgetMs; });
  std::cout << "  " << std::left << std::setw(22) << name << std::right << std::setw(8) << values.size()
            << std::fixed << std::setprecision(3) << std::setw(12) << percentile(values, 0.5) << std::setw(12)
            << percentile(values, 0.99) << std::setw(12) << max << std::setw(8) << over << "\n";
}

void printTable(const char* title, const std::map<std::string, std::vector<double>>& byPhase,
                const std::vector<std::string>& phases, std::vector<double>* all) {
  std::cout << title << "\n  " << std::left << std::setw(22) << "phase" << std::right << std::setw(8) << "count"
            << std::setw(12) << "p50 ms" << std::setw(12) << "p99 ms" << std::setw(12) << "max ms" << std::setw(8)
            << "> 8 ms" << "\n";
  for (const auto& phase : phases) {
    auto it = byPhase.find(phase);
    if (it == byPhase.end()) continue;
    printRow(phase, it->second);
    all->insert(all->end(), it->second.begin(), it->second.end());
  }
  printRow("all", *all);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int chainLinks = 0;  // --chain=N: the trigger chain's length (0: the default)
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg.rfind("--chain=", 0) == 0) chainLinks = std::atoi(arg.c_str() + 8);
  }
  tOnUiThread = true;
  gBrokerScript =
      fs::canonical(fs::path(KELVANE_SOURCE_DIR) / "tools" / "test_broker" / "kelvane-test-broker.sh").string();
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-budget-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  fs::create_directories(gRoot / "data" / "Documents");
  const std::string broker = (gRoot / "broker").string();
  {
    // The broker starts off the UI thread's count: it is the machine's, not the SDK's.
    tOnUiThread = false;
    const int started = std::system((gBrokerScript + " start " + broker + " " + std::to_string(kPort)).c_str());
    tOnUiThread = true;
    if (started != 0) {
      std::cerr << "bench_ui_budget: the broker did not start\n";
      return 1;
    }
  }
  std::ofstream(gRoot / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>https://127.0.0.1:1/"
         "</string><key>apiKey</key><string>"
      << kApiKey << "</string><key>brokerPort</key><integer>" << kPort
      << "</integer><key>brokerCACertificate</key><string>" << (gRoot / "broker" / "certs" / "ca.pem").string()
      << "</string></dict></plist>";
  // Recovery: the store the SDK finds is not a database.
  std::ofstream(gRoot / "data" / "Documents" / "kelvanesdk.sqlite") << std::string(64 * 1024, 'k');

  // The desktop's buses stay out: notifications are the kept ones (logged, kept in a file).
  ::setenv("KELVANE_DESKTOP_SERVICES", "", 1);
  UiThreadHost host;
  MemoryPictures* pictures = nullptr;
  std::unique_ptr<tools::MessageCourier> courier;
  platform::Platform services;
  host.installInto(services);
  services.console = std::make_shared<Quiet>();
  {
    auto loader = std::make_shared<MemoryPictures>();
    pictures = loader.get();
    services.urlLoader = loader;
  }
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  platform::fillLinuxDefaults(services, options);
  if (!platform::Platform::install(services)) return 1;

  std::vector<std::string> phases;
  auto phase = [&phases](const std::string& name) {
    std::cerr << "bench_ui_budget: " << name << std::endl;
    gSamples.phase = name;
    phases.push_back(name);
  };

  // What the benchmark itself does on the UI thread (waiting, publishing) is not the SDK's.
  auto harness = [](auto&& work) {
    tOnUiThread = false;
    work();
    tOnUiThread = true;
  };

  // Baseline: the app's own frame, measured now on this machine: a full repaint of its window
  // (the surface's 750 × 1334 pixels filled and a picture of that size painted over it).
  phase("baseline: app frame");
  {
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 750, 1334);
    cairo_surface_t* content = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 750, 1334);
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      const double cpuStart = threadCpuMs();
      cairo_t* cr = cairo_create(target);
      cairo_set_source_rgb(cr, 0.2, 0.6, 0.3);
      cairo_paint(cr);
      cairo_set_source_surface(cr, content, 0, 0);
      cairo_paint_with_alpha(cr, 0.5);
      cairo_destroy(cr);
      cairo_surface_flush(target);
      host.recordTurn(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), threadCpuMs() - cpuStart);
    }
    cairo_surface_destroy(content);
    cairo_surface_destroy(target);
  }

  phase("recovery and start");
  host.hostCall([] { KelvaneSDK::sharedInstance(); });
  std::atomic<bool> storeOpen{false};
  std::thread([&storeOpen] { storeOpen = KelvaneStoreController::sharedInstance().isAvailable(); }).join();
  host.pumpFor(std::chrono::milliseconds(300));
  harness([&] {
    kelvaneappstorage::sharedInstance().setUdidString(std::string(kUdid));
    courier = std::make_unique<tools::MessageCourier>([] { return std::string(kApiKey); });
    courier->setBroker(tools::BrokerEndpoint::fromTestBrokerDir(broker));
  });
  if (!storeOpen) std::cerr << "bench_ui_budget: the store did not open\n";

  const int burst = quick ? 200 : 1000;
  phase("broker burst");
  {
    harness([&] { courier->publishBodies(kUdid, burstBodies(burst)); });
    const auto before = detail::messagingCounters().acknowledged;
    host.hostCall([] { KelvaneSDK::sharedInstance().startMessageQueueControllerWithFetchCompletionHandler(nullptr); });
    if (!host.pumpUntil([&] { return detail::messagingCounters().acknowledged >= before + static_cast<unsigned>(burst); },
                        std::chrono::seconds(120)))
      std::cerr << "bench_ui_budget: the burst was not all acknowledged\n";
    host.pumpFor(std::chrono::seconds(1));
    host.dismissAll(2 * burst);
    host.pumpFor(std::chrono::seconds(11));  // the window closes ten seconds after it opened
  }

  const int chain = chainLinks > 0 ? chainLinks : quick ? 1000 : 5000;
  phase("trigger chain");
  {
    std::cout << "chain: " << chain << " links" << std::endl;
    // The chain is stored as the consumer stores trigger messages (off the UI thread).
    std::thread store([chain] {
      auto& triggers = KelvaneEventTriggerController::sharedInstance();
      for (int i = 0; i < chain; ++i)
        triggers.addEventTriggerWithDictionary(
            {{"id", "c-" + std::to_string(i)}, {"message_type", "push"}, {"trigger_type", "set_tag"},
             {"trigger_tag", i == 0 ? std::string("chainstart") : "c-" + std::to_string(i - 1)},
             {"content_title", "Link " + std::to_string(i)}, {"content_text", "Next"}});
    });
    store.join();
    host.hostCall([] { KelvaneSDK::sharedInstance().addEvent(std::string("chainstart")); });
    host.pumpFor(std::chrono::seconds(2));
    // The chain fires on in the background: its alerts come one by one until it is over.
    host.dismissAll(chain + 10, std::chrono::seconds(3));
    host.pumpFor(std::chrono::milliseconds(500));
  }

  const std::size_t inboxSize = quick ? 2000 : 10000;
  phase("inbox 10k, scrolled");
  {
    std::thread fill([inboxSize] {
      auto& store = KelvaneStoreController::sharedInstance();
      for (std::size_t i = 0; i < inboxSize; ++i) {
        auto message = KelvaneNotification::configurationFromDictionary(
            {{"id", "inbox-" + std::to_string(i)},
             {"message_type", "inbox"},
             {"content_title", "Weekend offer " + std::to_string(i)},
             {"content_text", "Twenty percent off everything in the spring collection until Sunday evening."}});
        message.setDeliver_at(std::chrono::system_clock::now() - std::chrono::minutes(static_cast<long long>(i)));
        store.saveNotification(message);
      }
    });
    fill.join();
    // A screen still on its way out would refuse the inbox; one the chain still shows (its
    // alerts may outlast the phase) has the inbox presented over it, as an app would.
    host.pumpUntil([&] { return !host.surface->window()->rootViewController()->presentedViewController(); },
                   std::chrono::seconds(2));
    auto top = host.surface->window()->rootViewController();
    while (top->presentedViewController()) top = top->presentedViewController();
    if (top != host.surface->window()->rootViewController())
      std::cout << "inbox: presented over \"" << top->title() << "\", still shown" << std::endl;
    std::shared_ptr<KelvaneNavigationController> nav;
    std::shared_ptr<KelvaneAppInboxTableViewController> list;
    const auto opened = Clock::now();
    host.hostCall([&] {
      list = KelvaneAppInboxTableViewController::create();
      nav = std::make_shared<KelvaneNavigationController>(list);
      top->presentViewController(nav, true);
    });
    // The rows are read on the inbox's own queue and come to the UI thread when read.
    host.pumpUntil([&] { return !list->isLoading(); }, std::chrono::seconds(10));
    const double rowsAfter = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
    host.pumpFor(std::chrono::seconds(1));
    std::cout << "inbox: " << (nav && nav->presentingViewController() ? "presented" : "not presented") << " over "
              << inboxSize << " stored messages, " << list->notificationsArray().size() << " rows shown "
              << std::fixed << std::setprecision(1) << rowsAfter << " ms after it was opened" << std::endl;
    for (int i = 0; i < 400; ++i) {
      host.hostCall([&] { host.surface->scroll({187, 400}, 0, 600); });
      host.pumpFor(std::chrono::milliseconds(2));
    }
    host.dismissAll(4);
    host.pumpFor(std::chrono::milliseconds(500));
  }

  phase("card with 4-MB picture");
  {
    const std::string url = "https://pictures.example.com/big.png";
    pictures->pictures[url] = noisePng(1200, 1100);
    const auto size = pictures->pictures[url].size();
    host.pumpUntil([&] { return !host.surface->window()->rootViewController()->presentedViewController(); },
                   std::chrono::seconds(5));
    host.hostCall([&] { KelvaneSDK::sharedInstance().showPopupViewControllerWithPayload(card("picture-1", url)); });
    host.pumpFor(std::chrono::seconds(3));
    std::cout << "picture: " << size / 1024 << " KB PNG, card presented: " << (host.surface->isPresenting() ? "yes" : "no")
              << "\n";
    host.dismissAll(4);
    host.pumpFor(std::chrono::milliseconds(500));
  }

  gSamples.phase = "end";
  tOnUiThread = false;
  std::cout << "\nThe SDK on the app's UI thread (frame budget " << kFrameBudgetMs << " ms, goal p99 <= " << kP99GoalMs
            << " ms)\n";
  std::vector<std::string> sdkPhases(phases.begin() + 1, phases.end());
  std::vector<double> allTasks, allTurns, baseline;
  printTable("SDK tasks on the UI thread:", gSamples.tasks, sdkPhases, &allTasks);
  printTable("host turns given to the SDK (its tasks, then the surface's redraw; or a call into the SDK):",
             gSamples.turns, sdkPhases, &allTurns);
  std::vector<double> allTurnsCpu;
  printTable("the same turns, the UI thread's CPU time in them (the rest is waiting for a core or the disk):",
             gSamples.turnsCpu, sdkPhases, &allTurnsCpu);
  printTable("baseline:", gSamples.turns, {phases.front()}, &baseline);
  const double maxTask = allTasks.empty() ? 0 : *std::max_element(allTasks.begin(), allTasks.end());
  const double maxTurn = allTurns.empty() ? 0 : *std::max_element(allTurns.begin(), allTurns.end());
  const double maxTurnCpu = allTurnsCpu.empty() ? 0 : *std::max_element(allTurnsCpu.begin(), allTurnsCpu.end());
  const double base = percentile(baseline, 0.5);
  std::cout << std::setprecision(2) << "max SDK task " << maxTask << " ms = " << maxTask / kFrameBudgetMs
            << "x the frame budget; max turn " << maxTurn << " ms = " << maxTurn / kFrameBudgetMs << "x (its CPU time at most "
            << maxTurnCpu << " ms = " << maxTurnCpu / kFrameBudgetMs << "x); p99 turn "
            << percentile(allTurns, 0.99) << " ms = " << percentile(allTurns, 0.99) / kP99GoalMs << "x the p99 goal"
            << (base > 0 ? "; p99 turn / the app's own frame (" + std::to_string(base) + " ms) = " +
                               std::to_string(percentile(allTurns, 0.99) / base) + "x"
                         : "")
            << "\n";
  std::cout << "on the UI thread: " << gUiFsyncs << " fsync/fdatasync (of " << gAllFsyncs << " in the process), "
            << gUiConnects << " connect, " << gUiWaits << " waiting poll (goal: 0 each)\n";

  tOnUiThread = false;
  courier.reset();
  detail::stopMessaging();
  std::system((gBrokerScript + " stop " + broker).c_str());
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  // The SDK's singletons live on; leave without running static destructors under their feet.
  std::cout.flush();
  std::_Exit(0);
}
