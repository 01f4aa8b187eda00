#pragma once

// The SDK's own threads: who owns them, and how to wait until none of them works.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::platform {

/// The idle registry: owners of background work report it busy when it starts and idle when
/// it ends, under a kind ("http", "messaging"), so a test or a host that is shutting down can
/// wait until the SDK is idle. Reports may come from any thread, also while the process exits.
void reportBusy(const char* kind);
void reportIdle(const char* kind);
/// Waits until no work of `kind` (of any kind when null) is busy; true when that came in time.
bool waitUntilIdle(std::chrono::milliseconds timeout, const char* kind = nullptr);

/// Jobs that each run on a thread of their own, one after the other: a job's thread first waits
/// for the job before it to end, so two jobs never overlap, and whoever starts one never waits
/// for it. The chain owns the threads: join() (and the destructor) waits for every job started
/// so far and joins its thread. Each job counts as busy work of the chain's kind from its start
/// to its end; an exception a job throws is logged at the thread's boundary.
class ThreadChain {
 public:
  /// `kind` is the idle registry's kind (a string that outlives the chain, e.g. a literal).
  explicit ThreadChain(const char* kind);
  ~ThreadChain();
  ThreadChain(const ThreadChain&) = delete;
  ThreadChain& operator=(const ThreadChain&) = delete;

  void start(std::function<void()> job);
  /// Waits for every job started before the call and joins their threads. Called from a job of
  /// the chain it would wait for itself: it then joins nothing and returns false.
  bool join();
  /// True on a thread of this chain.
  bool isCurrent() const;

 private:
  static void joinEndedAtExit();
  std::vector<std::thread> takeEnded();
  struct Link {
    std::thread thread;
    std::shared_future<void> done;
  };
  const char* kind_;
  mutable std::mutex mutex_;
  std::vector<Link> links_;            // started and not joined yet
  std::shared_future<void> lastDone_;  // the end of the latest job
};

}  // namespace kelvane::platform
