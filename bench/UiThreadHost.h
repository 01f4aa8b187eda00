#pragma once

// A desktop app's UI thread without a toolkit, for the benchmarks that measure what the SDK
// costs it: the app's loop (HostLoop) runs the SDK's main thread (HostMainThread) and a
// HostSurface of 375 × 667 points at scale 2, animations tick on a 60-Hz frame clock, and
// every SDK task on that thread and every turn the host gives the SDK are timed.
//
// fsync, fdatasync, connect and waiting polls made on the UI thread are counted by wrapping
// the C library's functions: include this header in one source file of a program only.

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/HostSurface.h"

namespace kelvane::bench {
using SteadyClock = std::chrono::steady_clock;

/// The CPU time the calling thread has used, in milliseconds: a turn's wall time less this is
/// time the thread waited (for a core the broker or another thread had, or for the disk).
inline double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

/// Whether the calling thread is the app's UI thread (set by the program on that thread).
inline thread_local bool tOnUiThread = false;
inline std::atomic<long> gUiFsyncs{0}, gUiConnects{0}, gUiWaits{0}, gAllFsyncs{0};

template <class F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

/// Counts a disk sync on the UI thread; with KELVANE_BENCH_TRACE set, prints where it came from.
inline void uiSync() {
  ++gUiFsyncs;
  static const bool trace = std::getenv("KELVANE_BENCH_TRACE") != nullptr;
  if (!trace) return;
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::write(STDERR_FILENO, "--\n", 3);
}
}  // namespace kelvane::bench

extern "C" {
int fsync(int fd) {
  static const auto real = kelvane::bench::realFunction<int (*)(int)>("fsync");
  ++kelvane::bench::gAllFsyncs;
  if (kelvane::bench::tOnUiThread) kelvane::bench::uiSync();
  return real(fd);
}
int fdatasync(int fd) {
  static const auto real = kelvane::bench::realFunction<int (*)(int)>("fdatasync");
  ++kelvane::bench::gAllFsyncs;
  if (kelvane::bench::tOnUiThread) kelvane::bench::uiSync();
  return real(fd);
}
int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static const auto real = kelvane::bench::realFunction<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
  if (kelvane::bench::tOnUiThread) ++kelvane::bench::gUiConnects;
  return real(fd, addr, len);
}
int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static const auto real = kelvane::bench::realFunction<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (kelvane::bench::tOnUiThread && timeout != 0) ++kelvane::bench::gUiWaits;
  return real(fds, n, timeout);
}
}

namespace kelvane::bench {

/// The app's own loop: callbacks the SDK asked for, run on this thread at their time.
class HostLoop {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace(SteadyClock::now() + delay, std::move(callback));
    cv_.notify_one();
  }
  /// Runs callbacks until `done()` or `timeout`; `turn` gets each callback's duration and the
  /// thread's CPU time in it (ms).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<void(double, double)>& turn) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!done()) {
      if (SteadyClock::now() >= deadline) return false;
      std::function<void()> callback;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto wakeAt = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(5));
        while (queue_.empty() || queue_.begin()->first > SteadyClock::now()) {
          const auto until = queue_.empty() ? wakeAt : std::min(wakeAt, queue_.begin()->first);
          if (cv_.wait_until(lock, until) == std::cv_status::timeout && SteadyClock::now() >= wakeAt) break;
        }
        if (!queue_.empty() && queue_.begin()->first <= SteadyClock::now()) {
          callback = std::move(queue_.begin()->second);
          queue_.erase(queue_.begin());
        }
      }
      if (!callback) continue;
      const auto start = SteadyClock::now();
      const double cpuStart = threadCpuMs();
      callback();
      turn(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count(), threadCpuMs() - cpuStart);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::function<void()>> queue_;
};

/// Durations in milliseconds by phase, recorded on the UI thread only.
struct Samples {
  std::map<std::string, std::vector<double>> tasks, turns, turnsCpu;
  std::string phase = "start";
};
inline Samples gSamples;

/// The main thread as the SDK sees it: every task it runs there is timed.
class TimingExecutor final : public platform::Executor {
 public:
  explicit TimingExecutor(std::shared_ptr<platform::Executor> inner) : inner_(std::move(inner)) {}
  void post(Task task) override { inner_->post(timed(std::move(task))); }
  void postAfter(std::chrono::milliseconds delay, Task task) override { inner_->postAfter(delay, timed(std::move(task))); }
  std::shared_ptr<platform::Timer> scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) override {
    return inner_->scheduleRepeating(interval, [tick = std::move(tick)](platform::Timer& timer) {
      const auto start = SteadyClock::now();
      tick(timer);
      record(start);
    });
  }
  bool isCurrent() const override { return inner_->isCurrent(); }

 private:
  static void record(SteadyClock::time_point start) {
    gSamples.tasks[gSamples.phase].push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  static Task timed(Task task) {
    return [task = std::move(task)] {
      const auto start = SteadyClock::now();
      task();
      record(start);
    };
  }
  std::shared_ptr<platform::Executor> inner_;
};

/// The UI thread with the SDK's surface on it. Make it on the thread that pumps it.
struct UiThreadHost {
  HostLoop loop;
  std::shared_ptr<ui::HostMainThread> main;
  std::unique_ptr<ui::HostSurface> surface;
  std::function<void()> frame;
  bool framesWanted = false;

  UiThreadHost() {
    tOnUiThread = true;
    main = ui::HostMainThread::create(
        [this](std::chrono::milliseconds delay, std::function<void()> callback) {
          loop.schedule(delay, std::move(callback));
        },
        platform::makeSystemClock());
    frame = [this] {
      surface->tick(SteadyClock::now());
      if (framesWanted) loop.schedule(std::chrono::milliseconds(16), frame);
    };
    ui::HostSurface::Callbacks callbacks;
    callbacks.wantsFramesChanged = [this](bool wants) {
      if (wants && !framesWanted) loop.schedule(std::chrono::milliseconds(16), frame);
      framesWanted = wants;
    };
    surface = std::make_unique<ui::HostSurface>(ui::Size{375, 667}, 2.0, callbacks);
  }

  /// Puts the surface's window and the timed main thread into `services`.
  void installInto(platform::Platform& services) {
    surface->installInto(services, main);
    services.mainThread = std::make_shared<TimingExecutor>(main);
  }

  void recordTurn(double ms, double cpuMs) {
    gSamples.turns[gSamples.phase].push_back(ms);
    gSamples.turnsCpu[gSamples.phase].push_back(cpuMs);
    // With KELVANE_BENCH_TRACE set, a turn over 8 ms says when it ended on the monotonic clock
    // (the one `perf record -k CLOCK_MONOTONIC` stamps its samples with), to find it in a profile.
    static const bool trace = std::getenv("KELVANE_BENCH_TRACE") != nullptr;
    if (trace && ms > 8) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::cerr << "slow turn in " << gSamples.phase << ": " << ms << " ms (CPU " << cpuMs << " ms), ended at "
                << now.tv_sec << "." << std::setw(9) << std::setfill('0') << now.tv_nsec << std::setfill(' ') << "\n";
    }
  }
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return loop.runUntil(done, timeout, [this](double ms, double cpuMs) { recordTurn(ms, cpuMs); });
  }
  void pumpFor(std::chrono::milliseconds duration) {
    const auto end = SteadyClock::now() + duration;
    pumpUntil([end] { return SteadyClock::now() >= end; }, duration + std::chrono::seconds(1));
  }
  /// A call of the host into the SDK, timed as one turn with the surface's redraw after it.
  template <class F>
  void hostCall(F&& call) {
    const auto start = SteadyClock::now();
    const double cpuStart = threadCpuMs();
    call();
    surface->refresh();
    recordTurn(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count(), threadCpuMs() - cpuStart);
  }
  /// Closes what the SDK shows, as a person would: Escape, or an alert's first button (at most
  /// `cap` presses), until nothing has been shown for a moment (queued alerts come one by one).
  void dismissAll(int cap, std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    auto quietSince = SteadyClock::now();
    for (int i = 0; i < cap;) {
      if (!surface->isPresenting()) {
        if (SteadyClock::now() - quietSince > quiet) return;
        pumpFor(std::chrono::milliseconds(5));
        continue;
      }
      ++i;
      hostCall([this] {
        if (surface->escape()) return;
        auto top = surface->window()->rootViewController();
        while (top && top->presentedViewController()) top = top->presentedViewController();
        if (auto alert = std::dynamic_pointer_cast<ui::AlertController>(top))
          if (auto button = alert->buttonForAction(0)) button->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
      });
      pumpFor(std::chrono::milliseconds(1));
      quietSince = SteadyClock::now();
    }
  }
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace kelvane::bench
