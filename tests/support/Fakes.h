#pragma once

// Controllable stand-ins for the platform services this machine lacks (a screen, a user's
// taps, a keychain, a SIM...). Each is thread-safe.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <set>

#include "kelvane/platform/Platform.h"

namespace kelvane::test {

using namespace kelvane::platform;

/// A clock that moves only when told. advance() lets time pass (both readings move);
/// stepWall() sets the wall clock the way a user or NTP would (the monotonic reading stays).
class FakeClock : public Clock {
 public:
  explicit FakeClock(Date start = Date(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Date now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
    monotonic_ += d;
  }
  /// Time passes until the wall clock reads `d` (nothing passes when `d` is not later).
  void set(Date d) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (d > now_) monotonic_ += d - now_;
    now_ = d;
  }
  /// Steps the wall clock by `d` (either way) while no time passes.
  void stepWall(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  Date now_;
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(24)};
};

class FakeApplication : public Application {
 public:
  ApplicationState state() const override { return state_.load(); }
  void setState(ApplicationState s) { state_ = s; }
  void registerUserNotificationSettings(unsigned types) override { settingsTypes = static_cast<int>(types); }
  void registerForRemoteNotifications() override {
    ++remoteRegistrations;
    if (onRemoteRegistration) onRemoteRegistration();  // a host answering at once
  }
  bool deliversRemoteNotifications() const override { return remoteNotifications.load(); }
  std::atomic<int> settingsTypes{-1};
  std::atomic<bool> remoteNotifications{false};  // a push service, as on a phone
  std::atomic<int> remoteRegistrations{0};
  std::function<void()> onRemoteRegistration;  // set before the SDK starts

 private:
  std::atomic<ApplicationState> state_{ApplicationState::Active};
};

/// An in-memory keychain that can be locked (reads and writes then fail).
class FakeSecureStorage : public SecureStorage {
 public:
  SecureStatus find(const SecureItemQuery& q, Bytes* data) override;
  SecureStatus add(const SecureItemQuery& q, const Bytes& data) override;
  SecureStatus update(const SecureItemQuery& q, const Bytes& data) override;
  SecureStatus remove(const SecureItemQuery& q) override;
  void setLocked(bool locked) { locked_ = locked; }
  std::size_t itemCount() const;

 private:
  static std::string keyOf(const SecureItemQuery& q);
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<SecureItemQuery, Bytes>> items_;
  std::atomic<bool> locked_{false};
};

class FakeUserDefaults : public UserDefaults {
 public:
  std::optional<Dictionary> objectForKey(const std::string& key) const override;
  void setObject(const std::string& key, const Dictionary& value) override;
  void removeObject(const std::string& key) override;
  bool synchronize() override;
  int synchronizeCount() const { return syncs_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Dictionary> values_;
  std::atomic<int> syncs_{0};
};

class FakeDeviceInfo : public DeviceInfo {
 public:
  std::string systemVersion() const override { return get().systemVersion; }
  std::vector<std::string> preferredLanguages() const override { return get().languages; }
  std::string localTimeZoneName() const override { return get().timeZone; }
  std::optional<std::string> carrierName() const override { return get().carrier; }
  ScreenSize screenBounds() const override { return get().bounds; }
  double screenScale() const override { return get().scale; }
  std::string machine() const override { return get().machine; }
  bool isSimulator() const override { return get().simulator; }

  struct Values {
    std::string systemVersion = "9.3.2";
    std::vector<std::string> languages = {"en-US"};
    std::string timeZone = "Europe/Amsterdam";
    std::optional<std::string> carrier;
    ScreenSize bounds{375, 667};
    double scale = 2.0;
    std::string machine = "iPhone8,1";
    bool simulator = false;
  };
  void set(const Values& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = v;
  }
  Values get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  Values values_;
};

/// Keeps every console line.
class RecordingConsole : public Console {
 public:
  void log(const std::string& line) override;
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
  /// Runs after each line is kept, on the logging thread: a host whose console calls back.
  void setOnLog(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> onLog_;
};

/// Runs a call on a thread of its own, so a test can tell whether the call is held up (by a
/// lock the test's thread holds, say) without waiting for it to end; joined at destruction.
class CallOnAnotherThread {
 public:
  explicit CallOnAnotherThread(std::function<void()> call);
  ~CallOnAnotherThread();
  bool returnedWithin(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool returned_ = false;
  std::thread thread_;
};

/// Keeps every alert shown so a test can read and press it.
class FakeAlertPresenter : public AlertPresenter {
 public:
  void show(const Alert& alert, std::function<void(std::size_t)> onPress) override;
  std::vector<Alert> shown() const;
  /// Presses button `index` of the oldest alert still open; false when none is open.
  bool press(std::size_t index);

 private:
  mutable std::mutex mutex_;
  std::vector<Alert> shown_;
  std::vector<std::pair<Alert, std::function<void(std::size_t)>>> open_;
};

class FakeUrlOpener : public UrlOpener {
 public:
  bool canOpenURL(const std::string& url) const override;
  bool openURL(const std::string& url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

/// A window list the test arranges.
class FakeWindowSystem : public WindowSystem {
 public:
  std::shared_ptr<Window> keyWindow() const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void setWindows(std::vector<std::shared_ptr<Window>> windows, std::shared_ptr<Window> key);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::shared_ptr<Window> key_;
};

/// Keeps every local notification. One without a fire date, or with a past one, shows at once;
/// later ones show when fireDue() finds their date passed on the clock.
class FakeLocalNotifications : public LocalNotifications {
 public:
  explicit FakeLocalNotifications(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void scheduleLocalNotification(const LocalNotification& n) override;
  void presentLocalNotificationNow(const LocalNotification& n) override;
  std::vector<LocalNotification> scheduledLocalNotifications() const override;
  void cancelAllLocalNotifications() override;
  /// Shows the scheduled notifications whose date has come.
  void fireDue();
  /// Every notification handed to the service, in order.
  std::vector<LocalNotification> all() const;
  /// The notifications shown so far, in order.
  std::vector<LocalNotification> shown() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<LocalNotification> all_, pending_, shown_;
};

class FixedTrustAnchors : public NetworkTrust {
 public:
  std::vector<std::filesystem::path> extraCertificateAuthorities() const override;
  void add(std::filesystem::path ca);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> cas_;
};

}  // namespace kelvane::test
