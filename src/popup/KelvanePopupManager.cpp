#include "kelvane/KelvanePopupManager.h"

namespace kelvane {

KelvanePopupManager& KelvanePopupManager::sharedManager() {
  static auto* instance = new KelvanePopupManager();
  return *instance;
}

void KelvanePopupManager::presentPushCardForRemoteNotificationPayload(const Dictionary& payload,
                                                                      std::shared_ptr<platform::ViewController>,
                                                                      std::function<void()> completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presented_.push_back(payload);
  }
  if (completion) completion();
}

std::vector<Dictionary> KelvanePopupManager::presented() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presented_;
}

}  // namespace kelvane
