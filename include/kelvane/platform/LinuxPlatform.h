#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelvane/platform/LinuxLocation.h"
#include "kelvane/platform/Platform.h"

/// The default implementations used on Linux where a host installs nothing.
namespace kelvane::platform {

struct KELVANE_API LinuxPlatformOptions {
  /// The main bundle. Default: the directory of the running executable.
  std::filesystem::path bundleDirectory;
  /// Where the app keeps its data. Default: $XDG_DATA_HOME (or ~/.local/share) / <bundle name>.
  std::filesystem::path dataDirectory;
  /// URL schemes the host registered, opened besides http and https.
  std::vector<std::string> urlSchemes;
  /// Certificate authorities trusted on top of the system's.
  std::vector<std::filesystem::path> extraCertificateAuthorities;
  /// Called on the main thread when the person clicks a local notification the desktop shows,
  /// and only then: where no notification server (or portal) shows it, it is logged only. A
  /// host usually forwards it to KelvaneSDK::didReceiveLocalNotification; when it is empty, a
  /// click goes to the SDK's own handling of a tapped notification. With
  /// desktop.notifications = false, it is called when each notification shows instead.
  std::function<void(const LocalNotification&)> onLocalNotification;
  /// The app's id on the desktop (its desktop file's name without ".desktop"), sent with each
  /// notification as its "desktop-entry" hint. Default: the GApplication's id when the app has
  /// one, else the Flatpak's id inside a sandbox, else the bundle's CFBundleIdentifier.
  std::string applicationId;
  /// The desktop's services, each used where it answers on D-Bus and replaced by its Linux
  /// default (with one log line) where it does not. False keeps the Linux default. The
  /// environment variable KELVANE_DESKTOP_SERVICES turns them off too: "none", or the list of
  /// those left on, e.g. "notifications,urls".
  struct DesktopServices {
    bool notifications = true;  // org.freedesktop.Notifications on the session bus
    bool secrets = true;        // the Secret Service (libsecret) for secure storage
    bool location = true;       // GeoClue2 on the system bus for the location manager
    bool urls = true;           // the desktop's URL handlers through GIO (or the OpenURI portal)
  } desktop;
  /// The location manager's starting permission and limits (positions come from the host
  /// through LinuxLocationManager::feedLocation / replayTrack).
  LinuxLocationOptions location;
  /// The places the reverse geocoder knows; elsewhere it finds no placemark.
  std::vector<GeocodingPlace> geocodingPlaces;
  /// The host forwards remote (push) notifications to the SDK from a push service of its own
  /// (Application::deliversRemoteNotifications()). Off by default: a desktop has none, and the
  /// SDK then listens to the message queue while the app is active.
  bool remoteNotifications = false;
  /// Host names answered with a fixed address before the system is asked (like a hosts file).
  std::map<std::string, std::string> hostAddresses;
  /// The screen the window system shows, in points, and its device pixels per point.
  ScreenSize screenBounds{1280, 800};
  double screenScale = 1.0;
};

using LocalNotificationHandler = std::function<void(const LocalNotification&)>;

/// Every service with its Linux default:
/// - main thread: a loop on a thread of its own; background queue: one worker thread;
/// - application: always active; permission prompts are logged; no push service unless
///   remoteNotifications is set;
/// - secure storage: the Secret Service (the desktop's keyring) where it answers, with one 0600
///   file per item in <data>/keychain (0700), written atomically, kept beside it as the store
///   for sessions without one (the files protect items with file permissions only);
/// - user defaults: <data>/Preferences.json, flushed atomically;
/// - documents: <data>/Documents; bundle: a directory holding "KelvaneConfig.plist" and "Info.plist";
/// - device: uname, $LANGUAGE/$LANG, the host time zone, no carrier, the options' screen
///   (1280x800 at scale 1 unless set), not a simulator;
/// - console: standard error; alerts: logged and shown over the key window (pressed by taps);
///   URLs: http, https and the registered schemes are handed to the desktop's handler through
///   GIO, or to xdg-open where GIO has none; windows: one window
///   of the screen's size with a plain white root controller the host may replace;
/// - local notifications: logged when they show and shown by the desktop's notification
///   server (inside a Flatpak sandbox, the Notification portal), a click handed to
///   onLocalNotification; without either, logged only;
///   those scheduled for later are kept in <data>/ScheduledNotifications.json and scheduled
///   again at the next start (one whose date passed meanwhile shows at once);
/// - URL reading: libcurl for http, https (with the extra trust anchors) and file URLs, with
///   time limits and a size cap;
/// - location: GeoClue2's positions where it runs, else positions fed by the host, both through a
///   LinuxLocationManager; a TableReverseGeocoder over geocodingPlaces;
/// - host names: the system's resolver, after the fixed hostAddresses.
/// - web pages: http and https through the URL reader, file URLs of the bundle only, read as
///   HTML by libxml2 and shown as text (makeLinuxWebPageLoader).
KELVANE_API Platform makeLinuxPlatform(const LinuxPlatformOptions& options = {});
/// Fills the services `platform` leaves empty with the defaults above. The defaults that work on
/// the main thread (local notifications, location, geocoding) use the one `platform` has, so a
/// host that runs its own UI loop sets its main thread first.
KELVANE_API void fillLinuxDefaults(Platform& platform, const LinuxPlatformOptions& options = {});

/// What the desktop offers this process, for a host that wants to say so: for each desktop
/// service, whether it is turned on (options and KELVANE_DESKTOP_SERVICES), whether it answers,
/// and what serves instead when it does not. Asks the buses (each question at most `timeout`).
struct KELVANE_API DesktopServiceReport {
  std::string service;   // "notifications", "secrets", "location", "urls"
  bool enabled = false;  // not turned off
  bool available = false;
  std::string detail;  // what answers, or the fallback in use
};
KELVANE_API std::vector<DesktopServiceReport> describeDesktopServices(
    const LinuxPlatformOptions& options = {}, std::chrono::milliseconds timeout = std::chrono::seconds(2));

KELVANE_API std::shared_ptr<NotificationCenter> makeNotificationCenter();
KELVANE_API std::shared_ptr<SecureStorage> makeFileSecureStorage(const std::filesystem::path& directory);
KELVANE_API std::shared_ptr<UserDefaults> makeFileUserDefaults(const std::filesystem::path& file);
KELVANE_API std::shared_ptr<Bundle> makeDirectoryBundle(const std::filesystem::path& directory);
KELVANE_API std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo();
KELVANE_API std::shared_ptr<Console> makeStderrConsole();
/// Local notifications that show on `mainThread` at their fire date (by `clock`), are logged on
/// `console` and handed to `handler`.
KELVANE_API std::shared_ptr<LocalNotifications> makeLocalNotifications(std::shared_ptr<Clock> clock,
                                                                       std::shared_ptr<Executor> mainThread,
                                                                       std::shared_ptr<Console> console,
                                                                       LocalNotificationHandler handler = {});

/// Resolves names with the system's resolver, after the fixed `overrides` (name -> address).
KELVANE_API std::shared_ptr<HostResolver> makeSystemHostResolver(std::map<std::string, std::string> overrides = {});
/// How long a URL read may take.
struct KELVANE_API UrlLoaderTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};
KELVANE_API std::shared_ptr<UrlLoader> makeCurlUrlLoader(std::shared_ptr<NetworkTrust> trust,
                                                         UrlLoaderTimeouts timeouts = {});

// --- web pages ---------------------------------------------------------------------------

/// The Linux default: http and https pages through `reader` (at most `maxPageBytes`), file URLs
/// only inside `bundleDirectory`; every other address is refused. Pages are read as HTML.
KELVANE_API std::shared_ptr<WebPageLoader> makeLinuxWebPageLoader(std::shared_ptr<UrlLoader> reader,
                                                                  std::filesystem::path bundleDirectory,
                                                                  std::size_t maxPageBytes = 2 * 1024 * 1024);

}  // namespace kelvane::platform
