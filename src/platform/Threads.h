#pragma once

// The SDK's own threads: who owns them, and how to wait until none of them works.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

/// A few threads of its own that run posted jobs, up to `threads` at once, in posting order:
/// work that may take long (a picture from a slow server) waits for nothing else and keeps
/// nothing else waiting. Threads start when jobs need them. The pool owns them: stop() (and the
/// destructor) drops the jobs not started, waits for the running ones and joins every thread.
/// Each job counts as busy work of the pool's kind from its posting to its end (or its drop);
/// an exception a job throws is logged at the thread's boundary.
class WorkerPool {
 public:
  /// `kind` is the idle registry's kind (a string that outlives the pool, e.g. a literal).
  WorkerPool(const char* kind, std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job`; false, the job dropped, once the pool is stopping.
  bool post(std::function<void()> job);
  /// See the class. Called from a job of the pool, it stops the pool but joins nothing, and
  /// returns false.
  bool stop();
  /// True from the start of stop(): running jobs may end early.
  bool stopping() const { return stopping_.load(); }
  /// True on a thread of this pool.
  bool isCurrent() const;

 private:
  void work();
  const char* kind_;
  std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  std::atomic<bool> stopping_{false};
};

}  // namespace kelvane::platform
