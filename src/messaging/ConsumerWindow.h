#pragma once

// One consumption window: a thread (which the message-queue controller owns) that owns one
// broker connection from the window's opening to its close. Everything else talks to it through its small command
// queue (subscribe, reconnect, listen, close), which wakes it at once. Deliveries are acted on on that thread, in order, a
// group of those already received at a time, and acknowledged only once acted on; on close
// the subscriptions are cancelled and the channel closed, so every message not acted on goes
// back to the queue. Between deliveries the thread sleeps until the broker sends something, a
// command comes or a heartbeat is due: an idle connection costs a few wake-ups a minute.
//
// A window that listens has no end but close(): its connection stays open with heartbeats, and
// one that fails is tried again with a back-off (4 s, doubling up to a minute).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/Amqp.h"
#include "messaging/BrokerSettings.h"

namespace kelvane::detail {

struct WindowCallbacks {
  /// Called on the connection thread with deliveries received together, in order. Returns how
  /// many of them, from the first, were acted on or deliberately dropped: those are
  /// acknowledged. Fewer than all means the next one could not be kept now; it and the rest
  /// wait on the broker for the next window.
  std::function<std::size_t(const std::vector<amqp::Delivery>&)> deliver;
  /// Called on the connection thread after a group of acknowledgements went out (or could not).
  std::function<void()> flushed;
};

class ConsumerWindow : public std::enable_shared_from_this<ConsumerWindow> {
 public:
  /// `limit`: however the window's close is delayed, its connection ends this long after run()
  /// began (a backstop; the owner closes the window well before).
  ConsumerWindow(BrokerSettings settings, std::shared_ptr<const amqp::TlsIdentity> identity,
                 WindowCallbacks callbacks, std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~ConsumerWindow();

  /// The connection thread's body, from the first connection attempt (at once) until close();
  /// the owner runs it on a thread of its own.
  void run();
  /// Declares `queue` (durable), binds it to the exchange with `routingKey` and consumes it.
  /// A queue already subscribed in this window is not subscribed again.
  void subscribe(const std::string& queue, const std::string& routingKey);
  /// Another connection attempt, when the connection is down.
  void reconnect();
  /// From now on the window ends only with close(): no limit, and a message that cannot be kept
  /// now is tried again after the back-off on a new connection rather than in the next window.
  void listen();
  bool listening() const { return listening_.load(); }
  /// Ends the window: the thread acknowledges what it acted on, cancels, closes and ends.
  void close();

  /// The delay before the attempt that follows the `failures`-th failure in a row: 4 s, then
  /// doubling up to a minute, the doubled ones stretched by up to a quarter at random so that
  /// many apps a broker restart disconnected do not all come back at the same instant.
  static std::chrono::milliseconds recoveryDelay(int failures, double random);

 private:
  struct Subscription {
    std::string queue, routingKey;
  };
  void loop();
  void scheduleRecovery(std::chrono::milliseconds delay);
  void wake();
  std::chrono::steady_clock::time_point deadline() const;

  const BrokerSettings settings_;
  const std::shared_ptr<const amqp::TlsIdentity> identity_;
  const WindowCallbacks callbacks_;
  const std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::time_point::max();  // set by run()

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Subscription> subscriptions_;  // every queue of the window
  std::vector<Subscription> pending_;        // not yet subscribed on the current connection
  bool attempt_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hasPending_{false};
  std::atomic<bool> listening_{false};
  int wakeFd_ = -1;  // an eventfd the commands write to, polled with the connection's socket
};

/// What the message layer's threads count as in the idle registry.
inline constexpr const char* kMessagingIdleKind = "messaging";

struct LiveCounters {
  std::atomic<std::uint64_t> connectionAttempts{0}, connectionsOpened{0}, deliveries{0}, acknowledged{0},
      queueDeclarations{0};
  std::atomic<std::uint64_t> wakeUps{0};  // times a window's thread woke from a wait
  std::atomic<int> windowThreads{0}, mostWindowThreads{0};  // running now, and the most at once
};
LiveCounters& liveCounters();

}  // namespace kelvane::detail
