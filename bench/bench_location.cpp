// Location and trigger checks, on a store file in a temporary directory:
//  - BM_NearestTwenty/N: KelvaneLocationController::updateEventTriggersWithCurrentLocation with
//    N stored geofence triggers (the index of centres read in a growing box, the rows found
//    converted and measured, the nearest 20 monitored on the Linux location manager), at
//    positions cycling through the area the geofences cover and just outside it;
//  - BM_FullScanNearestTwenty/N: the same choice reading every trigger through the SDK (what
//    each update did before the index), up to 100,000;
//  - BM_RawNearestTwenty/N: every row read with plain SQLite from the same file, coordinates
//    parsed, the same geodesic distance, std::partial_sort of the nearest 20;
//  - BM_FiringCheckNoMatch/N: KelvaneEventTriggerController::triggerEventWithTag with N stored
//    trigger messages of which none waits for that tag (expiry clean-up included);
//  - BM_RawReadAllMessages/N: reading every one of the N message rows with plain SQLite, what a
//    check that scanned the table would at least cost.
// The store is topped up between sizes (the geofences are written with plain SQLite in one
// transaction per size: the store's triggers index them as they go in). main() prints each
// figure against the full scans.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "kelvane/KelvaneNotification.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "location/KelvaneEventTriggerController.h"
#include "location/KelvaneLocationController.h"
#include "store/KelvaneStoreController.h"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

fs::path gRoot;
std::shared_ptr<platform::LoopExecutor> gMain;
const LocationCoordinate2D kHere{52.3676, 4.9041};

fs::path documents() { return gRoot / "data" / "Documents"; }

void installPlatform() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-location-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  gRoot = tmpl;
  fs::create_directories(gRoot / "App");
  fs::create_directories(documents());
  platform::LinuxPlatformOptions options;
  options.bundleDirectory = gRoot / "App";
  options.dataDirectory = gRoot / "data";
  auto services = platform::makeLinuxPlatform(options);
  struct Quiet : platform::Console {
    void log(const std::string&) override {}
  };
  services.console = std::make_shared<Quiet>();
  // The benchmark's thread is the main thread: the controller's work runs inline.
  gMain = std::make_shared<platform::LoopExecutor>(services.clock);
  services.mainThread = gMain;
  services.locationManager = std::make_shared<platform::LinuxLocationManager>(gMain);
  platform::Platform::install(services);
  if (!KelvaneStoreController::sharedInstance().isAvailable()) throw std::runtime_error("the store did not open");
}

// Geofences scattered over 100 × 100 km around the centre of Amsterdam.
std::size_t gTriggers = 0;
// False when the store already holds more than `n` (the sizes ran out of order).
bool topUpTriggers(std::size_t n) {
  if (n < gTriggers) return false;
  if (n == gTriggers) return true;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> lat(-0.45, 0.45), lon(-0.75, 0.75), radius(50, 500);
  sqlite3* db = nullptr;
  sqlite3_open_v2((documents() / "kelvanesdk.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO KLLocationEventTrigger (notification_id, trigger_type, geo_fence_type, "
                     "dot_latitude, dot_longitude, radius) VALUES (?, ?, 'dot', ?, ?, ?)",
                     -1, &s, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    auto [a, b, r] = std::tuple{lat(random), lon(random), radius(random)};
    if (i < gTriggers) continue;
    const std::string id = "fence-" + std::to_string(i);
    char latitude[32], longitude[32];
    std::snprintf(latitude, sizeof latitude, "%.6f", kHere.latitude + a);
    std::snprintf(longitude, sizeof longitude, "%.6f", kHere.longitude + b);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, i % 2 ? "enter_location" : "exit_location", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, latitude, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, longitude, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 5, std::round(r));
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_close(db);
  gTriggers = n;
  return true;
}

// The geofence sizes share one store that only grows: they must run in size order.
constexpr const char* kOutOfOrder = "the store holds more geofences than this size: run without random interleaving";

// Where the updates come from: across the area, on its edge and 30 km outside it.
const std::vector<LocationCoordinate2D> kPositions = {{52.3676, 4.9041}, {52.10, 4.40},   {52.70, 5.50},  {51.95, 4.20},
                                                      {52.80, 4.20},     {52.3676, 5.65}, {51.65, 4.9041}};

std::size_t gMessages = 0;
void topUpMessages(std::size_t n) {
  auto& store = KelvaneStoreController::sharedInstance();
  for (std::size_t i = gMessages; i < n; ++i) {
    auto m = KelvaneNotification::configurationFromDictionary({{"id", "message-" + std::to_string(i)},
                                                               {"message_type", "push"},
                                                               {"trigger_type", "set_tag"},
                                                               {"trigger_tag", "tag-" + std::to_string(i)},
                                                               {"content_text", "Hello"},
                                                               {"expires_at", "2099-01-01T00:00:00.000Z"}});
    store.saveNotification(m);
  }
  gMessages = std::max(gMessages, n);
}

void BM_NearestTwenty(benchmark::State& state) {
  if (!topUpTriggers(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError(kOutOfOrder);
    return;
  }
  auto& controller = KelvaneLocationController::sharedInstance();
  std::size_t next = 0, regions = 20;
  for (auto _ : state) {
    platform::Location here;
    here.coordinate = kPositions[next++ % kPositions.size()];
    controller.updateEventTriggersWithCurrentLocation(here);
    regions = std::min(regions, controller.locationManager()->monitoredRegions().size());
  }
  if (regions != 20) state.SkipWithError("not 20 regions");
}

void BM_FullScanNearestTwenty(benchmark::State& state) {
  if (!topUpTriggers(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError(kOutOfOrder);
    return;
  }
  auto& triggers = KelvaneEventTriggerController::sharedInstance();
  std::size_t next = 0, chosen = 20;
  for (auto _ : state) {
    auto nearest = KelvaneLocationController::nearestOf(triggers.getLocationEventTriggers(),
                                                        kPositions[next++ % kPositions.size()], 20);
    chosen = std::min(chosen, nearest.size());
    benchmark::DoNotOptimize(nearest.data());
  }
  if (chosen != 20) state.SkipWithError("not 20 triggers");
}

struct RawTrigger {
  std::string id;
  std::string type;
  double latitude, longitude, radius, distance;
};

void BM_RawNearestTwenty(benchmark::State& state) {
  if (!topUpTriggers(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError(kOutOfOrder);
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2((documents() / "kelvanesdk.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT notification_id, trigger_type, dot_latitude, dot_longitude, radius "
                     "FROM KLLocationEventTrigger",
                     -1, &s, nullptr);
  std::size_t chosen = 0;
  for (auto _ : state) {
    std::vector<RawTrigger> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      RawTrigger t;
      t.id = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      t.type = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      t.latitude = std::strtod(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), nullptr);
      t.longitude = std::strtod(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)), nullptr);
      t.radius = sqlite3_column_double(s, 4);
      t.distance = platform::distanceBetween({t.latitude, t.longitude}, kHere);
      rows.push_back(std::move(t));
    }
    sqlite3_reset(s);
    const std::size_t n = std::min<std::size_t>(20, rows.size());
    std::partial_sort(rows.begin(), rows.begin() + static_cast<long>(n), rows.end(),
                      [](const RawTrigger& a, const RawTrigger& b) { return a.distance < b.distance; });
    chosen = n;
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (chosen != 20) state.SkipWithError("not 20 rows");
}

void BM_FiringCheckNoMatch(benchmark::State& state) {
  topUpMessages(static_cast<std::size_t>(state.range(0)));
  auto& triggers = KelvaneEventTriggerController::sharedInstance();
  for (auto _ : state) triggers.triggerEventWithTag("nobody waits for this tag");
}

void BM_RawReadAllMessages(benchmark::State& state) {
  topUpMessages(static_cast<std::size_t>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2((documents() / "kelvanesdk.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM KelvaneNotification", -1, &s, nullptr);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
      ++rows;
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}

// Keeps every result's real time per iteration (seconds) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the run itself, or the median of its repetitions.
    for (auto& r : runs) {
      if (r.iterations == 0 || r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median)
        times[r.run_name.str()] = r.GetAdjustedRealTime() * unitSeconds(r.time_unit);
    }
  }
  static double unitSeconds(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1e-9;
      case benchmark::kMicrosecond:
        return 1e-6;
      case benchmark::kMillisecond:
        return 1e-3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  installPlatform();
  // Each size runs against the full scans before the store grows to the next size.
  for (long n : {1'000L, 10'000L, 100'000L, 1'000'000L}) {
    benchmark::RegisterBenchmark("BM_NearestTwenty", BM_NearestTwenty)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (n <= 100'000)
      benchmark::RegisterBenchmark("BM_FullScanNearestTwenty", BM_FullScanNearestTwenty)
          ->Arg(n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    benchmark::RegisterBenchmark("BM_RawNearestTwenty", BM_RawNearestTwenty)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (long n : {1'000L, 10'000L, 100'000L}) {
    benchmark::RegisterBenchmark("BM_FiringCheckNoMatch", BM_FiringCheckNoMatch)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_RawReadAllMessages", BM_RawReadAllMessages)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::cout << "\nAgainst the floor measured in this run:\n";
  auto timeOf = [&](const std::string& name) {
    auto it = collector.times.find(name + "/real_time");
    return it == collector.times.end() ? -1.0 : it->second;
  };
  for (const char* n : {"1000", "10000", "100000", "1000000"}) {
    const double own = timeOf(std::string("BM_NearestTwenty/") + n);
    const double full = timeOf(std::string("BM_FullScanNearestTwenty/") + n);
    const double raw = timeOf(std::string("BM_RawNearestTwenty/") + n);
    if (own < 0 || raw < 0) continue;
    std::cout << "  nearest 20 of " << std::setw(7) << n << " triggers: " << std::fixed << std::setprecision(3)
              << own * 1e3 << " ms per update";
    if (full > 0) std::cout << ", full scan through the SDK " << full * 1e3 << " ms (" << full / own << "x)";
    std::cout << ", raw full scan " << raw * 1e3 << " ms (" << raw / own << "x)\n";
  }
  const double at100k = timeOf("BM_NearestTwenty/100000"), at1m = timeOf("BM_NearestTwenty/1000000");
  if (at100k > 0 && at1m > 0)
    std::cout << "  1,000,000 against 100,000 geofences: " << std::setprecision(2) << at1m / at100k << "x\n";
  for (const char* n : {"1000", "10000", "100000"}) {
    auto own = collector.times.find(std::string("BM_FiringCheckNoMatch/") + n + "/real_time");
    auto raw = collector.times.find(std::string("BM_RawReadAllMessages/") + n + "/real_time");
    if (own != collector.times.end() && raw != collector.times.end())
      std::cout << "  firing check with " << std::setw(6) << n << " messages: " << std::fixed << std::setprecision(1)
                << own->second * 1e6 << " us, reading every row " << raw->second * 1e6
                << " us: " << std::setprecision(3) << own->second / raw->second << "x\n";
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  return 0;
}
