#include "sdk/Handoffs.h"

#include "api/ApiHandoffs.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/platform/Platform.h"
#include "location/KelvaneEventTriggerController.h"
#include "location/KelvaneLocationController.h"
#include "linux/LinuxInternal.h"
#include "messaging/MessagingInternal.h"
#include "ui/MessagePresenter.h"

namespace kelvane::detail {

void installHandoffs() {
  ApiHandoffs api;
  api.deviceRegistered = [] { KelvaneMessageQueueController::createQueue(); };
  api.locationSwitched = [](bool on) {
    if (on) {
      KelvaneLocationController::sharedInstance().startUpdatingLocation();
    } else {
      KelvaneLocationController::sharedInstance().stopUpdatingLocation();
    }
  };
  api.tagAttached = [](const std::string& name, const KelvaneStoreController::TriggerHints& hints) {
    // The messages a tag the app attaches sets off fire off the app's UI thread: a firing reads
    // and writes the store and may attach a tag of its own that sets off the next (a chain of
    // thousands), and only its alert belongs on the main thread. The background queue keeps the
    // tags' order. A tag attached by a firing joins the chain that runs on this thread.
    auto fire = [name, hints] { KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(name, hints); };
    const auto& p = platform::Platform::current();
    if (p.mainThread->isCurrent() && !KelvaneEventTriggerController::isFiringOnThisThread()) {
      p.backgroundQueue->post(std::move(fire));
    } else {
      fire();
    }
  };
  setApiHandoffs(std::move(api));
  // A trigger message that fires shows through the one presenter of messages.
  KelvaneEventTriggerController::sharedInstance().setNoticePresenter(presentMessageNotice);
  // A click on a desktop notification runs the message's action, when the host does not take it
  // itself. (The message queue's messages reach the facade through the sink it passes when it
  // starts the consumer: KelvaneSDK::startMessageQueueControllerWithFetchCompletionHandler.)
  platform::setDefaultLocalNotificationTap(localNotificationClicked);
}

}  // namespace kelvane::detail
