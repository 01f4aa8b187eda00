#pragma once

#include "kelvane/sys/ui/Window.h"

namespace kelvane::ui {

/// A view that reacts to a one-finger swipe (tables: delete offers and scrolling).
class KELVANE_API SwipeHandler {
 public:
  virtual ~SwipeHandler() = default;
  /// A swipe from `from` to `to`, both in the view's bounds. Returns whether it reacted.
  virtual bool handleSwipe(Point from, Point to) = 0;
};

/// A swipe on `window` from `from` to `to` (window coordinates): the deepest view under `from`
/// that handles swipes, or else its nearest such superview, gets it. Returns whether anything
/// reacted.
KELVANE_API bool sendSwipe(Window& window, Point from, Point to);

}  // namespace kelvane::ui
