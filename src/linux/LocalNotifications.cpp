// The Linux default for local notifications: each one is logged when it shows and handed to
// the host's callback on the main thread, so a host can forward it to the SDK
// (KelvaneSDK::didReceiveLocalNotification) or show it with its own desktop notifications.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

namespace {

class ScheduledLocalNotifications final : public LocalNotifications,
                                          public std::enable_shared_from_this<ScheduledLocalNotifications> {
 public:
  ScheduledLocalNotifications(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> executor,
                              std::shared_ptr<Console> console, LocalNotificationHandler handler)
      : clock_(std::move(clock)), executor_(std::move(executor)), console_(std::move(console)),
        handler_(std::move(handler)) {}

  void scheduleLocalNotification(const LocalNotification& n) override {
    auto delay = std::chrono::milliseconds(0);
    if (n.fireDate) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*n.fireDate - clock_->now());
      if (d.count() > 0) delay = d;
    }
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = ++next_;
      pending_.push_back({id, n});
    }
    std::weak_ptr<ScheduledLocalNotifications> weak = shared_from_this();
    executor_->postAfter(delay, [weak, id] {
      if (auto self = weak.lock()) self->fire(id);
    });
  }

  void presentLocalNotificationNow(const LocalNotification& n) override {
    LocalNotification now = n;
    now.fireDate.reset();
    scheduleLocalNotification(now);
  }

  std::vector<LocalNotification> scheduledLocalNotifications() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LocalNotification> out;
    for (auto& [id, n] : pending_)
      if (n.fireDate && *n.fireDate > clock_->now()) out.push_back(n);
    return out;
  }

  void cancelAllLocalNotifications() override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
  }

 private:
  void fire(std::uint64_t id) {
    LocalNotification n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](auto& e) { return e.first == id; });
      if (it == pending_.end()) return;  // cancelled
      n = std::move(it->second);
      pending_.erase(it);
    }
    if (console_) console_->log("Local notification: " + n.alertBody);
    if (handler_) {
      try {
        handler_(n);
      } catch (const std::exception& e) {
        if (console_) console_->log(std::string("Local notification handler threw: ") + e.what());
      } catch (...) {
        if (console_) console_->log("Local notification handler threw");
      }
    }
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Console> console_;
  LocalNotificationHandler handler_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, LocalNotification>> pending_;
  std::uint64_t next_ = 0;
};

}  // namespace

std::shared_ptr<LocalNotifications> makeLocalNotifications(std::shared_ptr<Clock> clock,
                                                           std::shared_ptr<Executor> mainThread,
                                                           std::shared_ptr<Console> console,
                                                           LocalNotificationHandler handler) {
  return std::make_shared<ScheduledLocalNotifications>(std::move(clock), std::move(mainThread), std::move(console),
                                                       std::move(handler));
}

}  // namespace kelvane::platform
