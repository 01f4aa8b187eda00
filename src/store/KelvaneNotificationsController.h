#pragma once

#include <cstddef>
#include <vector>

#include "kelvane/KelvaneNotification.h"

namespace kelvane {

/// The inbox's queries on the store.
class KelvaneNotificationsController {
 public:
  /// The current contact's messages: those whose contact_id equals the current contact's
  /// unique_contact_id or the stored backend contact id (an absent id matches messages
  /// without contact_id). Newest deliver_at first; among equal deliver_at, and among
  /// messages without one (which come last), the most recently stored first. Reading the
  /// inbox does not change any message's read state.
  static std::vector<KLNotification> getNotifications();
  /// The number of stored messages of every contact whose is_read is false (absent is_read
  /// is not counted).
  static std::size_t getUnreadNotificationsCount();

  KelvaneNotificationsController() = delete;
};

}  // namespace kelvane
