// The message-queue consumer against a real broker (RabbitMQ on loopback, TLS with client
// certificates, started here with tools/test_broker/kelvane-test-broker.sh on port 12866):
//  - BM_BareConsumer/N: a bare rabbitmq-c consumer with the same TLS, prefetch and batched
//    manual acknowledgements, reading N ~1 KB messages and doing nothing with them: the baseline;
//  - BM_FloorConsumer/N: the floor of a correct at-least-once consumer: the bare consumer plus
//    the storage such a consumer must do, with plain SQLite and no SDK code: each group of
//    messages (as many as the SDK's, kConsumerGroup) decoded with nlohmann-json, inserted in one
//    transaction (the same inbox rows and recent-id rows as the SDK's, in a store made by the
//    SDK's own migrations and opened with its settings: WAL, synchronous=NORMAL, foreign keys;
//    one prepared statement each) and acknowledged after the commit;
//  - BM_SdkConsumer/N: the SDK's window draining N ~1 KB inbox messages: each is decoded, told
//    to the delegate, stored in the inbox (deduplicated by id) and then acknowledged;
//  - BM_OneWindow/N: one ten-second window against a backlog of N, more than a window drains:
//    the messages it acted on and acknowledged;
//  - BM_DecodeBody/<body>/{nlohmann,sdk}: a delivery body decoded into its message without the
//    broker, by nlohmann-json's parser behind the nesting pre-scan (the baseline) and by the
//    SDK's decoder: the benchmark's ~1 KB inbox body and a push body of escapes, non-ASCII text,
//    numbers and nesting.
// The first two report messages per second, peak resident memory while draining and the CPU
// time per message of this process and of the broker. The summary prints the medians of the
// SDK's rate as ratios of the bare consumer's and of the floor's, the SDK's CPU per message as
// a ratio of the floor's (all measured in the same run), and the median of what one window
// drained.

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/Identity.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "store/KelvaneStoreController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"
#include "support/JsonReference.h"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

constexpr int kPort = 12866;
constexpr const char* kApiKey = "bench-key";
constexpr const char* kUdid = "udid-bench";
fs::path gRoot;
std::string gScript;
std::unique_ptr<tools::MessageCourier> gCourier;
// Each repetition's result by benchmark; the summary takes their medians.
std::map<std::string, std::vector<double>> gRates, gCpu;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

class FrozenClock : public platform::Clock {
 public:
  Date now() const override { return Date(std::chrono::seconds(1'700'000'000)); }
};
class Quiet : public platform::Console {
 public:
  void log(const std::string&) override {}
};

std::vector<std::string> bodies(int count, int start) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Dictionary{{"id", "b-" + std::to_string(start + i)},
                             {"message_type", "inbox"},
                             {"trigger_type", nullptr},
                             {"action_tap_perform", "open_inbox"},
                             {"content_title", "Message"},
                             {"content_text", std::string(900, 'x')}}
                      .dump());
  return out;
}

// Publishes `count` messages with ids never published before in this run: the SDK recognises
// an id it acted on lately (and acknowledges it without storing it again).
void publish(int count) {
  static int next = 0;
  const int start = next;
  next += count;
  for (int done = 0; done < count; done += 5000) gCourier->publishBodies(kUdid, bodies(std::min(5000, count - done), start + done));
}

// CPU seconds (user + system) a process has used so far, from /proc/<pid>/stat.
double cpuSeconds(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string brokerPid() {
  std::ifstream in(gRoot / "broker" / "rabbit.pid");
  std::string pid;
  in >> pid;
  return pid;
}

// CPU microseconds per message of this process and of the broker while `work` runs.
struct CpuUse {
  double self = 0, broker = 0;
};
template <class F>
CpuUse cpuPerMessage(int messages, F&& work) {
  const std::string broker = brokerPid();
  const double self0 = cpuSeconds("self"), broker0 = cpuSeconds(broker);
  work();
  return {(cpuSeconds("self") - self0) * 1e6 / messages, (cpuSeconds(broker) - broker0) * 1e6 / messages};
}

// Peak resident memory while `work` runs, sampled every 20 ms.
template <class F>
double peakRssMiB(F&& work) {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    const long page = ::sysconf(_SC_PAGESIZE);
    while (!stop) {
      std::ifstream statm("/proc/self/statm");
      long size = 0, resident = 0;
      statm >> size >> resident;
      peak = std::max(peak.load(), resident * page);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  work();
  stop = true;
  sampler.join();
  return static_cast<double>(peak.load()) / (1024.0 * 1024.0);
}

void setUp() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-mq-XXXXXX").string();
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
  // A main thread nobody pumps: the window stays open until the benchmark closes it.
  p.clock = std::make_shared<FrozenClock>();
  p.mainThread = std::make_shared<platform::LoopExecutor>(p.clock);
  p.console = std::make_shared<Quiet>();
  platform::Platform::install(p);
  kelvaneappstorage::sharedInstance().setUdidString(std::string(kUdid));
  gCourier = std::make_unique<tools::MessageCourier>([] { return std::string(kApiKey); });
  gCourier->setBroker(tools::BrokerEndpoint::fromTestBrokerDir(broker));
}

void tearDown() {
  gCourier.reset();
  std::system((gScript + " stop " + (gRoot / "broker").string()).c_str());
  std::error_code ec;
  fs::remove_all(gRoot, ec);
}

// The counters of one draining run, and its rate for the summary under `key`.
void report(benchmark::State& state, const std::string& key, double seconds, int messages, double rssMiB,
            const CpuUse& cpu) {
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = messages / seconds;
  state.counters["peak_rss_MiB"] = rssMiB;
  state.counters["cpu_us_per_msg"] = cpu.self;
  state.counters["broker_cpu_us_per_msg"] = cpu.broker;
  gRates[key].push_back(messages / seconds);
  gCpu[key].push_back(cpu.self);
}

// Empties the inbox, publishes a backlog of `n` messages and opens the SDK's window;
// `whileOpen(before)` runs while it is open (`before`: the acknowledgements counted until then).
// The window is then closed and its end waited for. Returns the messages it acknowledged.
template <class F>
std::uint64_t withWindowOn(int n, F&& whileOpen) {
  auto& queue = KelvaneMessageQueueController::sharedInstance();
  KelvaneStoreController::sharedInstance().deleteAllNotifications();
  publish(n);
  const auto before = detail::messagingCounters().acknowledged;
  queue.startMessageQueueControllerWithFetchCompletionHandler(nullptr);
  whileOpen(before);
  queue.closeConnection();
  detail::waitForMessagingIdle(std::chrono::seconds(30));
  return detail::messagingCounters().acknowledged - before;
}

// A rabbitmq-c consumer of the device's queue with the SDK's TLS, prefetch and manual
// acknowledgements.
amqp_connection_state_t bareConsumer() {
  const std::string certs = (gRoot / "broker" / "certs").string();
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_ssl_socket_new(conn);
  amqp_ssl_socket_set_verify_peer(socket, 0);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  amqp_ssl_socket_set_key(socket, (certs + "/client.pem").c_str(), (certs + "/client.key").c_str());
  amqp_socket_open(socket, "127.0.0.1", kPort);
  amqp_login(conn, "klmsg", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "quietotter", "k3m9q2vhz7xwp4rt");
  amqp_channel_open(conn, 1);
  amqp_basic_qos(conn, 1, 0, detail::kConsumerPrefetch, 0);
  const std::string queue = std::string(kApiKey) + "." + kUdid;
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  return conn;
}

void closeConsumer(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

void BM_BareConsumer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    publish(n);
    amqp_connection_state_t conn = bareConsumer();
    int received = 0;
    std::uint64_t last = 0, acked = 0;
    double seconds = 0, rss = 0;
    const CpuUse cpu = cpuPerMessage(n, [&] { rss = peakRssMiB([&] {
      auto start = std::chrono::steady_clock::now();
      while (received < n) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(conn);
        timeval wait{5, 0};
        if (amqp_consume_message(conn, &envelope, &wait, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        last = envelope.delivery_tag;
        amqp_destroy_envelope(&envelope);
        ++received;
        if (last - acked >= detail::kConsumerGroup || received == n) {
          amqp_basic_ack(conn, 1, last, 1);
          acked = last;
        }
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }); });
    closeConsumer(conn);
    if (received != n) state.SkipWithError("the bare consumer did not receive every message");
    report(state, "bare/" + std::to_string(n), seconds, received, rss, cpu);
  }
}

// The floor's store: a file made by the SDK's migrations (resources/store/*.sql, in order) and
// opened with the SDK's settings.
class FloorStore {
 public:
  FloorStore() {
    const fs::path file = gRoot / "floor.sqlite";
    fs::remove(file);
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("the floor's store did not open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
    std::vector<fs::path> migrations;
    for (const auto& e : fs::directory_iterator(fs::path(KELVANE_SOURCE_DIR) / "resources" / "store"))
      if (e.path().extension() == ".sql") migrations.push_back(e.path());
    std::sort(migrations.begin(), migrations.end());
    for (const auto& m : migrations) {
      std::ifstream in(m);
      std::stringstream sql;
      sql << in.rdbuf();
      exec(sql.str());
    }
    insertMessage_ = prepare(
        "INSERT INTO KelvaneNotification (notification_id, message_type, contact_id, content_title, content_text, "
        "action_tap_perform, trigger_type, deliver_at, is_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insertRecent_ = prepare("INSERT OR IGNORE INTO KelvaneRecentMessage (kind, message_id) VALUES (?, ?)");
  }
  ~FloorStore() {
    sqlite3_finalize(insertMessage_);
    sqlite3_finalize(insertRecent_);
    sqlite3_close(db_);
  }
  void clear() { exec("DELETE FROM KelvaneNotification; DELETE FROM KelvaneRecentMessage"); }

  // One group: decoded, stored in one transaction. False when anything failed.
  bool storeGroup(const std::vector<std::string>& bodies) {
    bool ok = exec("BEGIN");
    for (const auto& body : bodies) {
      const Dictionary m = Dictionary::parse(body, nullptr, false);
      if (!m.is_object()) return false;
      const std::string id = m.value("id", ""), type = m.value("message_type", "");
      const std::string title = m.value("content_title", ""), text = m.value("content_text", "");
      const std::string perform = m.value("action_tap_perform", "");
      sqlite3_bind_text(insertMessage_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertMessage_, 2, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
      sqlite3_bind_null(insertMessage_, 3);
      sqlite3_bind_text(insertMessage_, 4, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertMessage_, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertMessage_, 6, perform.data(), static_cast<int>(perform.size()), SQLITE_STATIC);
      sqlite3_bind_null(insertMessage_, 7);
      sqlite3_bind_double(insertMessage_, 8, 1'700'000'000.0);
      sqlite3_bind_int(insertMessage_, 9, 0);
      ok = sqlite3_step(insertMessage_) == SQLITE_DONE && ok;
      sqlite3_reset(insertMessage_);
      sqlite3_bind_text(insertRecent_, 1, "inbox", 5, SQLITE_STATIC);
      sqlite3_bind_text(insertRecent_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      ok = sqlite3_step(insertRecent_) == SQLITE_DONE && ok;
      sqlite3_reset(insertRecent_);
    }
    return exec("COMMIT") && ok;
  }

 private:
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("the floor cannot prepare: ") + sqlite3_errmsg(db_));
    return s;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insertMessage_ = nullptr;
  sqlite3_stmt* insertRecent_ = nullptr;
};

void BM_FloorConsumer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static FloorStore* store = new FloorStore();
  for (auto _ : state) {
    store->clear();
    publish(n);
    amqp_connection_state_t conn = bareConsumer();
    int received = 0;
    bool stored = true;
    double seconds = 0, rss = 0;
    const CpuUse cpu = cpuPerMessage(n, [&] { rss = peakRssMiB([&] {
      auto start = std::chrono::steady_clock::now();
      std::vector<std::string> group;
      std::uint64_t last = 0;
      while (received < n) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(conn);
        timeval wait{5, 0};
        if (amqp_consume_message(conn, &envelope, &wait, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        last = envelope.delivery_tag;
        group.emplace_back(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
        amqp_destroy_envelope(&envelope);
        ++received;
        if (group.size() >= detail::kConsumerGroup || received == n) {
          stored = store->storeGroup(group) && stored;  // stored, then acknowledged
          group.clear();
          amqp_basic_ack(conn, 1, last, 1);
        }
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }); });
    closeConsumer(conn);
    if (received != n) state.SkipWithError("the floor consumer did not receive every message");
    if (!stored) state.SkipWithError("the floor consumer could not store every message");
    report(state, "floor/" + std::to_string(n), seconds, received, rss, cpu);
  }
}

void BM_SdkConsumer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double seconds = 0, rss = 0;
    CpuUse cpu;
    withWindowOn(n, [&](std::uint64_t before) {
      cpu = cpuPerMessage(n, [&] { rss = peakRssMiB([&] {
        auto start = std::chrono::steady_clock::now();
        while (detail::messagingCounters().acknowledged < before + n)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }); });
    });
    if (KelvaneStoreController::sharedInstance().countNotificationsWithPredicate({}) != static_cast<std::size_t>(n))
      state.SkipWithError("not every message was stored");
    report(state, "sdk/" + std::to_string(n), seconds, n, rss, cpu);
  }
}

// One window of ten seconds against a backlog larger than it can drain: the messages acted on
// and acknowledged from the window's opening to its close, measured rather than extrapolated.
void BM_OneWindow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The window's own close waits on the main thread's clock, which this benchmark freezes;
    // it is closed after ten seconds of real time instead.
    const auto drained = withWindowOn(n, [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::seconds(10)); });
    gCourier->purge(kUdid);
    if (drained >= static_cast<std::uint64_t>(n)) state.SkipWithError("the backlog was smaller than one window");
    state.SetIterationTime(10);
    state.counters["messages_in_window"] = static_cast<double>(drained);
    state.counters["stored"] =
        static_cast<double>(KelvaneStoreController::sharedInstance().countNotificationsWithPredicate({}));
    gRates["window"].push_back(static_cast<double>(drained));
  }
}

// One body decoded again and again: by the SDK's decoder, or by nlohmann-json's parser behind
// the nesting pre-scan (the baseline, what the decoder was).
void BM_DecodeBody(benchmark::State& state, const std::string& body, bool sdk) {
  for (auto _ : state) {
    auto message = sdk ? detail::decodeDeliveryBody(body) : test::referenceDecodeDeliveryBody(body, nullptr);
    if (!message) state.SkipWithError("the body was refused");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

const std::string& richBody() {
  static const std::string body = Dictionary{
      {"id", 1234567890123},
      {"message_type", "push"},
      {"trigger_type", nullptr},
      {"action_tap_perform", "deep_link"},
      {"action_tap_url", "https://kelvane.test/offer?utm=\"mail\"&x=/a/b"},
      {"content_title", "Caf\u00e9 \u00e0 la cr\u00e8me \u2014 \U0001F600 \"today\""},
      {"content_text", "Line one\nLine two\t\u00fcber 100% \u4f60\u597d\u4e16\u754c, " + std::string(300, 'y')},
      {"appearance", {{"popup_size", "dialog"}, {"colors", {"#ffffff", "#000000"}}, {"ratio", 0.75}}},
      {"custom", {{"a", {1, -2, 3.5e10, true, false, nullptr}}, {"b", {{"c", {{"d", "e"}}}}}}},
  }.dump(-1, ' ', false);
  return body;
}
}  // namespace

int main(int argc, char** argv) {
  gScript = fs::canonical(fs::path(KELVANE_SOURCE_DIR) / "tools" / "test_broker" / "kelvane-test-broker.sh").string();
  setUp();
  for (int n : {10000, 50000}) {
    benchmark::RegisterBenchmark("BM_BareConsumer", BM_BareConsumer)->Arg(n)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorConsumer", BM_FloorConsumer)->Arg(n)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SdkConsumer", BM_SdkConsumer)->Arg(n)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  }
  static const std::string inboxBody = bodies(1, 0).front();
  for (const auto& [name, body] : {std::pair<const char*, const std::string*>{"inbox_1KB", &inboxBody},
                                   std::pair<const char*, const std::string*>{"push_unicode", &richBody()}}) {
    const std::string prefix = std::string("BM_DecodeBody/") + name;
    benchmark::RegisterBenchmark((prefix + "/nlohmann").c_str(), BM_DecodeBody, *body, false);
    benchmark::RegisterBenchmark((prefix + "/sdk").c_str(), BM_DecodeBody, *body, true);
  }
  benchmark::RegisterBenchmark("BM_OneWindow", BM_OneWindow)->Arg(400000)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string n : {"10000", "50000"}) {
    const double bare = median(gRates["bare/" + n]), floor = median(gRates["floor/" + n]),
                 sdk = median(gRates["sdk/" + n]);
    const double floorCpu = median(gCpu["floor/" + n]), sdkCpu = median(gCpu["sdk/" + n]);
    if (bare > 0 && sdk > 0)
      std::cout << "backlog " << n << ": SDK " << static_cast<long>(sdk) << " msg/s, bare " << static_cast<long>(bare)
                << " msg/s, ratio " << sdk / bare << " (goal >= 0.8)\n";
    if (floor > 0 && sdk > 0)
      std::cout << "backlog " << n << ": SDK " << static_cast<long>(sdk) << " msg/s, floor " << static_cast<long>(floor)
                << " msg/s, ratio " << sdk / floor << " (goal >= 0.9); CPU per message: SDK " << sdkCpu
                << " us, floor " << floorCpu << " us, bare " << median(gCpu["bare/" + n]) << " us, SDK/floor "
                << (floorCpu > 0 ? sdkCpu / floorCpu : 0) << " (goal <= 2)\n";
  }
  if (gRates.count("window"))
    std::cout << "one 10 s window drained " << static_cast<long>(median(gRates["window"])) << " messages\n";
  tearDown();
  return 0;
}
