#include "platform/Threads.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {

// Never destroyed: a thread may report its end while the process exits.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> busy;  // kinds with work running
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// The chain whose job runs on this thread, if any.
thread_local const ThreadChain* tChain = nullptr;
// The pool this thread works for, if any.
thread_local const WorkerPool* tPool = nullptr;

// The chains alive, so that the threads of jobs that have ended are joined when the process
// exits (a chain that lives as long as the process is otherwise joined only when stopped).
// Threads whose job still runs are left alone: exiting never waits for them.
struct LiveChains {
  std::mutex mutex;
  std::set<ThreadChain*> chains;
};
LiveChains& liveChains() {
  static auto* live = new LiveChains();
  return *live;
}

}  // namespace

void reportBusy(const char* kind) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.busy[kind];
}

void reportIdle(const char* kind) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.busy.find(kind);
  if (it != r.busy.end() && --it->second <= 0) r.busy.erase(it);
  r.changed.notify_all();
}

bool waitUntilIdle(std::chrono::milliseconds timeout, const char* kind) {
  auto& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.changed.wait_for(lock, timeout, [&] { return kind ? r.busy.count(kind) == 0 : r.busy.empty(); });
}

void ThreadChain::joinEndedAtExit() {
  auto& live = liveChains();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (ThreadChain* chain : live.chains) {
    for (auto& t : chain->takeEnded()) t.join();
  }
}

ThreadChain::ThreadChain(const char* kind) : kind_(kind) {
  static const bool registered = std::atexit(&ThreadChain::joinEndedAtExit) == 0;
  (void)registered;
  auto& live = liveChains();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.chains.insert(this);
}

std::vector<std::thread> ThreadChain::takeEnded() {
  std::vector<std::thread> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ended.push_back(std::move(it->thread));
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

ThreadChain::~ThreadChain() {
  {
    auto& live = liveChains();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.chains.erase(this);
  }
  if (join()) return;
  // Destroyed by its own job: the threads still running touch nothing of the chain's, so they
  // are let go (each ends after its job) rather than joined from themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& link : links_) link.thread.detach();
  links_.clear();
}

void ThreadChain::start(std::function<void()> job) {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  // Threads whose job has ended are only returning: they are joined here, outside the lock.
  std::vector<std::thread> ended = takeEnded();
  reportBusy(kind_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_future<void> previous = lastDone_;
    std::thread thread;
    try {
      thread =
          std::thread([chain = this, kind = kind_, previous, done = std::move(done), job = std::move(job)]() mutable {
            tChain = chain;  // only compared, never used: the chain may be gone
            if (previous.valid()) previous.wait();
            try {
              job();
            } catch (const std::exception& e) {
              logException("a background thread", e.what());
            } catch (...) {
              logException("a background thread", nullptr);
            }
            job = nullptr;  // what the job held goes before the chain hears of the end
            reportIdle(kind);
            done.set_value();
          });
    } catch (...) {
      reportIdle(kind_);
      throw;
    }
    lastDone_ = finished;
    links_.push_back({std::move(thread), finished});
  }
  for (auto& t : ended) t.join();
}

bool ThreadChain::join() {
  if (isCurrent()) return false;
  std::vector<Link> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links.swap(links_);
  }
  for (auto& link : links)
    if (link.thread.joinable()) link.thread.join();
  return true;
}

bool ThreadChain::isCurrent() const { return tChain == this; }

// --- worker pools -------------------------------------------------------------------------------

WorkerPool::WorkerPool(const char* kind, std::size_t threads) : kind_(kind), most_(threads < 1 ? 1 : threads) {}

WorkerPool::~WorkerPool() {
  if (stop()) return;
  // Destroyed by its own job: the other threads are let go rather than joined from here.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : threads_) t.detach();
  threads_.clear();
}

bool WorkerPool::post(std::function<void()> job) {
  if (!job) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  if (waiting_ == 0 && threads_.size() < most_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // no thread to run it: refused rather than kept for ever
    }
  }
  reportBusy(kind_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void WorkerPool::work() {
  tPool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --waiting_;
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      logException("a worker thread", e.what());
    } catch (...) {
      logException("a worker thread", nullptr);
    }
    job = nullptr;  // what the job held goes before it counts as ended
    reportIdle(kind_);
  }
}

bool WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    if (!isCurrent()) threads.swap(threads_);
  }
  wake_.notify_all();
  const std::size_t droppedCount = dropped.size();
  dropped.clear();  // what the dropped jobs held goes before they count as ended
  for (std::size_t i = 0; i < droppedCount; ++i) reportIdle(kind_);
  if (isCurrent()) return false;
  for (auto& t : threads)
    if (t.joinable()) t.join();
  return true;
}

bool WorkerPool::isCurrent() const { return tPool == this; }

}  // namespace kelvane::platform
