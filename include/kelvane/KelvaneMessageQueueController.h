#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "kelvane/Export.h"

namespace kelvane {

/// What a background fetch achieved, passed to the fetch-completion handler.
enum class BackgroundFetchResult { NewData, NoData, Failed };

class KelvaneMessageQueueController;

/// Reports of the real-time message queue.
class KELVANE_API KelvaneMessageQueueControllerDelegate {
 public:
  virtual ~KelvaneMessageQueueControllerDelegate() = default;
};

/// The real-time message-queue consumer. This release records the requests made of it; the
/// broker connection arrives with the message-queue layer.
class KELVANE_API KelvaneMessageQueueController {
 public:
  using FetchCompletion = std::function<void(BackgroundFetchResult)>;

  static KelvaneMessageQueueController& sharedInstance();
  /// Declares the device's queue on the broker.
  void createQueue();
  /// Opens a consumption window; the completion, if any, gets the outcome.
  void startMessageQueueControllerWithFetchCompletionHandler(FetchCompletion completion);

  void setDelegate(std::weak_ptr<KelvaneMessageQueueControllerDelegate> d);
  std::shared_ptr<KelvaneMessageQueueControllerDelegate> delegate() const;

  int createQueueCount() const { return createQueueCount_; }
  int startCount() const { return startCount_; }

 private:
  KelvaneMessageQueueController() = default;
  std::atomic<int> createQueueCount_{0};
  std::atomic<int> startCount_{0};
  std::weak_ptr<KelvaneMessageQueueControllerDelegate> delegate_;
  mutable std::mutex mutex_;
};

}  // namespace kelvane
