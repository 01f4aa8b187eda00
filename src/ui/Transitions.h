#pragma once

#include <functional>

namespace kelvane::ui::detail {

/// Runs `task` on the main thread once a transition has played (at once when not animated).
void afterTransition(bool animated, std::function<void()> task);

}  // namespace kelvane::ui::detail
