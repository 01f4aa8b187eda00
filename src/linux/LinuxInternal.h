#pragma once

#include <thread>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

/// Bounds on what is taken from a page, so that any page is read in bounded time and memory.
struct HtmlLimits {
  std::size_t maxInputBytes = 1024 * 1024;  // the markup beyond is not read
  std::size_t maxTextBytes = 256 * 1024;    // all blocks together
  std::size_t maxBlockBytes = 16 * 1024;
  std::size_t maxBlocks = 2000;
  std::size_t maxLinks = 500;
  std::size_t maxTitleBytes = 1024;
};

/// The text content of an HTML page (libxml2's HTML parser, which recovers from any markup).
/// Scripts, styles, forms and embedded objects are left out; links are resolved against
/// `baseURL`.
WebDocument webDocumentFromHTML(std::string_view html, const std::string& baseURL,
                               const HtmlLimits& limits = {});

/// Fills every service `platform` leaves empty with its Linux default.
void fillDefaults(Platform& platform, const LinuxPlatformOptions& options);

/// The notifications kept in `text` (the file of scheduled notifications): at most
/// kMaxKeptNotifications, each with its body, title, sound, badge, fire date and user info;
/// entries that are not whole are skipped, and text that is not a JSON array of them (or is
/// longer than kMaxKeptNotificationsBytes, or nests too deeply) gives none.
inline constexpr std::size_t kMaxKeptNotifications = 64;
inline constexpr std::size_t kMaxKeptNotificationsBytes = 1024 * 1024;
std::vector<LocalNotification> keptNotificationsFromJson(std::string_view text);
std::string keptNotificationsToJson(const std::vector<LocalNotification>& notifications);

/// The writes of the kept notifications' file so far: how many, and the threads that made them.
struct KeptFileWrites {
  std::size_t count = 0;
  std::vector<std::thread::id> threads;
};

/// Local notifications whose ones scheduled for later are kept in a file: the Linux defaults'
/// local notifications are these, with or without the desktop's (a test or benchmark reaches
/// them with dynamic_pointer_cast from Platform::localNotifications).
class KeptLocalNotifications : public LocalNotifications {
 public:
  /// Waits until the last change is in the file.
  virtual void flushKept() = 0;
  virtual KeptFileWrites keptFileWrites() const = 0;
};

/// As makeLocalNotifications, keeping the notifications scheduled for later in `keepFile`
/// (0600) so that they are shown after a restart: at their date, or at once when it passed
/// while the app was not running. The file is read only when it is a regular file within
/// kMaxKeptNotificationsBytes. It is written atomically by a thread of its own, once for each
/// burst of changes (a short while after the first), and on destruction.
std::shared_ptr<KeptLocalNotifications> makeKeptLocalNotifications(std::shared_ptr<Clock> clock,
                                                               std::shared_ptr<Executor> mainThread,
                                                               std::shared_ptr<Console> console,
                                                               LocalNotificationHandler handler,
                                                               std::filesystem::path keepFile);

/// Opens http, https and `schemes` (never javascript, file, data or vbscript) with xdg-open.
std::shared_ptr<UrlOpener> makeXdgUrlOpener(std::vector<std::string> schemes);

/// What a click on a desktop notification runs when the host gave no onLocalNotification: the
/// facade installs the SDK's handling of a tapped local notification.
void setDefaultLocalNotificationTap(LocalNotificationHandler handler);
LocalNotificationHandler defaultLocalNotificationTap();

}  // namespace kelvane::platform
