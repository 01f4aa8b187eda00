#pragma once

// What the HTTP client hands to the parts of the SDK above it. The message queue, location
// and the triggers use the client, so the client does not call them by name: the facade
// installs these when it is created.

#include <functional>
#include <memory>
#include <string>

#include "store/KelvaneStoreController.h"

namespace kelvane::detail {

struct ApiHandoffs {
  /// The device registration succeeded: declare the device's message queue.
  std::function<void()> deviceRegistered;
  /// The backend turned location reporting on (true) or off (false).
  std::function<void(bool on)> locationSwitched;
  /// A tag named `name` was queued: fire the messages waiting for it. `hints`: what the store
  /// knew of its trigger messages when it queued the tag.
  std::function<void(const std::string& name, const KelvaneStoreController::TriggerHints& hints)> tagAttached;
};

void setApiHandoffs(ApiHandoffs handoffs);
/// The installed hand-offs (members left empty do nothing).
std::shared_ptr<const ApiHandoffs> apiHandoffs();

}  // namespace kelvane::detail
