// Listening while the app is active, against a real broker (RabbitMQ on loopback, TLS with
// client certificates, started here with tools/test_broker/kelvane-test-broker.sh on port 12966):
//  - publish-to-handled latency (p50/p95/max) of an inbox message published while the app is in
//    front: inside the activation's ten-second window (the baseline: all a desktop had), then
//    after that window, once with windows only (the baseline again: such a message waits for
//    the next activation) and once listening;
//  - wake-ups per minute of the idle process while listening, beside the same process once the
//    app resigned active (not listening) over the same interval: context switches of every
//    thread (voluntary and not, /proc/self/task/*/status), and the consumer thread's own wakes.
// "Handled" is the moment the inbox message is stored and announced ("kInboxUpdated"). The main
// thread is the Linux default's, on real time: the window closes after ten real seconds.
// Options: --messages=N (per phase, 40), --idle-seconds=S (60). Google Benchmark's flags are ignored.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/Identity.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "store/KelvaneStoreController.h"

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 12966;
constexpr const char* kApiKey = "bench-listen";
constexpr const char* kUdid = "udid-listen";
fs::path gRoot;
std::string gScript;
std::unique_ptr<tools::MessageCourier> gCourier;

class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};

// The moments inbox messages were announced, in order.
struct Handled {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
  Clock::time_point last;
} gHandled;

std::string body(const std::string& id) {
  return Dictionary{{"id", id},
                    {"message_type", "inbox"},
                    {"trigger_type", nullptr},
                    {"action_tap_perform", "open_inbox"},
                    {"content_title", "Offer"},
                    {"content_text", std::string(300, 'x')}}
      .dump();
}

// Publishes one message and waits up to `limit` for it to be handled: the latency, or nothing.
std::optional<double> publishAndWait(const std::string& id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(gHandled.mutex);
  const auto before = gHandled.count;
  lock.unlock();
  const auto sent = Clock::now();
  gCourier->publishBodies(kUdid, {body(id)});
  lock.lock();
  if (!gHandled.changed.wait_until(lock, sent + limit, [&] { return gHandled.count > before; })) return std::nullopt;
  return std::chrono::duration<double, std::milli>(gHandled.last - sent).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void printLatencies(const std::string& label, const std::vector<double>& ms, int published) {
  std::cout << std::fixed << std::setprecision(1) << label << ": " << ms.size() << "/" << published
            << " handled within 2 s";
  if (!ms.empty())
    std::cout << ", p50 " << percentile(ms, 0.5) << " ms, p95 " << percentile(ms, 0.95) << " ms, max "
              << *std::max_element(ms.begin(), ms.end()) << " ms";
  std::cout << "\n";
}

// Context switches of every thread of this process so far (voluntary and not).
long contextSwitches() {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

struct Idle {
  double processPerMinute = 0, consumerPerMinute = 0;
};
Idle idleFor(int seconds) {
  const long before = contextSwitches();
  const auto wakes = detail::messagingCounters().wakeUps;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // This thread's own two: going to sleep and reading /proc.
  const long switches = std::max(0L, contextSwitches() - before - 2);
  const double perMinute = 60.0 / seconds;
  return {static_cast<double>(switches) * perMinute,
          static_cast<double>(detail::messagingCounters().wakeUps - wakes) * perMinute};
}

void setUp() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-listen-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  const std::string broker = (gRoot / "broker").string();
  if (std::system((gScript + " start " + broker + " " + std::to_string(kPort)).c_str()) != 0)
    throw std::runtime_error("the broker did not start");
  std::ofstream(gRoot / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>https://127.0.0.1:1/"
         "</string><key>apiKey</key><string>"
      << kApiKey << "</string><key>brokerPort</key><integer>" << kPort
      << "</integer><key>brokerCACertificate</key><string>" << (gRoot / "broker" / "certs" / "ca.pem").string()
      << "</string></dict></plist>";
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  auto p = platform::makeLinuxPlatform(options);
  p.console = std::make_shared<Quiet>();
  platform::Platform::install(p);
  kelvaneappstorage::sharedInstance().setUdidString(std::string(kUdid));
  platform::Platform::current().notificationCenter->addObserver("kInboxUpdated", [](const std::string&, const Dictionary&) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(gHandled.mutex);
    ++gHandled.count;
    gHandled.last = now;
    gHandled.changed.notify_all();
  });
  gCourier = std::make_unique<tools::MessageCourier>([] { return std::string(kApiKey); });
  gCourier->setBroker(tools::BrokerEndpoint::fromTestBrokerDir(broker));
  gCourier->purge(kUdid);  // declares the queue
}

void tearDown() {
  KelvaneMessageQueueController::sharedInstance().closeConnection();
  detail::waitForMessagingIdle(std::chrono::seconds(10));
  gCourier.reset();
  std::system((gScript + " stop " + (gRoot / "broker").string()).c_str());
  std::error_code ec;
  fs::remove_all(gRoot, ec);
}

// The app becomes active: a window opens (and, when `listen`, listening starts) and its
// connection is up once this returns.
void activate(bool listen) {
  auto& queue = KelvaneMessageQueueController::sharedInstance();
  const auto opened = detail::messagingCounters().connectionsOpened;
  platform::Platform::current().mainThread->post([&queue, listen] {
    queue.startMessageQueueControllerWithFetchCompletionHandler(nullptr);
    if (listen) queue.listenWhileActive();
  });
  while (detail::messagingCounters().connectionsOpened == opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // subscribed
}

void resign() {
  std::atomic<bool> done{false};
  platform::Platform::current().mainThread->post([&] {
    KelvaneMessageQueueController::sharedInstance().closeConnection();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  detail::waitForMessagingIdle(std::chrono::seconds(10));
}

// Messages published at random moments (100 to 300 ms apart) while `until` allows.
std::vector<double> latencies(const std::string& prefix, int messages, Clock::time_point until, int& published) {
  static std::minstd_rand random(7);
  std::uniform_int_distribution<int> gap(100, 300);
  std::vector<double> out;
  published = 0;
  for (int i = 0; i < messages && Clock::now() < until; ++i) {
    ++published;
    if (auto ms = publishAndWait(prefix + std::to_string(i), std::chrono::seconds(2))) out.push_back(*ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 40, idleSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--messages=", 11) == 0) messages = std::max(1, std::atoi(argv[i] + 11));
    if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) idleSeconds = std::max(5, std::atoi(argv[i] + 15));
  }
  gScript = fs::canonical(fs::path(KELVANE_SOURCE_DIR) / "tools" / "test_broker" / "kelvane-test-broker.sh").string();
  setUp();
  const auto forever = Clock::time_point::max();
  int published = 0;

  // Windows only: inside the activation's window, then after it closed.
  auto start = Clock::now();
  activate(false);
  auto inWindow = latencies("window-", messages, start + std::chrono::milliseconds(9000), published);
  printLatencies("windows only, inside the activation's window", inWindow, published);
  std::this_thread::sleep_for(start + std::chrono::milliseconds(11000) - Clock::now());
  const int afterWindow = std::max(3, messages / 8);
  auto missed = latencies("after-", afterWindow, forever, published);
  printLatencies("windows only, after the window (the app still in front)", missed, published);
  const auto waitingNow = gCourier->queueDepth(kUdid);
  std::cout << "  left on the broker until the next activation: " << waitingNow << "\n";
  resign();
  gCourier->purge(kUdid);

  // Listening: after the activation's window closed.
  start = Clock::now();
  activate(true);
  std::this_thread::sleep_for(start + std::chrono::milliseconds(11000) - Clock::now());
  auto listening = latencies("listening-", messages, forever, published);
  printLatencies("listening, after the window (the app still in front)", listening, published);

  // Idle: listening, then resigned, over the same interval.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Idle listeningIdle = idleFor(idleSeconds);
  resign();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Idle resignedIdle = idleFor(idleSeconds);
  std::cout << std::fixed << std::setprecision(1) << "idle over " << idleSeconds
            << " s: listening " << listeningIdle.processPerMinute << " wake-ups/min of the process ("
            << listeningIdle.consumerPerMinute << " of the consumer thread), not listening "
            << resignedIdle.processPerMinute << " wake-ups/min; listening adds "
            << listeningIdle.processPerMinute - resignedIdle.processPerMinute << "/min\n";
  if (!listening.empty() && !inWindow.empty())
    std::cout << "p95 listening / p95 inside the window: " << std::setprecision(2)
              << percentile(listening, 0.95) / percentile(inWindow, 0.95) << "\n";
  tearDown();
  return 0;
}
