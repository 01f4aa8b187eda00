#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvane/Types.h"
#include "kelvane/platform/ViewController.h"

namespace kelvane {

/// Presents popup messages. This release records what it is asked to show; cards and dialog
/// alerts come with the popup layer.
class KELVANE_API KelvanePopupManager {
 public:
  static KelvanePopupManager& sharedManager();
  /// Main thread only.
  void presentPushCardForRemoteNotificationPayload(const Dictionary& payload,
                                                   std::shared_ptr<platform::ViewController> from,
                                                   std::function<void()> completion);
  std::vector<Dictionary> presented() const;

 private:
  KelvanePopupManager() = default;
  mutable std::mutex mutex_;
  std::vector<Dictionary> presented_;
};

}  // namespace kelvane
