// Kills a process that records and flushes tags at random instants, many times over, and
// checks that no recorded tag is lost and the store stays sound.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "reference_backend/ReferenceBackend.h"
#include "support/TestEnvironment.h"

// Passed to posix_spawn so each child inherits this test's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a null-terminated argv whose first entry is the program path; posix_spawn does no PATH
// search. Returns -1 if the spawn fails.
pid_t spawnChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Blocks until the child ends and returns the raw status, which is decoded with WIFSIGNALED or
// WIFEXITED.
int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(CrashSafety, KilledAtRandomInstantsTheQueueLosesNoTag) {
  kelvane::tools::ReferenceBackend backend;
  backend.start();
  kelvane::test::TestEnvironment env;  // only for its directories and config writer
  env.writeConfig(backend.baseUrl(), "test-api-key");
  const fs::path data = env.root / "data";
  const fs::path log = env.root / "enqueued.log";
  auto args = [&](int run) {
    return std::vector<std::string>{KELVANE_CRASH_CHILD,  env.bundleDir.string(), data.string(),
                                    backend.caCertPath(), std::to_string(run),    log.string()};
  };

  // A fixed seed makes the kill delays repeat from run to run; each delay is 0 to 300 ms after the
  // child's first logged enqueue.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> lifetime(0, 300);
  const int kills = 25;
  for (int run = 0; run < kills; ++run) {
    auto logSize = [&] {
      std::error_code ec;
      auto size = fs::file_size(log, ec);
      return ec ? 0 : size;
    };
    // The log is appended across all runs, so growth beyond this size marks this child's first
    // enqueue.
    const auto before = logSize();
    pid_t pid = spawnChild(args(run));
    ASSERT_GT(pid, 0);
    // Start the countdown once the child is busy queueing (start-up time varies, and is long
    // under the sanitizers), so every kill lands amid enqueues and syncs.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (logSize() <= before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(random)));
    // SIGKILL cannot be caught, so the child gets no chance to flush or close anything.
    kill(pid, SIGKILL);
    int status = waitFor(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself in run " << run;
  }
  // The drain child uses run id 25 and, with --drain, returns before the enqueue loop. It exits 0
  // only if nothing is left to sync within its 200 tries.
  auto drain = args(kills);
  drain.push_back("--drain");
  int status = waitFor(spawnChild(drain));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the queue did not drain";

  std::set<std::string> enqueued;
  std::ifstream in(log);
  for (std::string name; std::getline(in, name);)
    if (!name.empty()) enqueued.insert(name);
  // Every logged name had its enqueue return before being written, so each must reach the backend.
  ASSERT_GT(enqueued.size(), 100u) << "the children recorded too little to prove anything";

  std::map<std::string, int> accepted;
  std::size_t largestBatch = 1;
  // Counts how many times the backend accepted each name. The batch size is read from the events
  // field, which holds a JSON array encoded as a string.
  for (auto& t : backend.acceptedTags()) ++accepted[t.tag["name"].get<std::string>()];
  for (auto& r : backend.requests("/contact_tags"))
    if (r.json.contains("events"))
      largestBatch = std::max(largestBatch, nlohmann::json::parse(r.json["events"].get<std::string>()).size());

  for (auto& name : enqueued) EXPECT_TRUE(accepted.count(name)) << name << " was lost";
  std::size_t duplicates = 0;
  for (auto& [name, count] : accepted) duplicates += static_cast<std::size_t>(count - 1);
  // Each accepted extra copy adds count minus one. The bound lets each of the 25 kills resend at
  // most one full batch.
  EXPECT_LE(duplicates, kills * largestBatch);
  std::cout << enqueued.size() << " tags recorded, " << duplicates << " sent twice, largest batch " << largestBatch
            << std::endl;

  sqlite3* db = nullptr;
  // The store file is opened only after every child has exited, so integrity_check sees what the
  // killed runs left on disk.
  ASSERT_EQ(sqlite3_open((data / "Documents" / "kelvanesdk.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
