#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/Types.h"
#include "kelvane/platform/Executor.h"
#include "kelvane/platform/HostResolver.h"
#include "kelvane/platform/UrlLoader.h"
#include "kelvane/platform/ViewController.h"
#include "kelvane/platform/WebPageLoader.h"

/// The services of the device platform that the SDK relies on. A host installs them with
/// Platform::install before its first call into the SDK: the Linux defaults
/// (platform::makeLinuxPlatform), or its own implementations with the Linux defaults filling in
/// the rest (platform::fillLinuxDefaults). A host that installs nothing gets the Linux defaults
/// when it first calls KelvaneSDK::sharedInstance().
namespace kelvane::platform {

/// The current time, in two readings. `now()` is the wall clock: the date that is stored,
/// sent and compared with a message's expiry; it may step when the user or NTP sets the time.
/// `monotonicNow()` only ever moves forward at the pace of real time: every executor and timer
/// schedules on it, so a step of the wall clock neither delays nor hastens deferred work.
class KELVANE_API Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  /// The default reads the system's steady clock; a clock that fakes time overrides both.
  virtual std::chrono::steady_clock::time_point monotonicNow() const { return std::chrono::steady_clock::now(); }
};

/// The system's clocks: the wall clock for dates, the steady clock for timers.
KELVANE_API std::shared_ptr<Clock> makeSystemClock();

/// Application state, permission prompts and remote-notification registration.
enum class ApplicationState { Active, Inactive, Background };

/// What a background fetch achieved, handed to the platform's fetch-completion handler.
enum class BackgroundFetchResult { NewData, NoData, Failed };

/// Names of the application events posted on the notification centre.
inline constexpr const char* kApplicationDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActive = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationWillEnterForeground = "UIApplicationWillEnterForegroundNotification";

class KELVANE_API Application {
 public:
  virtual ~Application() = default;
  virtual ApplicationState state() const = 0;
  /// Notification types: badge 1, sound 2, alert 4.
  virtual void registerUserNotificationSettings(unsigned types) = 0;
  virtual void registerForRemoteNotifications() = 0;
  /// Whether a push service wakes the app for the backend's remote notifications (the
  /// "new_message" push that opens a message window). Without one (the default, and the Linux
  /// defaults') the SDK listens to the message queue continuously while the app is active;
  /// a host that forwards pushes returns true, and messages then come in windows only.
  virtual bool deliversRemoteNotifications() const { return false; }
};

/// In-process notifications (application events, "kInboxUpdated").
class KELVANE_API NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name, const Dictionary& userInfo)>;
  using Token = std::uint64_t;
  virtual ~NotificationCenter() = default;
  /// Observers run on the thread that posts.
  virtual Token addObserver(const std::string& name, Observer observer) = 0;
  virtual void removeObserver(Token token) = 0;
  virtual void post(const std::string& name, const Dictionary& userInfo = nullptr) = 0;
};

/// Generic-password items of a secure store (a keychain).
struct KELVANE_API SecureItemQuery {
  std::string itemClass;  // "genp"
  std::string account;
  std::string service;
  std::string accessibility;  // "ak": accessible when unlocked
  bool operator==(const SecureItemQuery& o) const {
    return itemClass == o.itemClass && account == o.account && service == o.service && accessibility == o.accessibility;
  }
};
enum class SecureStatus { Success, ItemNotFound, DuplicateItem, InteractionNotAllowed, IoError };

class KELVANE_API SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  virtual SecureStatus find(const SecureItemQuery& query, Bytes* data) = 0;
  virtual SecureStatus add(const SecureItemQuery& query, const Bytes& data) = 0;
  virtual SecureStatus update(const SecureItemQuery& query, const Bytes& data) = 0;
  virtual SecureStatus remove(const SecureItemQuery& query) = 0;
};

/// A small persistent key-value store.
class KELVANE_API UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<Dictionary> objectForKey(const std::string& key) const = 0;
  virtual void setObject(const std::string& key, const Dictionary& value) = 0;
  virtual void removeObject(const std::string& key) = 0;
  /// Writes pending changes to storage; false when that failed.
  virtual bool synchronize() = 0;
};

/// The app's main bundle: a directory with "KelvaneConfig.plist", "Info.plist" and resources.
class KELVANE_API Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::filesystem::path bundlePath() const = 0;
  /// The path of resource "name.type" in the bundle, when it exists.
  virtual std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                               const std::string& type) const = 0;
  /// A string of the bundle's information dictionary ("CFBundleName", "CFBundleShortVersionString").
  virtual std::optional<std::string> infoString(const std::string& key) const = 0;
};

/// Where the app keeps its documents.
class KELVANE_API FileLocations {
 public:
  virtual ~FileLocations() = default;
  virtual std::filesystem::path documentsDirectory() const = 0;
};

/// What the device says about itself.
struct ScreenSize {
  double width = 0, height = 0;
};
class KELVANE_API DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual std::string systemVersion() const = 0;
  virtual std::vector<std::string> preferredLanguages() const = 0;
  virtual std::string localTimeZoneName() const = 0;
  virtual std::optional<std::string> carrierName() const = 0;
  virtual ScreenSize screenBounds() const = 0;  // points, in the current orientation
  virtual double screenScale() const = 0;
  virtual std::string machine() const = 0;  // the uname machine field
  /// True when the app runs in a device simulator (its pushes use the development service).
  virtual bool isSimulator() const = 0;
};

/// The system console.
class KELVANE_API Console {
 public:
  virtual ~Console() = default;
  virtual void log(const std::string& line) = 0;
};

/// Modal alerts. The callback gets the index of the pressed button.
struct KELVANE_API Alert {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};
class KELVANE_API AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual void show(const Alert& alert, std::function<void(std::size_t button)> onPress) = 0;
};

/// Opening URLs.
class KELVANE_API UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool canOpenURL(const std::string& url) const = 0;
  virtual bool openURL(const std::string& url) = 0;
};

/// Windows and the view-controller tree (used on the main thread only).
class KELVANE_API WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::shared_ptr<Window> keyWindow() const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
};

/// A notification the app shows by itself, at once or at a date.
inline constexpr const char* kLocalNotificationDefaultSoundName = "UILocalNotificationDefaultSoundName";
struct KELVANE_API LocalNotification {
  std::optional<std::string> alertTitle;  // absent: the notification has no title
  std::string alertBody;
  std::string soundName;  // kLocalNotificationDefaultSoundName, or empty for silence
  long applicationIconBadgeNumber = 0;
  std::optional<Date> fireDate;  // empty: now
  Dictionary userInfo;           // a JSON object, or null
};

/// Schedules local notifications. A notification whose fire date is absent or past shows at
/// once; a later one shows when its date comes. Thread-safe.
class KELVANE_API LocalNotifications {
 public:
  virtual ~LocalNotifications() = default;
  virtual void scheduleLocalNotification(const LocalNotification& notification) = 0;
  virtual void presentLocalNotificationNow(const LocalNotification& notification) = 0;
  /// The notifications scheduled and not shown yet.
  virtual std::vector<LocalNotification> scheduledLocalNotifications() const = 0;
  virtual void cancelAllLocalNotifications() = 0;
};

/// Extra trust anchors for HTTPS, on top of the system's.
class KELVANE_API NetworkTrust {
 public:
  virtual ~NetworkTrust() = default;
  virtual std::vector<std::filesystem::path> extraCertificateAuthorities() const = 0;
};

class LocationManager;  // kelvane/platform/Location.h
class ReverseGeocoder;

/// The set of services. Fields left empty are filled with the defaults at install time.
struct KELVANE_API Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Executor> mainThread;
  std::shared_ptr<Executor> backgroundQueue;
  std::shared_ptr<Application> application;
  std::shared_ptr<NotificationCenter> notificationCenter;
  std::shared_ptr<SecureStorage> secureStorage;
  std::shared_ptr<UserDefaults> userDefaults;
  std::shared_ptr<Bundle> mainBundle;
  std::shared_ptr<FileLocations> files;
  std::shared_ptr<DeviceInfo> device;
  std::shared_ptr<Console> console;
  std::shared_ptr<AlertPresenter> alerts;
  std::shared_ptr<UrlOpener> urls;
  std::shared_ptr<WindowSystem> windows;
  std::shared_ptr<NetworkTrust> trust;
  std::shared_ptr<LocalNotifications> localNotifications;
  std::shared_ptr<LocationManager> locationManager;
  std::shared_ptr<ReverseGeocoder> reverseGeocoder;
  std::shared_ptr<HostResolver> hostResolver;
  std::shared_ptr<UrlLoader> urlLoader;
  std::shared_ptr<WebPageLoader> webPages;

  /// Installs the services for the process. Call before the first use of the SDK; every field
  /// must be set (false, and a line on standard error naming the empty ones, otherwise). A
  /// later call has no effect on what the SDK already uses and returns false.
  static bool install(Platform platform);
  /// The installed services. Using the SDK with nothing installed (other than through
  /// KelvaneSDK::sharedInstance(), which installs the Linux defaults) is a programming error:
  /// it says so on standard error and aborts.
  static const Platform& current();
};

}  // namespace kelvane::platform
