#pragma once

#include <memory>
#include <mutex>

#include "kelvane/Export.h"
#include "kelvane/platform/Executor.h"
#include "kelvane/platform/ViewController.h"

namespace kelvane {

/// The user-defaults key of a popup message kept while the app was in the background.
inline constexpr const char* kDeferredPopupKey = "popup";

/// Ties the SDK's periodic work to the app's lifecycle: each activation opens the message
/// window (and, without a push service, listens to the message queue until the app resigns
/// active), polls once a second for a screen (then fires the app-open trigger and shows a
/// deferred popup), and flushes the tag queue every 60 seconds. Resigning active stops the
/// poll; the flush keeps running, the one wake-up of a background app.
class KelvaneProcessController {
 public:
  static KelvaneProcessController& sharedInstance();

  void didBecomeActiveNotification();
  void didResignActiveNotification();
  void checkCurrentViewController(platform::Timer& timer);
  void syncTags(platform::Timer& timer);

  std::shared_ptr<platform::ViewController> currentViewController();
  std::shared_ptr<platform::ViewController> topViewControllerWithRootViewController(
      const std::shared_ptr<platform::ViewController>& root);

  std::shared_ptr<platform::Timer> currentViewControllerTimer() const;
  void setCurrentViewControllerTimer(std::shared_ptr<platform::Timer> t);
  std::shared_ptr<platform::Timer> syncTagsControllerTimer() const;
  void setSyncTagsControllerTimer(std::shared_ptr<platform::Timer> t);

 private:
  KelvaneProcessController();
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Timer> currentViewControllerTimer_;
  std::shared_ptr<platform::Timer> syncTagsControllerTimer_;
};

}  // namespace kelvane
