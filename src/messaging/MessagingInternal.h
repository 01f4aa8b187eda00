#pragma once

// What the message layer offers the rest of the SDK, its tests and its benchmarks, beyond
// the public controller.

#include <chrono>
#include <cstdint>
#include <functional>

#include "kelvane/Types.h"

namespace kelvane::detail {

/// How a popup message reaches the facade, which installs this when it is created (the
/// message layer sits below the facade and does not call it by name). A popup message that came
/// before is held in the app's defaults and handed to the presenter when it is installed.
void setPopupPresenter(std::function<void(const Dictionary&)> presenter);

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

/// How a trigger message reaches the trigger controller (the location layer), which the
/// facade installs when it is created. Returns false when the trigger could not be kept.
void setTriggerReceiver(std::function<bool(const Dictionary&)> receiver);

/// Messages a consumer may hold unacknowledged (the broker's prefetch window).
inline constexpr std::uint16_t kConsumerPrefetch = 200;
/// Deliveries already received are acted on together, at most this many at a time (inbox
/// messages among them stored in one transaction), and acknowledged together after. Half the
/// prefetch, so the broker keeps sending while a group is acted on.
inline constexpr std::uint16_t kConsumerGroup = kConsumerPrefetch / 2;

}  // namespace kelvane::detail
