#pragma once

// What a message shows the user when it is shown at once or later: a local notification and,
// in the foreground, an alert with the same text. Built by whoever decides a message shows
// (the facade for a push message, the trigger controller for a trigger that fired) and shown
// by the one presenter, `presentMessageNotice` (layer ui).

#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::detail {

struct MessageNotice {
  std::string title;             // the alert's title ("" leaves it untitled)
  std::string text;              // the notification's body and the alert's message
  Dictionary userInfo;           // the notification's user info (what a tap on it does)
  std::optional<Date> fireDate;  // a notification for later; nothing: now
  /// An alert too while the app is active (a notification for later asks for none).
  bool alertInForeground = true;
};

}  // namespace kelvane::detail
