#pragma once

#include <string>

#include "kelvane/Export.h"
#include "kelvane/Types.h"

namespace kelvane {

/// Fires trigger messages. This release accepts the events; firing comes with the trigger layer.
class KELVANE_API KelvaneEventTriggerController {
 public:
  static KelvaneEventTriggerController& sharedInstance();
  /// A tag with this name was attached: "set_tag" triggers may fire.
  void triggerEventWithTag(const std::string& name);
  /// The app shows its first screen after becoming active: "open_app" triggers may fire.
  void triggerOpenAppEvent();
  /// A trigger message from the message queue: stored, to fire when its condition is met.
  void addEventTriggerWithDictionary(const Dictionary& message);
  /// The backend's "terminate_trigger": drops the stored triggers of message `id`.
  void deleteEventTriggersWithNotificationId(const std::string& id);

 private:
  KelvaneEventTriggerController() = default;
};

}  // namespace kelvane
