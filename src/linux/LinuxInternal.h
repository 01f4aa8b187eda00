#pragma once

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

/// Fills every service `platform` leaves empty with its Linux default.
void fillDefaults(Platform& platform, const LinuxPlatformOptions& options);

/// Opens http, https and `schemes` (never javascript, file, data or vbscript) with xdg-open.
std::shared_ptr<UrlOpener> makeXdgUrlOpener(std::vector<std::string> schemes);

/// What a click on a desktop notification runs when the host gave no onLocalNotification: the
/// facade installs the SDK's handling of a tapped local notification.
void setDefaultLocalNotificationTap(LocalNotificationHandler handler);
LocalNotificationHandler defaultLocalNotificationTap();

}  // namespace kelvane::platform
