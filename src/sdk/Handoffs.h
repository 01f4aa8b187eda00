#pragma once

#include "kelvane/platform/Platform.h"
#include "messaging/MessagingInternal.h"

namespace kelvane::detail {

/// Connects the parts of the SDK that hand work upward to the ones that take it: device
/// registration and location switches from the HTTP client, attached tags to the triggers, the
/// presenter of fired trigger messages, and the click on a desktop notification. The facade
/// calls it when it is made; calling it again changes nothing.
void installHandoffs();

/// The sink the facade passes the message queue when it starts the consumer: a push shows as a
/// local notification plus an alert (foreground), a popup goes the way of the host's own popups,
/// a trigger is kept by the trigger controller (Refused when it cannot be kept); other kinds show
/// nothing.
SinkResult takeQueueMessage(const ReceivedMessage& received);

/// A click on a local notification the host does not handle itself: the message's action runs,
/// once, and nothing else shows.
void localNotificationClicked(const platform::LocalNotification& notification);

}  // namespace kelvane::detail
