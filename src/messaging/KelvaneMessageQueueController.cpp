#include "kelvane/KelvaneMessageQueueController.h"

namespace kelvane {

KelvaneMessageQueueController& KelvaneMessageQueueController::sharedInstance() {
  static auto* instance = new KelvaneMessageQueueController();
  return *instance;
}

void KelvaneMessageQueueController::createQueue() { ++createQueueCount_; }

void KelvaneMessageQueueController::startMessageQueueControllerWithFetchCompletionHandler(FetchCompletion completion) {
  ++startCount_;
  if (completion) completion(BackgroundFetchResult::NoData);
}

void KelvaneMessageQueueController::setDelegate(std::weak_ptr<KelvaneMessageQueueControllerDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(d);
}

std::shared_ptr<KelvaneMessageQueueControllerDelegate> KelvaneMessageQueueController::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

}  // namespace kelvane
