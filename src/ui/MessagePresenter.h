#pragma once

// The one place a message becomes a local notification plus an alert. The message layer only
// decodes, stores and acknowledges; the facade and the trigger controller hand what shows here.

#include <functional>
#include <string>

#include "core/MessageNotice.h"

namespace kelvane::detail {

/// Schedules the notice's local notification (the default sound, no badge) and, while the app
/// is active and the notice asks for it, shows an alert with the same text and an "OK"
/// button on the main thread. The alert only closes: the notification is the way to the
/// message's action.
void presentMessageNotice(const MessageNotice& notice);

/// An alert with an "OK" button on the main thread; `onOk` (when given) runs when it is pressed.
void showMessageAlert(std::string title, std::string text, std::function<void()> onOk = nullptr);

}  // namespace kelvane::detail
