#pragma once

// The desktop's services as the platform's defaults, each over D-Bus on the SDK's bus thread.

#include <chrono>
#include <memory>
#include <string>

#include "kelvane/platform/LinuxPlatform.h"
#include "linux/DesktopBus.h"

namespace kelvane::platform::desktop {

/// Where and how desktop notifications are shown.
struct DesktopNotificationSettings {
  /// The Notification portal (inside a sandbox) instead of the notification server.
  bool portal = false;
  /// The app's desktop id, sent as the notification's "desktop-entry" hint ("" sends none).
  std::string applicationId;
  /// How long a notification may wait for the server's answer before that is logged; the
  /// answer is still taken when it comes, so the notification can be clicked.
  std::chrono::milliseconds slowAnswer{5000};
  /// How long it is waited for at most; a notification not answered by then is not clickable.
  std::chrono::milliseconds callLimit{60000};
};

/// Local notifications on the notification server (or the Notification portal); `onTap` runs
/// on `mainThread` when the person clicks one, and never otherwise. Where neither answers, the
/// notification is logged only. With `keepFile`, those scheduled for later survive a restart
/// (makeKeptLocalNotifications).
std::shared_ptr<LocalNotifications> makeDesktopLocalNotifications(std::shared_ptr<DesktopBus> bus,
                                                                  std::shared_ptr<Clock> clock,
                                                                  std::shared_ptr<Executor> mainThread,
                                                                  std::string appName, LocalNotificationHandler onTap,
                                                                  std::filesystem::path keepFile = {},
                                                                  DesktopNotificationSettings settings = {});

/// Secure items in the Secret Service, with `files` as the store when the service is absent.
/// `pending` (a file store too) marks the items written or removed while it was absent, so
/// that they reach the Secret Service when it is back.
std::shared_ptr<SecureStorage> makeSecretServiceStorage(std::shared_ptr<DesktopBus> bus,
                                                        std::shared_ptr<SecureStorage> files,
                                                        std::shared_ptr<SecureStorage> pending);

/// URLs opened by the desktop's handler for their scheme (GIO, or the OpenURI portal inside a
/// sandbox), with `fallback` (xdg-open) where GIO finds none; `fallback` decides what may open.
std::shared_ptr<UrlOpener> makeDesktopUrlOpener(std::shared_ptr<DesktopBus> bus, std::shared_ptr<UrlOpener> fallback);

}  // namespace kelvane::platform::desktop

namespace kelvane::platform::desktop {

/// The location manager on GeoClue2 (system bus): a client with `desktopId` runs while the
/// manager updates positions or watches regions, and each fix it reports goes through the Linux
/// manager (distance filter, region entries and exits). A refused authorisation turns the status
/// to denied. Without GeoClue, positions come from the host as with the Linux manager.
std::shared_ptr<LinuxLocationManager> makeGeoClueLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId);

}  // namespace kelvane::platform::desktop
