#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kelvane/Types.h"

namespace kelvane::platform {

class Clock;

/// A repeating timer handed out by an executor. Invalidating it stops further ticks;
/// a tick already running completes.
class KELVANE_API Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

/// Where deferred work runs. The SDK's main thread, its background queue and the
/// HTTP response queue are all executors; tasks posted to one executor run one at a
/// time, in the order of their due times (posting order for equal times). Due times are
/// read on the clock's monotonic reading, so setting the wall clock moves no task.
class KELVANE_API Executor {
 public:
  using Task = std::function<void()>;
  using TimerTick = std::function<void(Timer&)>;

  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
  /// Runs `tick` every `interval`, first after one interval, until the timer is invalidated.
  virtual std::shared_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) = 0;
  /// True when called from the thread that runs this executor's tasks.
  virtual bool isCurrent() const = 0;
};

/// An executor whose tasks run when its owner pumps it. Use it as the main thread of
/// a host that has its own loop (call runFor / runUntil from that loop), or with a
/// fake clock in tests (advance the clock, then runReady).
class KELVANE_API LoopExecutor : public Executor, public std::enable_shared_from_this<LoopExecutor> {
 public:
  explicit LoopExecutor(std::shared_ptr<Clock> clock);
  ~LoopExecutor() override;

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  std::shared_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) override;
  bool isCurrent() const override;

  /// Runs every task that is due now (by the monotonic reading of the executor's clock);
  /// returns how many ran.
  std::size_t runReady();
  /// Pumps for `duration` of real time, sleeping between due tasks.
  void runFor(std::chrono::milliseconds duration);
  /// Pumps until `done()` is true or `timeout` of real time passed; returns done().
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  /// Makes the calling thread the one that isCurrent() recognises.
  void adoptCurrentThread();
  /// Makes a thread pumping in runFor return now (runUntil re-checks its condition).
  void wake();
  /// The due time of the earliest task (on the clock's monotonic reading), if any.
  std::optional<std::chrono::steady_clock::time_point> nextDue() const;
  std::size_t pendingCount() const;

 private:
  struct Entry;
  class RepeatingTimer;
  using Due = std::chrono::steady_clock::time_point;
  using Key = std::pair<Due, std::uint64_t>;
  Key schedule(Due due, Task task);
  /// Removes a task that has not run yet (nothing when it has).
  void cancel(const Key& key);
  bool waitForWork(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Key, Task> tasks_;
  std::uint64_t seq_ = 0;
  std::thread::id owner_;
  bool woken_ = false;
};

/// A serial queue with a thread of its own.
class KELVANE_API ThreadExecutor : public Executor {
 public:
  explicit ThreadExecutor(std::string name, std::shared_ptr<Clock> clock = nullptr);
  ~ThreadExecutor() override;

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  std::shared_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) override;
  bool isCurrent() const override;
  /// Blocks until every task posted before this call has run.
  void drain();
  /// Stops the thread after the tasks that are due now and joins it. Called from one of the
  /// executor's own tasks (or destroyed there), it cannot wait for itself: the thread then ends
  /// by itself once that task and the due ones have run.
  void shutdown();

 private:
  std::shared_ptr<LoopExecutor> loop_;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace kelvane::platform
