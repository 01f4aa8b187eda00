// Store throughput, all on files in one temporary directory:
//  - BM_SaveTag: KelvaneStoreController::saveTag, one committed transaction per tag;
//  - BM_RawInsertCommit: the same row with plain SQLite (BEGIN, INSERT, COMMIT) into a table of
//    the same shape in a second database with the store's durability settings (WAL,
//    synchronous=NORMAL), as the floor the store's own work is measured against;
//  - BM_AddEvent: KelvaneSDK::addEvent, the facade's enqueue (validation, record, commit), measured
//    against BM_RawInsertCommit, and BM_AddEventAgainstRawInTurns: the two alternately, each
//    timed on its own, with their ratio and the difference ("over_raw_us"). These three run twice:
//    first in a child process with their files on tmpfs (/dev/shm), where a commit costs little
//    and the SDK's own work shows most, then with the others in the temporary directory (TMPDIR,
//    /tmp by default: the ordinary disk);
//  - BM_DrainQueue/N: syncTags until a queue of N tags has reached the reference backend over
//    HTTPS on loopback (in this process) and left the store;
//  - BM_DeleteAcceptedBatch/N: deleteTags of N accepted rows while another thread enqueues
//    through the facade; "longest_enqueue_ms" is the longest that thread waited for one enqueue;
//  - BM_InboxListing/N: KelvaneNotificationsController::getNotifications over N stored messages
//    of the current contact, against BM_InboxListingRawSelect/N: the store's query for it run
//    through the SQLite C API, reading every column of every row.

#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/Identity.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "model/KelvaneTag.h"
#include "reference_backend/ReferenceBackend.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

fs::path gRoot;
std::unique_ptr<tools::ReferenceBackend> gBackend;
fs::path documents() { return gRoot / "data" / "Documents"; }

constexpr const char* kContact = "bench-contact";

void installPlatform() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  fs::create_directories(documents());
  tools::ReferenceBackend::Options backendOptions;
  backendOptions.apiKey = "bench-api-key";
  gBackend = std::make_unique<tools::ReferenceBackend>(backendOptions);
  gBackend->start();
  std::ofstream(gRoot / "App" / "KelvaneConfig.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serverUrl</key><string>" << gBackend->baseUrl()
      << "</string><key>apiKey</key><string>bench-api-key</string></dict></plist>";
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  options.extraCertificateAuthorities = {gBackend->caCertPath()};
  auto services = platform::makeLinuxPlatform(options);
  struct Quiet : platform::Console {
    void log(const std::string&) override {}
  };
  services.console = std::make_shared<Quiet>();
  platform::Platform::install(services);
  if (!KelvaneStoreController::sharedInstance().isAvailable()) throw std::runtime_error("the store did not open");
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string(kContact));
  std::atomic<bool> registered{false};
  KelvaneSDK::sharedInstance().initializeSDKWithCompletionBlock([&](bool ok, const Dictionary&) { registered = ok; });
  for (int i = 0; i < 500 && !registered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!registered) throw std::runtime_error("the device did not register");
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string(kContact));  // registration replaced it
}

KelvaneTag benchTag() {
  KelvaneTag tag("custom", "viewed product 12345");
  tag.setUnique_contact_id(std::string(kContact));
  tag.setOperation(std::string("add"));
  tag.setValue(42);
  tag.setUpdated_at(std::chrono::system_clock::now());
  return tag;
}

void BM_SaveTag(benchmark::State& state) {
  auto& store = KelvaneStoreController::sharedInstance();
  const KelvaneTag tag = benchTag();
  for (auto _ : state) store.saveTag(tag);
  state.SetItemsProcessed(state.iterations());
  store.deleteAllTags();
}
BENCHMARK(BM_SaveTag)->UseRealTime();

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawInsertCommit(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open((documents() / "raw-baseline.sqlite").c_str(), &db));
  check(db, sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                         "CREATE TABLE IF NOT EXISTS KelvaneTag (rowid INTEGER PRIMARY KEY, unique_contact_id TEXT,"
                         " category TEXT, name TEXT, operation TEXT, value NUMERIC, updated_at REAL);"
                         "CREATE INDEX IF NOT EXISTS KelvaneTag_updated_at ON KelvaneTag(updated_at);"
                         "CREATE INDEX IF NOT EXISTS KelvaneTag_operation ON KelvaneTag(operation);",
                         nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO KelvaneTag (unique_contact_id, category, name, operation, value, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                               -1, &insert, nullptr));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto _ : state) {
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    sqlite3_bind_text(insert, 1, kContact, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "custom", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "viewed product 12345", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "add", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 42);
    sqlite3_bind_double(insert, 6, now);
    check(db, sqlite3_step(insert));
    sqlite3_reset(insert);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_exec(db, "DELETE FROM KelvaneTag", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}
BENCHMARK(BM_RawInsertCommit)->UseRealTime();

void BM_AddEvent(benchmark::State& state) {
  auto& sdk = KelvaneSDK::sharedInstance();
  const std::string name = "viewed product 12345";
  for (auto _ : state) {
    if (!sdk.addEvent(name, 42)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
  KelvaneStoreController::sharedInstance().deleteAllTags();
}
BENCHMARK(BM_AddEvent)->UseRealTime();

// Replaces the queue with `count` fresh tags, written in one transaction of a connection of
// its own (setting up, not measured).
// The two enqueues in turns, each timed on its own: the facade's addEvent and the raw
// insert+commit of BM_RawInsertCommit. On a shared machine the load changes from second to
// second; taking both in the same instants gives a ratio the load does not tilt.
// "ratio" is raw time / facade time (1 = as fast as the raw insert).
void BM_AddEventAgainstRawInTurns(benchmark::State& state) {
  auto& sdk = KelvaneSDK::sharedInstance();
  sqlite3* db = nullptr;
  check(db, sqlite3_open((documents() / "raw-baseline.sqlite").c_str(), &db));
  check(db, sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                         "CREATE TABLE IF NOT EXISTS KelvaneTag (rowid INTEGER PRIMARY KEY, unique_contact_id TEXT,"
                         " category TEXT, name TEXT, operation TEXT, value NUMERIC, updated_at REAL);"
                         "CREATE INDEX IF NOT EXISTS KelvaneTag_updated_at ON KelvaneTag(updated_at);"
                         "CREATE INDEX IF NOT EXISTS KelvaneTag_operation ON KelvaneTag(operation);",
                         nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO KelvaneTag (unique_contact_id, category, name, operation, value, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                               -1, &insert, nullptr));
  const std::string name = "viewed product 12345";
  double facade = 0, raw = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (!sdk.addEvent(name, 42)) state.SkipWithError("refused");
    auto middle = std::chrono::steady_clock::now();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    sqlite3_bind_text(insert, 1, kContact, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "custom", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "add", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 42);
    sqlite3_bind_double(insert, 6, now);
    check(db, sqlite3_step(insert));
    sqlite3_reset(insert);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    auto end = std::chrono::steady_clock::now();
    facade += std::chrono::duration<double>(middle - begin).count();
    raw += std::chrono::duration<double>(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["facade_us"] = facade / n * 1e6;
  state.counters["raw_us"] = raw / n * 1e6;
  state.counters["ratio"] = facade > 0 ? raw / facade : 0;
  state.counters["over_raw_us"] = (facade - raw) / n * 1e6;
  sqlite3_finalize(insert);
  sqlite3_exec(db, "DELETE FROM KelvaneTag", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  KelvaneStoreController::sharedInstance().deleteAllTags();
}
BENCHMARK(BM_AddEventAgainstRawInTurns)->UseRealTime();

void queueTags(std::int64_t count) {
  KelvaneStoreController::sharedInstance().deleteAllTags();
  sqlite3* db = nullptr;
  check(db, sqlite3_open((documents() / "kelvanesdk.sqlite").c_str(), &db));
  sqlite3_busy_timeout(db, 5000);
  check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO KelvaneTag (unique_contact_id, category, name, operation, value, "
                               "updated_at) VALUES (?, 'custom', 'viewed product 12345', 'add', 42, ?)",
                               -1, &insert, nullptr));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::int64_t i = 0; i < count; ++i) {
    sqlite3_bind_text(insert, 1, kContact, -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, now + static_cast<double>(i) * 1e-3);
    check(db, sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

void BM_DeleteAcceptedBatch(benchmark::State& state) {
  auto& store = KelvaneStoreController::sharedInstance();
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queueTags(state.range(0));
    const auto accepted = store.getTags();
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::thread enqueuer([&] {
      while (!done) {
        const auto begin = std::chrono::steady_clock::now();
        KelvaneSDK::sharedInstance().addEvent(std::string("queued meanwhile"), 1);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (started) longest = std::max(longest, waited);
      }
    });
    started = true;
    state.ResumeTiming();
    store.deleteTags(accepted);
    state.PauseTiming();
    done = true;
    enqueuer.join();
    if (store.getTags().size() >= static_cast<std::size_t>(state.range(0))) state.SkipWithError("rows were left");
    state.ResumeTiming();
  }
  state.counters["longest_enqueue_ms"] = longest * 1e3;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  store.deleteAllTags();
}
BENCHMARK(BM_DeleteAcceptedBatch)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DrainQueue(benchmark::State& state) {
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  const auto count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    queueTags(count);
    gBackend->clearAcceptedTags();
    gBackend->clearRequests();
    state.ResumeTiming();
    client.syncTags();
    while (client.shouldSyncTags()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (gBackend->acceptedTags().size() != static_cast<std::size_t>(count)) state.SkipWithError("tags went missing");
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DrainQueue)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

KelvaneNotification benchMessage(std::size_t i) {
  Dictionary payload = {
      {"id", i},
      {"message_type", "inbox"},
      {"contact_id", kContact},
      {"content_type", "text"},
      {"content_title", "Weekend offer " + std::to_string(i)},
      {"content_text", "Twenty percent off everything in the spring collection until Sunday evening."},
      {"content_image", "https://cdn.example.com/images/offer-" + std::to_string(i % 50) + ".png"},
      {"action_tap_perform", "deep_link"},
      {"action_tap_url", "shop://offers/" + std::to_string(i)},
      {"action_tap_tracker_tag", "offer_tap"},
  };
  auto message = KelvaneNotification::configurationFromDictionary(payload);
  message.setDeliver_at(Date(std::chrono::seconds(1'700'000'000 + static_cast<long long>(i % 5000))));
  return message;
}

// Each size lists the messages of a contact of its own, so the sizes can run in any order
// (repetitions interleaved) over one store.
std::string inboxContact(std::int64_t size) { return "bench-inbox-" + std::to_string(size); }

void fillInbox(std::int64_t size) {
  auto& store = KelvaneStoreController::sharedInstance();
  const std::string contact = inboxContact(size);
  const auto have = store.countNotificationsWithPredicate(StorePredicate::equal("contact_id", contact));
  for (auto i = static_cast<std::int64_t>(have); i < size; ++i) {
    auto message = benchMessage(static_cast<std::size_t>(i));
    message.setContact_id(contact);
    store.saveNotification(message);
  }
}

void BM_InboxListing(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  fillInbox(state.range(0));
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(inboxContact(state.range(0)));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = KelvaneNotificationsController::getNotifications();
    listed = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string(kContact));
  if (listed != wanted) {
    std::cerr << "listed " << listed << " of " << wanted << "\n";
    state.SkipWithError("the inbox did not list every stored message");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wanted));
}
BENCHMARK(BM_InboxListing)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor of the listing: the store's query for the inbox (the same columns, join, filter
// and order; keep it in step with the store's) through the SQLite C API on a connection of
// its own, reading every column of every row.
constexpr const char* kInboxSelect =
    "SELECT e.rowid, e.notification_id, e.message_type, e.appearance, e.recipient_type, e.segment_id, e.device_id, "
    "e.contact_id, e.content_type, e.content_title, e.content_text, e.content_image, e.content_html, "
    "e.action_tap_perform, e.action_tap_url, e.action_tap_tracker_tag, e.action_button_one_perform, "
    "e.action_button_one_url, e.action_button_one_tracker_tag, e.action_button_two_perform, e.action_button_two_url, "
    "e.action_button_two_tracker_tag, e.trigger_type, e.trigger_tag, e.trigger_cool_down, e.trigger_delay, "
    "e.deliver_at, e.expires_at, e.triggered_at, e.is_read, e.trigger_geo_fence, r0.rowid, r0.geo_fence_type, "
    "r0.dot_latitude, r0.dot_longitude, r0.radius FROM \"KelvaneNotification\" e LEFT JOIN "
    "\"KelvaneTriggerGeoFence\" r0 ON r0.rowid = e.\"trigger_geo_fence\" WHERE e.\"contact_id\" = ? OR "
    "e.\"contact_id\" = ? ORDER BY typeof(e.deliver_at) NOT IN ('integer', 'real'), e.deliver_at DESC, e.rowid DESC";

void BM_InboxListingRawSelect(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  fillInbox(state.range(0));
  const std::string contact = inboxContact(state.range(0));
  const std::string backendContact = kelvaneappstorage::sharedInstance().ucidString().value_or("");
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2((documents() / "kelvanesdk.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* select = nullptr;
  check(db, sqlite3_prepare_v2(db, kInboxSelect, -1, &select, nullptr));
  std::size_t listed = 0;
  for (auto _ : state) {
    sqlite3_bind_text(select, 1, contact.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(select, 2, backendContact.c_str(), -1, SQLITE_STATIC);
    std::size_t rows = 0, bytes = 0;
    double numbers = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      ++rows;
      const int columns = sqlite3_column_count(select);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(select, c)) {
          case SQLITE_INTEGER: numbers += static_cast<double>(sqlite3_column_int64(select, c)); break;
          case SQLITE_FLOAT: numbers += sqlite3_column_double(select, c); break;
          case SQLITE_TEXT:
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
            benchmark::DoNotOptimize(sqlite3_column_text(select, c));
            break;
          default: break;
        }
      }
    }
    check(db, rc);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(numbers);
    listed = rows;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (listed != wanted) state.SkipWithError("the query did not read every stored message");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wanted));
}
BENCHMARK(BM_InboxListingRawSelect)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

// The file system the files of this run live on, for the reader of the figures.
std::string medium(const fs::path& dir) {
  struct statfs fsInfo {};
  if (::statfs(dir.c_str(), &fsInfo) != 0) return "unknown";
  if (fsInfo.f_type == TMPFS_MAGIC) return "tmpfs (memory)";
  return "a disk file system (type 0x" + [&] {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(fsInfo.f_type));
    return std::string(hex);
  }() + ")";
}

// The enqueue is measured on two media: a commit on a fast medium costs little, and there the
// SDK's own work shows most. A child process runs the enqueue benchmarks with its files on
// tmpfs (/dev/shm) first; this process then runs every benchmark in the temporary directory.
void runEnqueueOnTmpfs(int argc, char** argv) {
  if (std::getenv("KELVANE_BENCH_TMPFS_CHILD") || !fs::is_directory("/dev/shm")) return;
  std::cout << "== the enqueue with its files on /dev/shm ==" << std::endl;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    ::setenv("KELVANE_BENCH_TMPFS_CHILD", "1", 1);
    std::vector<char*> args(argv, argv + argc);
    std::string filter = "--benchmark_filter=BM_RawInsertCommit|BM_AddEvent/|BM_AddEventAgainstRawInTurns";
    args.push_back(filter.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    ::_exit(127);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  std::cout << "== every benchmark with its files in " << fs::temp_directory_path().string() << " ==" << std::endl;
}

int main(int argc, char** argv) {
  runEnqueueOnTmpfs(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    installPlatform();
    std::cout << "files on " << medium(gRoot) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "bench_store: " << e.what() << "\n";
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  return 0;
}
