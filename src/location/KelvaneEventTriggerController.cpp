#include "kelvane/KelvaneEventTriggerController.h"

namespace kelvane {

KelvaneEventTriggerController& KelvaneEventTriggerController::sharedInstance() {
  static auto* instance = new KelvaneEventTriggerController();
  return *instance;
}

void KelvaneEventTriggerController::triggerEventWithTag(const std::string&) {}
void KelvaneEventTriggerController::triggerOpenAppEvent() {}

}  // namespace kelvane
