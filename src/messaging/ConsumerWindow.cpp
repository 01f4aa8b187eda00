#include "messaging/ConsumerWindow.h"
#include "platform/Log.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "kelvane/platform/Platform.h"
#include "messaging/DeliveryDecoder.h"
#include "messaging/MessagingInternal.h"
#include "platform/Threads.h"

namespace kelvane::detail {

using platform::Platform;

namespace {

constexpr auto kRecoveryDelay = std::chrono::milliseconds(4000);
constexpr auto kLongestRecoveryDelay = std::chrono::milliseconds(60000);
// A connection that lived this long had no trouble: its loss starts the back-off afresh.
constexpr auto kStableConnection = std::chrono::milliseconds(60000);
// The longest sleep of an idle connection without heartbeats (a broker that refused them).
constexpr auto kLongestIdleWait = std::chrono::milliseconds(60000);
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
          c.queueDeclarations.load(), c.mostWindowThreads.load(), c.wakeUps.load()};
}

bool waitForMessagingIdle(std::chrono::milliseconds timeout) {
  return platform::waitUntilIdle(timeout, kMessagingIdleKind);
}

ConsumerWindow::ConsumerWindow(BrokerSettings settings, std::shared_ptr<const amqp::TlsIdentity> identity,
                               WindowCallbacks callbacks, std::chrono::milliseconds limit)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      callbacks_(std::move(callbacks)),
      limit_(limit),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without it the connection thread still notices a command, at its next heartbeat.
  if (wakeFd_ < 0) log("Message queue: no eventfd; commands reach an idle connection only at its next heartbeat");
}

ConsumerWindow::~ConsumerWindow() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ConsumerWindow::wake() {
  changed_.notify_all();
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);  // full only when already woken
}

std::chrono::milliseconds ConsumerWindow::recoveryDelay(int failures, double random) {
  if (failures <= 1) return kRecoveryDelay;
  auto delay = kRecoveryDelay;
  for (int i = 1; i < failures && delay < kLongestRecoveryDelay; ++i) delay *= 2;
  delay = std::min(delay, kLongestRecoveryDelay);
  const double stretch = 1.0 + 0.25 * std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(delay.count()) * stretch));
}

std::chrono::steady_clock::time_point ConsumerWindow::deadline() const {
  return listening_ ? std::chrono::steady_clock::time_point::max() : end_;
}

void ConsumerWindow::subscribe(const std::string& queue, const std::string& routingKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& s : subscriptions_)
    if (s.queue == queue) return;
  subscriptions_.push_back({queue, routingKey});
  pending_.push_back({queue, routingKey});
  hasPending_ = true;
  wake();
}

void ConsumerWindow::reconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  attempt_ = true;
  wake();
}

void ConsumerWindow::listen() {
  std::lock_guard<std::mutex> lock(mutex_);
  listening_ = true;
  wake();
}

void ConsumerWindow::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake();
}

void ConsumerWindow::scheduleRecovery(std::chrono::milliseconds delay) {
  std::weak_ptr<ConsumerWindow> weak = shared_from_this();
  Platform::current().mainThread->postAfter(delay, [weak] {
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
  int failures = 0;  // connections lost in a row
  auto openedAt = std::chrono::steady_clock::time_point::min();
  std::minstd_rand random(std::random_device{}());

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
  // tried again after the back-off. The line is logged once the retry is scheduled.
  auto giveUp = [&](const std::string& line) {
    if (callbacks_.flushed) callbacks_.flushed();
    const auto now = std::chrono::steady_clock::now();
    if (openedAt != std::chrono::steady_clock::time_point::min() && now - openedAt >= kStableConnection) failures = 0;
    openedAt = std::chrono::steady_clock::time_point::min();
    connection.close();
    if (stop_) {
      log(line);
      return;
    }
    const auto delay = recoveryDelay(++failures, std::uniform_real_distribution<double>(0.0, 1.0)(random));
    scheduleRecovery(delay);
    char again[48];
    std::snprintf(again, sizeof again, " (tried again in %.1f s)", static_cast<double>(delay.count()) / 1000.0);
    log(line + again);
  };
  auto connectionLost = [&](const std::string& why) { giveUp("Message queue connection failed: " + why); };

  auto pastEnd = [&] {
    if (listening_ || std::chrono::steady_clock::now() < end_) return false;
    log("Message queue: the window outlived its limit; its connection is closed");
    return true;
  };
  // How long an open connection may sleep: until the window's end, and never past the moment
  // the heartbeats want looking after (three quarters of one).
  auto idleWait = [&] {
    const int heartbeat = connection.heartbeatSeconds();
    auto wait = heartbeat > 0 ? std::chrono::milliseconds(heartbeat * 750) : kLongestIdleWait;
    const auto end = deadline();
    if (end != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) +
                        std::chrono::milliseconds(1);
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    return wait;
  };
  auto drainWake = [&] {
    std::uint64_t count = 0;
    if (wakeFd_ >= 0) [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
  };
  // Sleeps until the broker sends something or a command comes (true), or fails (false).
  auto waitForBroker = [&] {
    const auto result = connection.wait(wakeFd_, idleWait(), error);
    ++counters.wakeUps;
    if (result == amqp::WaitResult::Woken) drainWake();
    return result != amqp::WaitResult::Failed;
  };

  while (!stop_ && !pastEnd()) {
    std::vector<Subscription> fresh;
    if (!connection.isOpen()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [&] { return stop_ || attempt_; };
        bool woken = true;
        if (listening_) {
          changed_.wait(lock, ready);  // no end to wait for
        } else {
          woken = changed_.wait_until(lock, end_, ready);
        }
        ++counters.wakeUps;
        if (!woken) continue;
        if (stop_) break;
        attempt_ = false;
        fresh = subscriptions_;  // a new connection subscribes every queue of the window
        pending_.clear();
        hasPending_ = false;
      }
      drainWake();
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
      openedAt = std::chrono::steady_clock::now();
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

    if (paused && listening_) {
      // A listening window has no next window to leave the message to: it is tried again on a
      // new connection after the back-off (the store may keep it by then, or set it aside).
      giveUp("Message queue: a message could not be kept; the connection is closed");
      continue;
    }
    if (paused || consumerTags.empty()) {
      // Nothing to consume: the connection only answers the broker (heartbeats) until a
      // subscription, the window's end or its close.
      if (!waitForBroker()) {
        connectionLost(error);
        continue;
      }
      amqp::Delivery ignored;  // a delivery that was on its way before the cancel comes again later
      const amqp::ReadLimits limits{&stop_, deadline(), kDeliveryTime};
      if (connection.read(ignored, std::chrono::milliseconds(0), kMaxDeliveryBytes, limits, error) ==
          amqp::ReadResult::Failed)
        connectionLost(error);
      continue;
    }

    // Sleeps until the broker sends something; then a group: the deliveries already received,
    // without waiting. A wait that ended without data still reads once: that sends a heartbeat
    // that is due and notices the broker's missing ones.
    if (!waitForBroker()) {
      connectionLost(error);
      continue;
    }
    const amqp::ReadLimits limits{&stop_, deadline(), kDeliveryTime};
    std::vector<amqp::Delivery> group;
    bool readFailed = false;
    while (group.size() < kConsumerGroup) {
      amqp::Delivery delivery;
      auto result = connection.read(delivery, std::chrono::milliseconds(0), kMaxDeliveryBytes, limits, error);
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
    log(listening_ ? "Message queue: a message could not be kept; it and the rest wait on the broker"
                   : "Message queue: a message could not be kept; it and the rest wait on the broker for the next window");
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
