#include "messaging/ConsumerWindow.h"
#include "platform/Log.h"

#include <thread>

#include "kelvane/platform/Platform.h"
#include "messaging/DeliveryDecoder.h"
#include "messaging/MessagingInternal.h"
#include "platform/Threads.h"

namespace kelvane::detail {

using platform::Platform;

namespace {

constexpr auto kRecoveryDelay = std::chrono::milliseconds(4000);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kDeliveryTime = std::chrono::milliseconds(10000);  // a delivery's frames, all of them

void log(const std::string& line) { platform::logLine(line); }

}  // namespace

LiveCounters& liveCounters() {
  static auto* counters = new LiveCounters();
  return *counters;
}

MessagingCounters messagingCounters() {
  auto& c = liveCounters();
  return {c.connectionAttempts.load(), c.connectionsOpened.load(), c.deliveries.load(), c.acknowledged.load(),
          c.queueDeclarations.load(), c.mostWindowThreads.load()};
}

bool waitForMessagingIdle(std::chrono::milliseconds timeout) {
  return platform::waitUntilIdle(timeout, kMessagingIdleKind);
}

ConsumerWindow::ConsumerWindow(BrokerSettings settings, std::shared_ptr<const amqp::TlsIdentity> identity,
                               WindowCallbacks callbacks, std::chrono::milliseconds limit)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      callbacks_(std::move(callbacks)),
      limit_(limit) {}

ConsumerWindow::~ConsumerWindow() = default;

void ConsumerWindow::subscribe(const std::string& queue, const std::string& routingKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& s : subscriptions_)
    if (s.queue == queue) return;
  subscriptions_.push_back({queue, routingKey});
  pending_.push_back({queue, routingKey});
  hasPending_ = true;
  changed_.notify_all();
}

void ConsumerWindow::reconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  attempt_ = true;
  changed_.notify_all();
}

void ConsumerWindow::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

void ConsumerWindow::scheduleRecovery() {
  std::weak_ptr<ConsumerWindow> weak = shared_from_this();
  Platform::current().mainThread->postAfter(kRecoveryDelay, [weak] {
    if (auto window = weak.lock()) window->reconnect();
  });
}

void ConsumerWindow::run() {
  auto& counters = liveCounters();
  const int running = ++counters.windowThreads;
  for (int most = counters.mostWindowThreads.load(); running > most;)
    if (counters.mostWindowThreads.compare_exchange_weak(most, running)) break;
  end_ = std::chrono::steady_clock::now() + limit_;
  try {
    loop();
  } catch (const std::exception& e) {
    log(std::string("Message queue: the connection thread stopped: ") + e.what());
  } catch (...) {
    log("Message queue: the connection thread stopped");
  }
  --counters.windowThreads;
}

void ConsumerWindow::loop() {
  auto& counters = liveCounters();
  amqp::Connection connection;
  std::vector<std::string> consumerTags;
  std::uint64_t lastDone = 0;  // every delivery up to this tag was acted on
  std::uint64_t acknowledgedUpTo = 0;
  bool paused = false;
  std::string error;

  // False when the acknowledgement could not be sent: the connection is gone.
  auto flushAcks = [&] {
    bool sent = true;
    if (lastDone > acknowledgedUpTo && connection.isOpen()) {
      sent = connection.ack(lastDone, true, error);
      if (sent) {
        counters.acknowledged += lastDone - acknowledgedUpTo;
        acknowledgedUpTo = lastDone;
      }
    }
    if (callbacks_.flushed) callbacks_.flushed();
    return sent;
  };
  // Every failed operation ends here: the connection is given up and, while the window lasts,
  // tried again after the recovery delay. The line is logged once the retry is scheduled.
  auto connectionLost = [&](const std::string& why) {
    if (callbacks_.flushed) callbacks_.flushed();
    connection.close();
    if (!stop_) scheduleRecovery();
    log("Message queue connection failed: " + why);
  };

  const amqp::ReadLimits limits{&stop_, end_, kDeliveryTime};
  auto pastEnd = [&] {
    if (std::chrono::steady_clock::now() < end_) return false;
    log("Message queue: the window outlived its limit; its connection is closed");
    return true;
  };

  while (!stop_ && !pastEnd()) {
    std::vector<Subscription> fresh;
    if (!connection.isOpen()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, end_, [&] { return stop_ || attempt_; })) continue;
        if (stop_) break;
        attempt_ = false;
        fresh = subscriptions_;  // a new connection subscribes every queue of the window
        pending_.clear();
        hasPending_ = false;
      }
      ++counters.connectionAttempts;
      consumerTags.clear();
      lastDone = acknowledgedUpTo = 0;  // delivery tags count per channel
      paused = false;
      auto address = Platform::current().hostResolver->addressForHost(settings_.host);
      if (!address) {
        connectionLost("cannot resolve " + settings_.host);
        continue;
      }
      if (!connection.open(settings_, *address, *identity_, error) ||
          !connection.setPrefetch(kConsumerPrefetch, error)) {
        connectionLost(error);
        continue;
      }
      ++counters.connectionsOpened;
    } else if (hasPending_) {
      std::lock_guard<std::mutex> lock(mutex_);
      fresh.swap(pending_);
      hasPending_ = false;
    }

    bool subscribed = true;
    for (const auto& s : fresh) {
      std::string tag;
      // The binding is made again on each subscription, so a device whose queue declaration
      // failed at registration still receives what the backend publishes from now on.
      if (!connection.declareQueue(s.queue, error) ||
          !connection.bindQueue(s.queue, kBrokerExchange, s.routingKey, error) ||
          !connection.consume(s.queue, tag, error)) {
        subscribed = false;
        break;
      }
      consumerTags.push_back(tag);
    }
    if (!subscribed) {
      connectionLost(error);
      continue;
    }

    if (paused || consumerTags.empty()) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kPoll, [&] { return stop_ || hasPending_; });
      continue;
    }

    // A group: the first delivery waits up to the poll interval, the rest are those already
    // received, without waiting.
    std::vector<amqp::Delivery> group;
    bool readFailed = false;
    while (group.size() < kConsumerGroup) {
      amqp::Delivery delivery;
      auto result = connection.read(delivery, group.empty() ? kPoll : std::chrono::milliseconds(0),
                                    kMaxDeliveryBytes, limits, error);
      if (result == amqp::ReadResult::Timeout) break;
      if (result == amqp::ReadResult::Failed) {
        readFailed = true;
        break;
      }
      group.push_back(std::move(delivery));
    }
    counters.deliveries += group.size();
    if (readFailed) {
      // Nothing of this group is acted on: it cannot be acknowledged on this connection, so
      // the broker gives all of it again.
      connectionLost(error);
      continue;
    }
    if (group.empty()) continue;
    const std::size_t done = std::min(callbacks_.deliver(group), group.size());
    if (done > 0) lastDone = group[done - 1].tag;
    if (!flushAcks()) {
      // Unacknowledged, so the broker gives them again (the consumer recognises them by id).
      connectionLost(error);
      continue;
    }
    if (done == group.size()) continue;
    // Not kept: what came before is acknowledged; this one and the rest stay on the broker.
    log("Message queue: a message could not be kept; it and the rest wait on the broker for the next window");
    bool cancelled = true;
    for (const auto& tag : consumerTags) {
      cancelled = connection.cancel(tag, error);
      if (!cancelled) break;
    }
    if (!cancelled) {
      connectionLost(error);
      continue;
    }
    paused = true;
  }

  if (connection.isOpen()) {
    flushAcks();
    for (const auto& tag : consumerTags) {
      if (!connection.cancel(tag, error)) break;
    }
    connection.close();  // whatever was not acknowledged goes back to the queue
  }
}

}  // namespace kelvane::detail
