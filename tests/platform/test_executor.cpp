/*
 * Tests the executors from platform/Threads.h: a LoopExecutor that runs posted, delayed and
 * repeating tasks against an injected clock only when runReady or runUntil is called, a
 * ThreadExecutor that runs tasks serially on its own thread, a ThreadChain that runs started jobs
 * one after another, and a fixed-size WorkerPool. Tests on FakeClock move time only through
 * advance, so each due time is checked to the millisecond. Tests that wait on other threads use
 * bounded waits, so a hang shows up as a failure. waitUntilIdle is asked by the name each chain or
 * pool was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/Threads.h"
#include "support/Fakes.h"

using namespace kelvane::platform;
using kelvane::test::FakeClock;
using namespace std::chrono_literals;

// Plain posts are due at the current time, so the first runReady runs 1 and 2 in posting order and
// returns 2. At 1999ms the 1000ms task (4) is due but the 2000ms task (3) is not; the final 1ms
// makes 3 due.
TEST(LoopExecutor, RunsTasksByDueTimeThenPostingOrder) {
  auto clock = std::make_shared<FakeClock>();
  auto loop = std::make_shared<LoopExecutor>(clock);
  std::vector<int> order;
  loop->postAfter(2000ms, [&] { order.push_back(3); });
  loop->post([&] { order.push_back(1); });
  loop->post([&] { order.push_back(2); });
  loop->postAfter(1000ms, [&] { order.push_back(4); });  // due before 3

  EXPECT_EQ(loop->runReady(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  clock->advance(1999ms);
  loop->runReady();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  clock->advance(1ms);
  loop->runReady();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(LoopExecutor, RepeatingTimerTicksEveryIntervalUntilInvalidated) {
  auto clock = std::make_shared<FakeClock>();
  auto loop = std::make_shared<LoopExecutor>(clock);
  int ticks = 0;
  // The tick gets its own Timer, so it can stop itself; over five 1000ms advances ticks reaches 3,
  // and the last two advances must run nothing.
  auto timer = loop->scheduleRepeating(1000ms, [&](Timer& t) {
    if (++ticks == 3) t.invalidate();  // a timer may stop itself from its tick
  });
  loop->runReady();
  EXPECT_EQ(ticks, 0);  // the first tick comes after one interval
  for (int i = 0; i < 5; ++i) {
    clock->advance(1000ms);
    loop->runReady();
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(loop->pendingCount(), 0u);

  // Stopped from outside between ticks, a timer takes its next tick off the loop at once:
  // nothing is left to wake it.
  auto other = loop->scheduleRepeating(60'000ms, [&](Timer&) { ++ticks; });
  // nextDue is one full interval ahead because no tick has run yet; after invalidate it is empty,
  // and advancing past that time runs 0 tasks.
  EXPECT_EQ(loop->nextDue(), clock->monotonicNow() + 60'000ms);
  other->invalidate();
  EXPECT_EQ(loop->pendingCount(), 0u);
  EXPECT_FALSE(loop->nextDue());
  clock->advance(60'000ms);
  EXPECT_EQ(loop->runReady(), 0u);
  EXPECT_EQ(ticks, 3);
}

TEST(LoopExecutor, TaskPostedFromAnotherThreadWakesTheLoop) {
  // A null clock is passed, since this test checks only the wakeup. runUntil must return true
  // before 5s, so a post from another thread has to wake the loop while it waits.
  auto loop = std::make_shared<LoopExecutor>(nullptr);
  std::atomic<bool> ran{false};
  std::thread other([&] { loop->post([&] { ran = true; }); });
  EXPECT_TRUE(loop->runUntil([&] { return ran.load(); }, 5s));
  other.join();
  EXPECT_TRUE(loop->isCurrent());
}

// Each task raises concurrent on entry and lowers it on exit, so maxConcurrent above 1 would mean
// two tasks overlapped; isCurrent must be true inside all 200 tasks and false on the posting
// thread.
TEST(ThreadExecutor, RunsSeriallyOnItsOwnThread) {
  ThreadExecutor queue("test");
  std::atomic<int> concurrent{0}, maxConcurrent{0}, count{0};
  std::atomic<bool> allOnQueue{true};
  for (int i = 0; i < 200; ++i) {
    queue.post([&] {
      int now = ++concurrent;
      maxConcurrent = std::max(maxConcurrent.load(), now);
      if (!queue.isCurrent()) allOnQueue = false;
      ++count;
      --concurrent;
    });
  }
  queue.drain();
  EXPECT_EQ(count, 200);
  EXPECT_EQ(maxConcurrent, 1);
  EXPECT_TRUE(allOnQueue);
  EXPECT_FALSE(queue.isCurrent());
}

// The task drops the only owner on the executor's own thread, so destruction must not wait to join
// that thread; raw keeps a pointer for post, and the 5s wait turns a deadlock into a failure.
TEST(ThreadExecutor, ShutDownFromItsOwnTaskWithoutWaitingForItself) {
  auto queue = std::make_unique<ThreadExecutor>("test");
  std::promise<void> destroyed;
  auto* raw = queue.get();
  raw->post([&] {
    queue.reset();  // the last owner lets go from the executor's own thread
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);

  ThreadExecutor stopped("test");
  stopped.shutdown();
  stopped.drain();  // returns: nothing is left to run what it would post
}

// Job 1 blocks on the gate, so the chain is still busy and waitUntilIdle gives false after 50ms.
// Once the gate opens, join returns true, order 1, 2, 3 shows start order, and most of 1 shows one
// job at a time.
TEST(ThreadChain, JobsRunOneAtATimeInOrderWhileTheStarterGoesOn) {
  ThreadChain chain("test-chain");
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  auto job = [&](int n) {
    return [&, n] {
      most = std::max(most.load(), ++running);
      if (n == 1) open.wait();
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(n);
      }
      --running;
    };
  };
  for (int n = 1; n <= 3; ++n) chain.start(job(n));  // the first job blocks; starting does not
  EXPECT_FALSE(waitUntilIdle(50ms, "test-chain"));
  gate.set_value();
  EXPECT_TRUE(chain.join());
  EXPECT_TRUE(waitUntilIdle(0ms, "test-chain"));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(most, 1);
}

// The first job joins its own chain and must get false instead of waiting. The second throws, yet
// the third still runs on the chain, and the outer join still returns true.
TEST(ThreadChain, AJobCannotJoinItsOwnChainAndOneThatThrowsIsContained) {
  ThreadChain chain("test-chain");
  std::atomic<int> joinedFromInside{-1};
  std::atomic<bool> after{false};
  chain.start([&] { joinedFromInside = chain.join() ? 1 : 0; });
  chain.start([] { throw std::runtime_error("job failed"); });
  chain.start([&] { after = chain.isCurrent(); });
  EXPECT_TRUE(chain.join());
  EXPECT_EQ(joinedFromInside, 0);  // refused rather than waiting for itself
  EXPECT_TRUE(after);
  EXPECT_FALSE(chain.isCurrent());
}

// With two workers and four jobs held at the gate, exactly two run while two wait in the queue.
TEST(WorkerPool, RunsJobsSideBySideUpToItsSizeAndCountsThemBusy) {
  WorkerPool pool("test-pool", 2);
  std::atomic<int> running{0}, most{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<int> order;
  std::mutex orderMutex;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.post([&, i] {
      const int now = ++running;
      // most rises to now only when now is larger; a failed exchange reloads seen, and the loop
      // ends once most is at least now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      open.wait();
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(i);
      }
      --running;
    }));
  }
  // Polls for up to 500 × 2ms, about one second, until both workers have started.
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_FALSE(waitUntilIdle(20ms, "test-pool"));  // two run, two wait
  gate.set_value();
  EXPECT_TRUE(waitUntilIdle(5s, "test-pool"));
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(order.size(), 4u);
}

// One worker: the first job spins until stopping() turns true, and the second waits in the queue.
// stop returns true once the running job ends, the queued job never runs, later posts return
// false, and the pool is idle at once.
TEST(WorkerPool, StopDropsWaitingJobsEndsRunningOnesAndRefusesMore) {
  WorkerPool pool("test-pool-stop", 1);
  std::atomic<bool> started{false}, queuedRan{false};
  pool.post([&] {
    started = true;
    while (!pool.stopping()) std::this_thread::sleep_for(1ms);  // a long read that notices the stop
  });
  pool.post([&] { queuedRan = true; });
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(started);
  EXPECT_TRUE(pool.stop());
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_TRUE(waitUntilIdle(0ms, "test-pool-stop"));
}
