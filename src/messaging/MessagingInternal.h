#pragma once

// What the message layer offers the rest of the SDK, its tests and its benchmarks, beyond
// the public controller.

#include <chrono>
#include <cstdint>
#include <functional>

#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/Types.h"
#include "messaging/DeliveryDecoder.h"

namespace kelvane::detail {

/// What became of a message handed to the sink.
enum class SinkResult {
  Done,     // acted on (shown, kept, or deliberately ignored): it is remembered and acknowledged
  Later,    // cannot be acted on now: it and the messages after it wait on the broker
  Refused,  // could not be kept (the store refused it): counted towards setting it aside
};
/// Where the consumer hands every message that is not an inbox message (push, popup, trigger,
/// and kinds it does not know), decoded once, in order, on the connection thread. The message
/// layer decodes, stores and acknowledges; it builds no UI: the facade passes the sink in when
/// it starts the consumer.
using MessageSink = std::function<SinkResult(const ReceivedMessage&)>;

/// Starts the consumer (as KelvaneMessageQueueController::startMessageQueueControllerWithFetchCompletionHandler)
/// handing its messages to `sink`. The sink stays the consumer's until another start passes one;
/// until a start passed one, the messages it would take wait on the broker.
void startMessageQueue(MessageSink sink, KelvaneMessageQueueController::FetchCompletion completion);

/// Waits until no connection thread of the message layer runs (every window closed and its
/// thread finished, every queue declaration done).
bool waitForMessagingIdle(std::chrono::milliseconds timeout);
/// Closes the open window and joins the message layer's threads (the window's and the queue
/// declaration's). Returns false, joining nothing, when called from one of those threads.
bool stopMessaging();

/// Counts since the process started.
struct MessagingCounters {
  std::uint64_t connectionAttempts = 0;  // consumer connections tried
  std::uint64_t connectionsOpened = 0;   // consumer connections that logged in
  std::uint64_t deliveries = 0;          // deliveries read
  std::uint64_t acknowledged = 0;        // deliveries acknowledged
  std::uint64_t queueDeclarations = 0;   // createQueue connections that completed
  int mostWindowThreads = 0;             // the most window connection threads that ran at once
  std::uint64_t wakeUps = 0;             // times a window's connection thread woke from a wait
};
MessagingCounters messagingCounters();
/// How often createQueue and the controller's start were called.
int createQueueCount();
int startCount();

/// Messages a consumer may hold unacknowledged (the broker's prefetch window).
inline constexpr std::uint16_t kConsumerPrefetch = 200;
/// Deliveries already received are acted on together, at most this many at a time (inbox
/// messages among them stored in one transaction), and acknowledged together after. Half the
/// prefetch, so the broker keeps sending while a group is acted on.
inline constexpr std::uint16_t kConsumerGroup = kConsumerPrefetch / 2;

}  // namespace kelvane::detail
