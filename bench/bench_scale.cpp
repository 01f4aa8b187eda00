// Scale: time and memory of the SDK's queues at a million items, printed as they go.
//
//   bench_scale tags [N]      N queued tags (1,000,000 by default) drain to the reference backend
//                             over HTTPS on loopback (in this process), in the SDK's batches;
//   bench_scale messages [N]  N ~1 KB inbox messages (1,000,000 by default) go through
//                             successive message-queue windows from a real broker (RabbitMQ on
//                             loopback, TLS, started here), 100,000 per window, each decoded,
//                             stored deduplicated and acknowledged.
//
// Every 100,000 items it prints the time those took, the rate, and the resident memory of the
// process (VmRSS, and the peak so far, VmHWM, from /proc/self/status). Linear work shows as a
// steady time per 100,000; flat memory as a VmRSS that stops growing after the first steps.
// Not a Google Benchmark and not part of the test suite: it runs for minutes.

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/Identity.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "reference_backend/ReferenceBackend.h"
#include "store/KelvaneStoreController.h"

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kStep = 100'000;
constexpr const char* kContact = "scale-contact";
constexpr const char* kApiKey = "scale-key";
constexpr const char* kUdid = "udid-scale";
constexpr int kBrokerPort = 12867;  // not the tests' broker (12766) nor bench_consumer's (12866)

fs::path gRoot;

class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};

// "VmRSS" or "VmHWM" of this process, in MiB.
double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    double kib = 0;
    value >> kib;
    return kib / 1024.0;
  }
  return 0;
}

// Prints one line per step of kStep items.
class Steps {
 public:
  explicit Steps(const char* what) : what_(what), last_(Clock::now()), start_(last_) {
    std::printf("%-10s %12s %12s %12s %10s %10s\n", what, "done", "s/100k", "items/s", "VmRSS MiB", "VmHWM MiB");
    std::printf("%-10s %12d %12s %12s %10.1f %10.1f\n", what_, 0, "-", "-", statusMiB("VmRSS"), statusMiB("VmHWM"));
  }
  // Called with the count done so far; prints every step crossed since the last call.
  void progress(long done) {
    while (done >= next_) {
      const auto now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - last_).count();
      std::printf("%-10s %12ld %12.2f %12.0f %10.1f %10.1f\n", what_, next_, seconds, kStep / seconds,
                  statusMiB("VmRSS"), statusMiB("VmHWM"));
      std::fflush(stdout);
      last_ = now;
      next_ += kStep;
    }
  }
  // Leaves time spent on something else (publishing the next window) out of the figures.
  void exclude(Clock::duration spent) {
    last_ += spent;
    start_ += spent;
  }
  void total(long done) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("%-10s total %ld in %.1f s (%.0f items/s)\n", what_, done, seconds,
                static_cast<double>(done) / seconds);
  }

 private:
  const char* what_;
  Clock::time_point last_, start_;
  long next_ = kStep;
};

void makeRoot() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-scale-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  fs::create_directories(gRoot / "data" / "Documents");
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// --- tags ---------------------------------------------------------------------------------

// Writes `count` queued tags straight into the store's file (setting up, not measured).
void queueTags(const fs::path& file, long count) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db));
  sqlite3_busy_timeout(db, 5000);
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO KelvaneTag (unique_contact_id, category, name, operation, value, "
                               "updated_at) VALUES (?, 'custom', ?, 'add', 42, ?)",
                               -1, &insert, nullptr));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (long i = 0; i < count; ++i) {
    const std::string name = "viewed product " + std::to_string(i % 100'000);
    sqlite3_bind_text(insert, 1, kContact, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, now - 3600 + static_cast<double>(i) * 1e-3);
    check(db, sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

long countRows(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  check(db, sqlite3_prepare_v2(db, "SELECT count(*) FROM KelvaneTag", -1, &s, nullptr));
  long n = -1;
  if (sqlite3_step(s) == SQLITE_ROW) n = static_cast<long>(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  return n;
}

int runTags(long count) {
  tools::ReferenceBackend::Options backendOptions;
  backendOptions.apiKey = "scale-api-key";
  tools::ReferenceBackend backend(backendOptions);
  backend.start();
  std::ofstream(gRoot / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>" << backend.baseUrl()
      << "</string><key>apiKey</key><string>scale-api-key</string></dict></plist>";
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  options.extraCertificateAuthorities = {backend.caCertPath()};
  auto services = platform::makeLinuxPlatform(options);
  services.console = std::make_shared<Quiet>();
  platform::Platform::install(services);
  auto& store = KelvaneStoreController::sharedInstance();
  if (!store.isAvailable()) throw std::runtime_error("the store did not open");
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string(kContact));
  std::atomic<bool> registered{false};
  KelvaneSDK::sharedInstance().initializeSDKWithCompletionBlock([&](bool ok, const Dictionary&) { registered = ok; });
  for (int i = 0; i < 500 && !registered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!registered) throw std::runtime_error("the device did not register");
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string(kContact));
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  while (client.shouldSyncTags()) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // registration's own

  const fs::path file = gRoot / "data" / "Documents" / "kelvanesdk.sqlite";
  const auto setUp = Clock::now();
  queueTags(file, count);
  std::printf("queued %ld tags in %.1f s (setting up)\n", count,
              std::chrono::duration<double>(Clock::now() - setUp).count());
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_busy_timeout(db, 5000);

  Steps steps("tags");
  std::atomic<bool> syncing{true};
  std::thread sync([&] {
    try {
      client.syncTags();
      while (client.shouldSyncTags()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } catch (...) {
    }
    syncing = false;
  });
  long drained = 0;
  while (syncing || drained < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The backend keeps what it accepted and every request: not the SDK's memory, so let go.
    backend.clearAcceptedTags();
    backend.clearRequests();
    const long left = countRows(db);
    if (left >= 0) drained = count - left;
    steps.progress(drained);
    if (!syncing && left > 0) break;
  }
  sync.join();
  steps.total(drained);
  sqlite3_close(db);
  backend.stop();
  if (drained != count) {
    std::printf("tags: %ld left in the queue\n", count - drained);
    return 1;
  }
  return 0;
}

// --- messages -----------------------------------------------------------------------------

class FrozenClock : public platform::Clock {
 public:
  Date now() const override { return Date(std::chrono::seconds(1'700'000'000)); }
};

std::vector<std::string> bodies(long count, long start) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i)
    out.push_back(Dictionary{{"id", "s-" + std::to_string(start + i)},
                             {"message_type", "inbox"},
                             {"trigger_type", nullptr},
                             {"action_tap_perform", "open_inbox"},
                             {"content_title", "Message"},
                             {"content_text", std::string(900, 'x')}}
                      .dump());
  return out;
}

int runMessages(long count, const std::string& script) {
  const std::string brokerDir = (gRoot / "broker").string();
  if (std::system((script + " start " + brokerDir + " " + std::to_string(kBrokerPort)).c_str()) != 0)
    throw std::runtime_error("the broker did not start");
  struct StopBroker {
    std::string command;
    ~StopBroker() { std::system(command.c_str()); }
  } stopBroker{script + " stop " + brokerDir};
  std::ofstream(gRoot / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>https://127.0.0.1:1/"
         "</string><key>apiKey</key><string>"
      << kApiKey << "</string><key>brokerPort</key><integer>" << kBrokerPort
      << "</integer><key>brokerCACertificate</key><string>" << brokerDir + "/certs/ca.pem"
      << "</string></dict></plist>";
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  options.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  auto p = platform::makeLinuxPlatform(options);
  // A main thread nobody pumps: each window stays open until it is closed here.
  p.clock = std::make_shared<FrozenClock>();
  p.mainThread = std::make_shared<platform::LoopExecutor>(p.clock);
  p.console = std::make_shared<Quiet>();
  platform::Platform::install(p);
  kelvaneappstorage::sharedInstance().setUdidString(std::string(kUdid));
  tools::MessageCourier courier([] { return std::string(kApiKey); });
  courier.setBroker(tools::BrokerEndpoint::fromTestBrokerDir(brokerDir));
  auto& queue = KelvaneMessageQueueController::sharedInstance();
  auto& store = KelvaneStoreController::sharedInstance();

  Steps steps("messages");
  double publishing = 0;
  long done = 0;
  for (long window = 0; done < count; ++window) {
    const long n = std::min(kStep, count - done);
    // Publishing is the broker's work, not the SDK's: left out of the time per step.
    const auto publishStart = Clock::now();
    for (long sent = 0; sent < n; sent += 5000)
      courier.publishBodies(kUdid, bodies(std::min(5000L, n - sent), done + sent));
    publishing += std::chrono::duration<double>(Clock::now() - publishStart).count();
    steps.exclude(Clock::now() - publishStart);
    const auto before = detail::messagingCounters().acknowledged;
    queue.startMessageQueueControllerWithFetchCompletionHandler(nullptr);
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (detail::messagingCounters().acknowledged < before + static_cast<std::uint64_t>(n) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto acknowledged = detail::messagingCounters().acknowledged - before;
    queue.closeConnection();
    detail::waitForMessagingIdle(std::chrono::seconds(30));
    if (acknowledged < static_cast<std::uint64_t>(n)) {
      std::printf("messages: window %ld acknowledged %llu of %ld\n", window,
                  static_cast<unsigned long long>(acknowledged), n);
      return 1;
    }
    done += n;
    steps.progress(done);
  }
  steps.total(done);
  const auto stored = store.countNotificationsWithPredicate({});
  std::printf("messages: %zu stored; publishing (left out of the figures above) took %.1f s\n", stored, publishing);
  return stored == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long count = argc > 2 ? std::stol(argv[2]) : 1'000'000;
  if ((mode != "tags" && mode != "messages") || count <= 0) {
    std::cerr << "usage: bench_scale tags|messages [count]\n";
    return 2;
  }
  int rc = 1;
  try {
    makeRoot();
    if (mode == "tags") {
      rc = runTags(count);
    } else {
      const std::string script =
          fs::canonical(fs::path(KELVANE_SOURCE_DIR) / "tools" / "test_broker" / "kelvane-test-broker.sh").string();
      rc = runMessages(count, script);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_scale: " << e.what() << "\n";
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  std::fflush(stdout);
  // The SDK's threads and singletons live for the process: leave without running destructors.
  std::_Exit(rc);
}
