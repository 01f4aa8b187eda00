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

struct SecretServiceOptions {
  /// What the app's items carry as "app" (secretsAppKey); without one the keyring is not used.
  std::string appKey;
  /// How long one keyring call may take before the files answer (a prompt nobody answers).
  std::chrono::milliseconds timeout{10000};
};

/// The key of the app's items in the shared keyring: its CFBundleIdentifier; inside a Flatpak
/// sandbox without one, the Flatpak's application id; else empty.
std::string secretsAppKey(const std::optional<std::string>& bundleIdentifier);

/// Secure items in the Secret Service, keyed by the app, with `files` as the store when the
/// service is absent. `pending` (a file store too) marks the items written or removed while it
/// was absent, so that they reach the Secret Service when it is back. The keyring's calls run on
/// a thread of its own.
std::shared_ptr<SecureStorage> makeSecretServiceStorage(SecretServiceOptions options,
                                                        std::shared_ptr<SecureStorage> files,
                                                        std::shared_ptr<SecureStorage> pending);

/// URLs opened by the desktop's handler for their scheme (GIO, or the OpenURI portal inside a
/// sandbox), with `fallback` (xdg-open) where GIO finds none; `fallback` decides what may open.
std::shared_ptr<UrlOpener> makeDesktopUrlOpener(std::shared_ptr<DesktopBus> bus, std::shared_ptr<UrlOpener> fallback);

}  // namespace kelvane::platform::desktop

namespace kelvane::platform::desktop {

/// Time limits of the location services' calls: each call's own, and the back-off after a
/// failure (the first wait, doubling up to the longest).
struct LocationServiceLimits {
  std::chrono::milliseconds callTimeout{5000};
  std::chrono::milliseconds firstRetry{5000};
  std::chrono::milliseconds longestRetry{300000};
};

/// The location manager on GeoClue2 (system bus): a client with `desktopId` runs while the
/// manager updates positions or watches regions, and each fix it reports goes through the Linux
/// manager (distance filter, region entries and exits). A refused authorisation turns the status
/// to denied. Without GeoClue, positions come from the host as with the Linux manager; when
/// GeoClue (re)starts, a new client is made.
std::shared_ptr<LinuxLocationManager> makeGeoClueLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId,
                                                                 LocationServiceLimits limits = {});

/// The same on the Location portal (org.freedesktop.portal.Location, session bus), which is what
/// an app inside a Flatpak sandbox reaches: a session with the threshold, started; a start the
/// portal does not grant is the denied state.
std::shared_ptr<LinuxLocationManager> makePortalLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                std::shared_ptr<Executor> callbackQueue,
                                                                LinuxLocationOptions options,
                                                                LocationServiceLimits limits = {});

/// The portal's inside a Flatpak sandbox (flatpakSandbox()), GeoClue's elsewhere.
std::shared_ptr<LinuxLocationManager> makeDesktopLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId);

}  // namespace kelvane::platform::desktop
