/*
 * Turns a message notice into a scheduled local notification and, when asked while the app is
 * active, an alert. The alert is shown from a task posted to the platform's main executor.
 */
#include "ui/MessagePresenter.h"

#include "kelvane/platform/Platform.h"
#include "platform/Log.h"

namespace kelvane::detail {

using platform::Platform;

void presentMessageNotice(const MessageNotice& notice) {
  const Platform& p = Platform::current();
  platform::LocalNotification notification;
  notification.fireDate = notice.fireDate;
  notification.alertBody = notice.text;
  notification.soundName = platform::kLocalNotificationDefaultSoundName;
  notification.applicationIconBadgeNumber = 0;
  notification.userInfo = notice.userInfo;
  p.localNotifications->scheduleLocalNotification(notification);
  if (notice.alertInForeground && p.application->state() == platform::ApplicationState::Active)
    showMessageAlert(notice.title, notice.text);
}

void showMessageAlert(std::string title, std::string text, std::function<void()> onOk) {
  platform::Alert alert{std::move(title), std::move(text), {"OK"}};
  // The alert and callback move into the posted task. An exception from showing is logged rather
  // than thrown into the executor.
  Platform::current().mainThread->post([alert = std::move(alert), onOk = std::move(onOk)] {
    try {
      std::function<void(std::size_t)> pressed;
      if (onOk) pressed = [onOk](std::size_t) { onOk(); };
      Platform::current().alerts->show(alert, std::move(pressed));
    } catch (...) {
      platform::logLine("Showing a message's alert failed");
    }
  });
}

}  // namespace kelvane::detail
