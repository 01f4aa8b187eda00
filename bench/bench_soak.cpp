// Hours, not minutes: one app with the Linux defaults on a host UI thread (no toolkit), against
// the reference backend (HTTPS on loopback) and a real broker (RabbitMQ, TLS with client
// certificates), for a while (10 minutes by default; --minutes=N):
//  - every second a message of one kind in turn is published (inbox, popup card, push with its
//    alert, a trigger that the app's next event sets off) and an event is recorded;
//  - a message window opens every ten seconds; the tag sync runs every minute;
//  - the inbox screen opens and closes every 10 seconds (in step with the samples), what is
//    shown is closed every 2;
//  - the kept local notifications and the inbox grow as they would.
// Every 10 seconds it samples the resident memory, the open file descriptors, the threads and
// the SDK's task durations on the UI thread, and at the end prints their first and last values
// after the first minute (warm-up) and their slope per 10 minutes. Goal: flat (resident memory
// growing at most 1 MB per 10 minutes, descriptors and threads constant).

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/Identity.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "reference_backend/ReferenceBackend.h"
#include "store/KelvaneStoreController.h"
#include "UiThreadHost.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::bench;

namespace {

constexpr int kPort = 12871;
constexpr const char* kApiKey = "soak-api-key";

class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};

struct Sample {
  double minutes = 0;
  double rssMiB = 0;
  long fds = 0, threads = 0;
  double taskP99 = 0, taskMax = 0;
};

long countEntries(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

double rssMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * ::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Least-squares slope of `value` against minutes, per 10 minutes.
template <class F>
double slopePer10Minutes(const std::vector<Sample>& samples, F value) {
  if (samples.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(samples.size());
  for (const auto& s : samples) {
    const double x = s.minutes, y = value(s);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : 10 * (n * sxy - sx * sy) / d;
}

Dictionary message(int i) {
  const std::string id = "soak-" + std::to_string(i);
  switch (i % 4) {
    case 0:
      return {{"id", id}, {"message_type", "inbox"}, {"trigger_type", nullptr}, {"action_tap_perform", "open_inbox"},
              {"content_title", "Message " + std::to_string(i)}, {"content_text", std::string(300, 'x')}};
    case 1:
      return {{"id", id}, {"message_type", "popup"}, {"trigger_type", nullptr}, {"content_title", "Card"},
              {"content_text", "Hello"}, {"appearance", {{"popup_size", "large"}, {"popup_layout", "text_only"}}}};
    case 2:
      return {{"id", id}, {"message_type", "push"}, {"trigger_type", nullptr}, {"action_tap_perform", "open_app"},
              {"content_title", "Push"}, {"content_text", "Hello"}};
    default:
      return {{"id", id}, {"message_type", "push"}, {"trigger_type", "set_tag"},
              {"trigger_tag", "soak event " + std::to_string(i)}, {"content_title", "Trigger"}, {"content_text", "Now"}};
  }
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--minutes=", 10) == 0) minutes = std::atof(argv[i] + 10);
  if (minutes <= 0) minutes = 10;
  tOnUiThread = false;  // setting up is the benchmark's, not the SDK's

  const std::string script =
      fs::canonical(fs::path(KELVANE_SOURCE_DIR) / "tools" / "test_broker" / "kelvane-test-broker.sh").string();
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-soak-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "App");
  const std::string broker = (root / "broker").string();
  if (std::system((script + " start " + broker + " " + std::to_string(kPort)).c_str()) != 0) {
    std::cerr << "bench_soak: the broker did not start\n";
    return 1;
  }
  tools::ReferenceBackend::Options backendOptions;
  backendOptions.apiKey = kApiKey;
  tools::ReferenceBackend backend(backendOptions);
  backend.start();
  std::ofstream(root / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>" << backend.baseUrl()
      << "</string><key>apiKey</key><string>" << kApiKey << "</string><key>brokerPort</key><integer>" << kPort
      << "</integer><key>brokerCACertificate</key><string>" << (root / "broker" / "certs" / "ca.pem").string()
      << "</string></dict></plist>";
  ::setenv("KELVANE_DESKTOP_SERVICES", "", 1);

  UiThreadHost host;
  platform::Platform services;
  host.installInto(services);
  services.console = std::make_shared<Quiet>();
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = root / "App";
  options.dataDirectory = root / "data";
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  options.extraCertificateAuthorities = {backend.caCertPath()};
  platform::fillLinuxDefaults(services, options);
  if (!platform::Platform::install(services)) return 1;

  tOnUiThread = true;
  std::atomic<bool> registered{false};
  host.hostCall([&] {
    KelvaneSDK::sharedInstance().initializeSDKWithCompletionBlock([&](bool ok, const Dictionary&) { registered = ok; });
  });
  host.pumpUntil([&] { return registered.load(); }, std::chrono::seconds(30));
  if (!registered) {
    std::cerr << "bench_soak: the device did not register\n";
    return 1;
  }
  tOnUiThread = false;
  const std::string udid = kelvaneappstorage::sharedInstance().udidString().value_or("");
  tools::MessageCourier courier([] { return std::string(kApiKey); });
  courier.setBroker(tools::BrokerEndpoint::fromTestBrokerDir(broker));
  tOnUiThread = true;

  std::cout << "bench_soak: " << minutes << " minutes, a message a second, a sample every 10 s" << std::endl;
  std::vector<Sample> samples;
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(minutes * 60'000));
  std::shared_ptr<KelvaneNavigationController> inbox;
  for (int second = 0; SteadyClock::now() < end; ++second) {
    tOnUiThread = false;
    courier.publishBodies(udid, {message(second).dump()});
    tOnUiThread = true;
    host.hostCall([&] {
      auto& sdk = KelvaneSDK::sharedInstance();
      // The trigger published four seconds ago waits for this event.
      if (second >= 4 && (second - 4) % 4 == 3) sdk.addEvent("soak event " + std::to_string(second - 4));
      else sdk.addEvent(std::string("soak tick"));
      if (second % 10 == 0) sdk.startMessageQueueControllerWithFetchCompletionHandler(nullptr);
    });
    if (second % 10 == 0) {
      host.hostCall([&] {
        inbox = std::make_shared<KelvaneNavigationController>(KelvaneAppInboxTableViewController::create());
        host.surface->window()->rootViewController()->presentViewController(inbox, true);
      });
    }
    if (second % 2 == 1) host.dismissAll(16);
    host.pumpFor(std::chrono::seconds(1));
    if (second % 10 == 9) {
      tOnUiThread = false;
      Sample s;
      s.minutes = std::chrono::duration<double>(SteadyClock::now() - start).count() / 60;
      s.rssMiB = rssMiB();
      s.fds = countEntries("/proc/self/fd");
      s.threads = countEntries("/proc/self/task");
      auto& tasks = gSamples.tasks[gSamples.phase];
      s.taskP99 = percentile(tasks, 0.99);
      s.taskMax = tasks.empty() ? 0 : *std::max_element(tasks.begin(), tasks.end());
      tasks.clear();
      samples.push_back(s);
      backend.clearRequests();  // the backend's own record stays out of the figure
      backend.clearAcceptedTags();
      std::cout << std::fixed << std::setprecision(1) << "  " << s.minutes << " min: rss " << s.rssMiB
                << " MiB, fds " << s.fds << ", threads " << s.threads << std::setprecision(3) << ", UI tasks p99 "
                << s.taskP99 << " ms, max " << s.taskMax << " ms" << std::endl;
      tOnUiThread = true;
    }
  }
  tOnUiThread = false;

  std::vector<Sample> warm;
  for (const auto& s : samples)
    if (s.minutes >= 1.0) warm.push_back(s);
  if (warm.size() < 2) warm = samples;
  if (!warm.empty()) {
    const auto& a = warm.front();
    const auto& b = warm.back();
    // Resident memory rises and falls with what is on the screen and the allocator's trims: the
    // slope is taken over its upper envelope, the highest sample of each 30 seconds.
    std::vector<Sample> envelope;
    for (std::size_t i = 0; i < warm.size(); i += 3) {
      Sample top = warm[i];
      for (std::size_t j = i + 1; j < std::min(i + 3, warm.size()); ++j)
        if (warm[j].rssMiB > top.rssMiB) top = warm[j];
      envelope.push_back(top);
    }
    const double rssSlope = slopePer10Minutes(envelope, [](const Sample& s) { return s.rssMiB; });
    std::cout << std::fixed << std::setprecision(2) << "after warm-up (" << a.minutes << " to " << b.minutes
              << " min):\n  rss " << a.rssMiB << " -> " << b.rssMiB << " MiB, slope of the 30-s peaks " << rssSlope
              << " MiB per 10 min (goal <= 1)\n  fds " << a.fds << " -> " << b.fds << ", slope "
              << slopePer10Minutes(warm, [](const Sample& s) { return static_cast<double>(s.fds); })
              << " per 10 min (goal 0)\n  threads " << a.threads << " -> " << b.threads << ", slope "
              << slopePer10Minutes(warm, [](const Sample& s) { return static_cast<double>(s.threads); })
              << " per 10 min (goal 0)\n  UI tasks p99 " << std::setprecision(3) << a.taskP99 << " -> " << b.taskP99
              << " ms, max " << a.taskMax << " -> " << b.taskMax << " ms\n";
  }
  std::cout << "on the UI thread: " << gUiFsyncs << " fsync/fdatasync (of " << gAllFsyncs << "), " << gUiConnects
            << " connect, " << gUiWaits << " waiting poll\n";
  std::system((script + " stop " + broker).c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  std::cout.flush();
  std::_Exit(0);
}
