#include "kelvane/platform/Executor.h"
#include "platform/Log.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <optional>
#include <utility>

#include "kelvane/platform/Platform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {
class SystemClock final : public Clock {
 public:
  Date now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> makeSystemClock() { return std::make_shared<SystemClock>(); }

void logException(const char* where, const char* what) {
  std::string line = std::string("Kelvane: ") + where + " threw " + (what ? std::string("an exception: ") + what : "an unknown exception") + "; carrying on";
  try {
    platform::logLine(line);
  } catch (...) {
  }
}

// A repeating timer re-posts itself after each tick while it is valid. Invalidating it also
// takes its next tick off the loop, so a stopped timer never wakes the loop again.
class LoopExecutor::RepeatingTimer final : public Timer, public std::enable_shared_from_this<RepeatingTimer> {
 public:
  RepeatingTimer(std::weak_ptr<LoopExecutor> loop, std::chrono::milliseconds interval, TimerTick tick)
      : loop_(std::move(loop)), interval_(interval), tick_(std::move(tick)) {}
  void invalidate() override {
    valid_ = false;
    std::optional<Key> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending = std::exchange(pending_, std::nullopt);
    }
    if (auto loop = loop_.lock(); loop && pending) loop->cancel(*pending);
  }
  bool isValid() const override { return valid_; }

  void arm() {
    auto loop = loop_.lock();
    if (!loop || !valid_) return;
    std::weak_ptr<RepeatingTimer> self = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key = loop->schedule(loop->clock_->monotonicNow() + interval_, [self] {
      auto timer = self.lock();
      if (!timer || !timer->valid_) return;
      try {
        timer->tick_(*timer);
      } catch (const std::exception& e) {
        logException("a timer", e.what());
      } catch (...) {
        logException("a timer", nullptr);
      }
      timer->arm();
    });
    // Invalidated meanwhile (from another thread): that call may have missed this tick.
    if (!valid_) {
      loop->cancel(key);
    } else {
      pending_ = key;
    }
  }

 private:
  std::weak_ptr<LoopExecutor> loop_;
  std::chrono::milliseconds interval_;
  TimerTick tick_;
  std::atomic<bool> valid_{true};
  std::mutex mutex_;  // guards pending_; taken before the loop's
  std::optional<Key> pending_;
};

LoopExecutor::LoopExecutor(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : makeSystemClock()), owner_(std::this_thread::get_id()) {}

LoopExecutor::~LoopExecutor() = default;

LoopExecutor::Key LoopExecutor::schedule(Due due, Task task) {
  // Notified under the lock: once the task can run, it may end the loop's last owner.
  std::lock_guard<std::mutex> lock(mutex_);
  const Key key{due, seq_++};
  tasks_.emplace(key, std::move(task));
  cv_.notify_all();
  return key;
}

void LoopExecutor::cancel(const Key& key) {
  Task removed;  // destroyed after the lock is released: it may hold the last owner of anything
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return;
  removed = std::move(it->second);
  tasks_.erase(it);
}

void LoopExecutor::post(Task task) { schedule(clock_->monotonicNow(), std::move(task)); }

void LoopExecutor::postAfter(std::chrono::milliseconds delay, Task task) {
  schedule(clock_->monotonicNow() + delay, std::move(task));
}

std::shared_ptr<Timer> LoopExecutor::scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) {
  auto timer = std::make_shared<RepeatingTimer>(weak_from_this(), interval, std::move(tick));
  timer->arm();
  return timer;
}

bool LoopExecutor::isCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void LoopExecutor::adoptCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
}

std::size_t LoopExecutor::runReady() {
  std::size_t ran = 0;
  const Due now = clock_->monotonicNow();
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = tasks_.begin();
      if (it == tasks_.end() || it->first.first > now) break;
      task = std::move(it->second);
      tasks_.erase(it);
    }
    // No lock held while the task runs; a task that throws is logged and the loop goes on.
    try {
      task();
    } catch (const std::exception& e) {
      logException("a queued task", e.what());
    } catch (...) {
      logException("a queued task", nullptr);
    }
    ++ran;
  }
  return ran;
}

bool LoopExecutor::waitForWork(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (woken_) {  // asked to return to the caller
      woken_ = false;
      return false;
    }
    auto steadyNow = std::chrono::steady_clock::now();
    if (steadyNow >= deadline) return false;
    auto wait = deadline - steadyNow;
    if (!tasks_.empty()) {
      auto untilDue = tasks_.begin()->first.first - clock_->monotonicNow();
      if (untilDue <= std::chrono::steady_clock::duration::zero()) return true;
      if (untilDue < wait) wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(untilDue);
    }
    cv_.wait_for(lock, wait);
    if (!tasks_.empty() && tasks_.begin()->first.first <= clock_->monotonicNow()) return true;
  }
}

void LoopExecutor::runFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  do {
    runReady();
  } while (waitForWork(deadline));
}

bool LoopExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runReady();
    if (done()) return true;
    // Wake at least every 10 ms so a condition changed by another thread is seen.
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    if (!waitForWork(slice) && std::chrono::steady_clock::now() >= deadline && !done()) {
      runReady();
      return done();
    }
  }
}

void LoopExecutor::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> LoopExecutor::nextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

std::size_t LoopExecutor::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

ThreadExecutor::ThreadExecutor(std::string name, std::shared_ptr<Clock> clock)
    : loop_(std::make_shared<LoopExecutor>(std::move(clock))), name_(std::move(name)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The thread holds the loop and the stop flag, not the executor: see shutdown().
  // Named after the queue ("kl-" and at most 12 characters) in the host's thread lists.
  const std::string threadName = ("kl-" + name_).substr(0, 15);
  thread_ = std::thread([loop = loop_, stop = stop_, &started, threadName] {
    pthread_setname_np(pthread_self(), threadName.c_str());
    loop->adoptCurrentThread();
    started.set_value();
    // Sleeps until a task is due, one is posted or shutdown() wakes it: an idle queue never
    // wakes the process (the hour only bounds one wait).
    while (!stop->load()) loop->runFor(std::chrono::hours(1));
    loop->runReady();
  });
  ready.wait();  // isCurrent() must answer for the worker from the start
}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

void ThreadExecutor::shutdown() {
  if (stop_->exchange(true)) return;
  loop_->wake();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Shut down (or destroyed) by one of its own tasks: joining would wait for itself. The
    // thread finishes that task and the tasks due, then ends on its own; it uses only the loop
    // and the flag it shares, so the executor may go meanwhile.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadExecutor::post(Task task) { loop_->post(std::move(task)); }
void ThreadExecutor::postAfter(std::chrono::milliseconds delay, Task task) { loop_->postAfter(delay, std::move(task)); }
std::shared_ptr<Timer> ThreadExecutor::scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) {
  return loop_->scheduleRepeating(interval, std::move(tick));
}
bool ThreadExecutor::isCurrent() const { return loop_->isCurrent(); }

void ThreadExecutor::drain() {
  if (isCurrent() || stop_->load()) return;  // nothing would run what is posted now
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  loop_->post([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace kelvane::platform
