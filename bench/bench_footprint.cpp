// What the SDK costs the app it lives in, each figure beside the same process before the SDK:
//  - the first KelvaneSDK::sharedInstance() on the host's thread (median of 5 fresh processes),
//    beside what installing the Linux platform took in the same processes;
//  - threads alive while idle, and resident memory, before the SDK, after it started, and after
//    10,000 inbox messages were stored and listed once;
//  - wake-ups per minute: context switches of every thread of the process (voluntary and not,
//    from /proc/self/task/*/status) over an interval, while the app is active and idle and
//    while it is in the background, beside the host alone over the same interval;
//  - the size of the shared library.
// Each measurement runs in a child process of its own (the SDK starts once per process). The
// app has no backend to reach (the configuration points at a closed port): the figures are
// those of an app that started the SDK and is left alone. Google Benchmark's flags are ignored.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A field of /proc/<path>/status, in its unit (kB for memory).
long statusField(const fs::path& status, const std::string& name) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

long residentKiB() { return statusField("/proc/self/status", "VmRSS"); }

// Context switches of every thread of the process so far, by thread id.
std::map<std::string, long> switchesByThread() {
  std::map<std::string, long> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const auto status = e.path() / "status";
    out[e.path().filename().string()] =
        statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
  }
  return out;
}

std::string threadName(const std::string& id) {
  std::ifstream in("/proc/self/task/" + id + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Wake-ups per minute of the process's threads over `seconds`, the measuring thread's own
// single sleep not counted. Threads that ended meanwhile are not counted. The threads that
// woke are listed on standard error under `label`.
double wakeupsPerMinute(int seconds, const char* label) {
  const auto before = switchesByThread();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = switchesByThread();
  long total = 0;
  std::string woke;
  for (const auto& [id, count] : after) {
    auto it = before.find(id);
    const long n = count - (it == before.end() ? 0 : it->second);
    total += n;
    if (n > 0) woke += " " + threadName(id) + (it == before.end() ? "(new)" : "") + ":" + std::to_string(n);
  }
  std::cerr << "  " << label << ", context switches by thread over " << seconds << " s:" << woke << "\n";
  total = std::max(0L, total - 2);  // this thread: going to sleep and reading /proc
  return static_cast<double>(total) * 60.0 / seconds;
}

// An application whose state the benchmark sets, as a host's lifecycle does.
class HostApplication : public platform::Application {
 public:
  platform::ApplicationState state() const override { return state_.load(); }
  void registerUserNotificationSettings(unsigned) override {}
  void registerForRemoteNotifications() override {}
  std::atomic<platform::ApplicationState> state_{platform::ApplicationState::Active};
};

std::shared_ptr<HostApplication> gApplication;

fs::path makeRoot() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-footprint-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::path root = tmpl;
  fs::create_directories(root / "App");
  // A backend that cannot be reached: nothing is exchanged while the figures are taken.
  std::ofstream(root / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>serverUrl</key><string>https://127.0.0.1:9/api/</string>"
         "<key>apiKey</key><string>footprint</string></dict></plist>\n";
  std::ofstream(root / "App" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.footprint</string>"
         "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n";
  return root;
}

void installPlatform(const fs::path& root) {
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = root / "App";
  options.dataDirectory = root / "data";
  auto services = platform::makeLinuxPlatform(options);
  struct Quiet : platform::Console {
    void log(const std::string&) override {}
  };
  services.console = std::make_shared<Quiet>();
  gApplication = std::make_shared<HostApplication>();
  services.application = gApplication;
  platform::Platform::install(services);
}

// Posts an application event on the main thread, as the host's lifecycle does, and waits for it.
void postLifecycle(const char* name, platform::ApplicationState state) {
  std::atomic<bool> done{false};
  gApplication->state_ = state;
  platform::Platform::current().mainThread->post([&] {
    platform::Platform::current().notificationCenter->post(name);
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void emit(const std::string& key, double value) { std::cout << key << " " << std::setprecision(10) << value << "\n"; }

// --- child processes -----------------------------------------------------------------------

void childStart() {
  const fs::path root = makeRoot();
  auto t0 = Clock::now();
  installPlatform(root);
  emit("install_ms", msSince(t0));
  t0 = Clock::now();
  auto& sdk = KelvaneSDK::sharedInstance();
  emit("start_ms", msSince(t0));
  // A call made at once waits for what the start left to the background; one made after the
  // host's own start-up work (here 200 ms) finds it done.
  t0 = Clock::now();
  sdk.addEvent("footprint", 1);
  emit("first_event_ms", msSince(t0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t0 = Clock::now();
  sdk.addEvent("footprint", 2);
  emit("second_event_ms", msSince(t0));
  std::cout.flush();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(0);
}

void childFootprint(int seconds) {
  const fs::path root = makeRoot();
  emit("threads_host", static_cast<double>(threadCount()));
  emit("rss_host_kib", static_cast<double>(residentKiB()));
  emit("wakeups_host", wakeupsPerMinute(std::min(seconds, 10), "host alone"));

  installPlatform(root);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  emit("threads_platform", static_cast<double>(threadCount()));
  emit("rss_platform_kib", static_cast<double>(residentKiB()));
  emit("wakeups_platform", wakeupsPerMinute(std::min(seconds, 10), "with the platform"));

  KelvaneSDK::sharedInstance();
  postLifecycle(platform::kApplicationDidBecomeActive, platform::ApplicationState::Active);
  // Past the first second's work of an activation (the screen poll, the message window).
  std::this_thread::sleep_for(std::chrono::seconds(12));
  emit("threads_started", static_cast<double>(threadCount()));
  emit("rss_started_kib", static_cast<double>(residentKiB()));
  emit("wakeups_active", wakeupsPerMinute(seconds, "SDK active and idle"));

  postLifecycle(platform::kApplicationWillResignActive, platform::ApplicationState::Background);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  emit("wakeups_background", wakeupsPerMinute(seconds, "SDK in the background"));
  emit("threads_background", static_cast<double>(threadCount()));

  postLifecycle(platform::kApplicationDidBecomeActive, platform::ApplicationState::Active);
  auto& store = KelvaneStoreController::sharedInstance();
  std::vector<KelvaneNotification> messages;
  for (int i = 0; i < 10'000; ++i) {
    auto m = KelvaneNotification::configurationFromDictionary(
        {{"id", "inbox-" + std::to_string(i)},
         {"message_type", "inbox"},
         {"content_type", "text"},
         {"content_title", "Weekend offer " + std::to_string(i)},
         {"content_text", "Twenty percent off everything in the spring collection until Sunday evening."}});
    messages.push_back(std::move(m));
  }
  store.saveNewNotifications(messages);
  messages.clear();
  messages.shrink_to_fit();
  const auto listed = KelvaneNotificationsController::getNotifications().size();
  emit("inbox_listed", static_cast<double>(listed));
  emit("rss_inbox_kib", static_cast<double>(residentKiB()));
  std::cout.flush();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(0);
}

// --- the parent ------------------------------------------------------------------------------

std::map<std::string, double> runChild(const std::string& self, const std::string& mode) {
  const std::string command = "'" + self + "' --child=" + mode;
  std::map<std::string, double> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (fields >> key >> value) out[key] = value;
  }
  ::pclose(pipe);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child=start") childStart();
    if (a.rfind("--child=footprint", 0) == 0)
      childFootprint(std::atoi(a.c_str() + 18) > 0 ? std::atoi(a.c_str() + 18) : 60);
    if (a.rfind("--interval=", 0) == 0) seconds = std::max(1, std::atoi(a.c_str() + 11));
  }

  std::vector<double> install, start, firstEvent, secondEvent;
  for (int i = 0; i < 5; ++i) {
    auto r = runChild(self, "start");
    install.push_back(r["install_ms"]);
    start.push_back(r["start_ms"]);
    firstEvent.push_back(r["first_event_ms"]);
    secondEvent.push_back(r["second_event_ms"]);
  }
  auto f = runChild(self, "footprint:" + std::to_string(seconds));

  std::cout << std::fixed << std::setprecision(2);
  std::cout << "What the SDK costs its host (Release; medians of 5 fresh processes for the start):\n";
  std::cout << "  first sharedInstance() on the host's thread: " << median(start)
            << " ms (goal <= 5 ms); installing the Linux platform before it: " << median(install)
            << " ms; an addEvent right after it: " << median(firstEvent) << " ms, another 200 ms later "
            << median(secondEvent) << " ms\n";
  std::cout << std::setprecision(0);
  std::cout << "  threads: host alone " << f["threads_host"] << ", with the platform " << f["threads_platform"]
            << ", SDK started and idle " << f["threads_started"] << " (+"
            << f["threads_started"] - f["threads_platform"] << " over the platform), in the background "
            << f["threads_background"] << "\n";
  std::cout << std::setprecision(1);
  std::cout << "  resident memory: host alone " << f["rss_host_kib"] / 1024 << " MiB, with the platform "
            << f["rss_platform_kib"] / 1024 << " MiB, SDK started " << f["rss_started_kib"] / 1024 << " MiB (+"
            << (f["rss_started_kib"] - f["rss_platform_kib"]) / 1024 << " MiB), after 10,000 inbox messages stored "
            << "and listed (" << static_cast<long>(f["inbox_listed"]) << ") " << f["rss_inbox_kib"] / 1024 << " MiB (+"
            << (f["rss_inbox_kib"] - f["rss_platform_kib"]) / 1024 << " MiB)\n";
  std::cout << std::setprecision(0);
  std::cout << "  wake-ups per minute (the SDK over " << seconds << " s, the host over " << std::min(seconds, 10)
            << " s): host alone " << f["wakeups_host"] << ", with the platform " << f["wakeups_platform"]
            << ", SDK active and idle " << f["wakeups_active"] << ", SDK in the background " << f["wakeups_background"]
            << " (goal 0 above the platform's)\n";
#ifdef KELVANE_SHARED_LIBRARY
  struct stat st {};
  if (::stat(KELVANE_SHARED_LIBRARY, &st) == 0)
    std::cout << "  shared library " << fs::path(KELVANE_SHARED_LIBRARY).filename().string() << ": "
              << std::setprecision(2) << static_cast<double>(st.st_size) / (1024.0 * 1024.0) << " MiB\n";
#endif
  return 0;
}
