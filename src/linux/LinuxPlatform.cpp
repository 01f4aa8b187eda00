/*
 * Implements the Linux versions of the platform services and fills a Platform with them.
 * fillDefaults sets only the slots the host left empty. It first settles a per-app data directory,
 * from the options, XDG_DATA_HOME, HOME or the temp directory, then places secure storage,
 * preferences and scheduled notifications under it. Desktop services for notifications, secrets,
 * location and URLs are used only when both the options and the environment allow them; they share
 * one DesktopBus and wrap or replace the file-based and in-process fallbacks. Alert presenting
 * reads Platform::current() when it runs, so that platform's mainThread and windows must be set by
 * then.
 */
#include "kelvane/platform/LinuxPlatform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/Window.h"
#include "core/FileUtil.h"
#include "core/Url.h"
#include "linux/DesktopServices.h"
#include "linux/LinuxInternal.h"
#include "linux/Sandbox.h"
#include "platform/PlatformInternal.h"
#include "core/Plist.h"
#include "platform/Log.h"

namespace kelvane::platform {

namespace fs = std::filesystem;


namespace {

// --- notification centre ----------------------------------------------------

class InProcessNotificationCenter final : public NotificationCenter {
 public:
  // Tokens come from a counter raised under the lock and start at 1, so each is unique for this
  // centre's life. The observer is kept behind a shared_ptr so post can still call it after
  // dropping the lock.
  Token addObserver(const std::string& name, Observer observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Token t = ++next_;
    observers_[t] = {name, std::make_shared<Observer>(std::move(observer))};
    return t;
  }
  // Erasing by key makes an unknown or already removed token a no-op. An observer already copied
  // out by a post running on another thread may still be called once more.
  void removeObserver(Token token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(token);
  }
  // Matching observers are copied out under the lock and called outside it, so an observer may add
  // or remove observers or post again without deadlocking. Calls run synchronously on the posting
  // thread.
  void post(const std::string& name, const Dictionary& userInfo) override {
    std::vector<std::shared_ptr<Observer>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [token, entry] : observers_)
        if (entry.first == name) targets.push_back(entry.second);
    }
    for (auto& o : targets) (*o)(name, userInfo);
  }

 private:
  std::mutex mutex_;
  Token next_ = 0;
  // Ordered by token, so post calls the observers for a name in the order they were added.
  std::map<Token, std::pair<std::string, std::shared_ptr<Observer>>> observers_;
};

// --- secure storage: one private file per item ----------------------------------

class FileSecureStorage final : public SecureStorage {
 public:
  // Nothing touches the disk here; the directory is made by the first store.
  explicit FileSecureStorage(fs::path dir) : dir_(std::move(dir)) {}

  // A null data pointer turns this into an existence test.
  SecureStatus find(const SecureItemQuery& q, Bytes* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto item = load(q);
    if (!item) return SecureStatus::ItemNotFound;
    if (data) *data = *item;
    return SecureStatus::Success;
  }
  // Only an item that loads counts as present, so a file at the same path whose stored
  // accessibility differs from the query is not a duplicate and is overwritten.
  SecureStatus add(const SecureItemQuery& q, const Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (load(q)) return SecureStatus::DuplicateItem;
    return store(q, data);
  }
  // Uses the same matching rules as find, so only an item that loads is replaced.
  SecureStatus update(const SecureItemQuery& q, const Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!load(q)) return SecureStatus::ItemNotFound;
    return store(q, data);
  }
  // The accessibility must match as well, or ItemNotFound comes back even though a file exists at
  // the path.
  SecureStatus remove(const SecureItemQuery& q) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!load(q)) return SecureStatus::ItemNotFound;
    std::error_code ec;
    fs::remove(pathFor(q), ec);
    return ec ? SecureStatus::IoError : SecureStatus::Success;
  }

 private:
  // The file name is the lowercase hex SHA-256 of class, service and account joined by newlines:
  // 64 characters plus ".item". Accessibility is not hashed, so items that differ only there share
  // one file. The separators keep field boundaries, so service "ab" with account "c" hashes
  // differently from "a" with "bc".
  fs::path pathFor(const SecureItemQuery& q) const {
    const std::string key = q.itemClass + '\n' + q.service + '\n' + q.account;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::ostringstream name;
    // std::hex stays set but setw lasts for one output only, so it is set again for each byte; the
    // zero fill writes byte 0x0a as "0a".
    for (unsigned char c : digest) name << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return dir_ / (name.str() + ".item");
  }
  // Parsing with the third argument false and then testing is_object means unreadable or
  // unparsable text is treated as a missing item, not an error.
  std::optional<Bytes> load(const SecureItemQuery& q) const {
    auto text = readWholeFile(pathFor(q));
    if (!text) return std::nullopt;
    auto doc = Dictionary::parse(*text, nullptr, false);
    // Every stored field must equal the query. Any mismatch, or a data field that is missing or
    // not a string, reads as not found.
    if (!doc.is_object() || doc.value("class", "") != q.itemClass || doc.value("account", "") != q.account ||
        doc.value("service", "") != q.service || doc.value("accessibility", "") != q.accessibility ||
        !doc.contains("data") || !doc["data"].is_string())
      return std::nullopt;
    return base64Decode(doc["data"].get<std::string>());
  }
  // The bytes are stored base64-encoded so binary data survives in the JSON text. The file is
  // written with mode 0600.
  SecureStatus store(const SecureItemQuery& q, const Bytes& data) {
    if (!createPrivateDirectories(dir_)) return SecureStatus::IoError;
    Dictionary doc = {{"class", q.itemClass},
                      {"account", q.account},
                      {"service", q.service},
                      {"accessibility", q.accessibility},
                      {"data", base64Encode(data)}};
    return writeFileAtomically(pathFor(q), doc.dump(), 0600) ? SecureStatus::Success : SecureStatus::IoError;
  }

  fs::path dir_;
  std::mutex mutex_;
};

// --- user defaults: one JSON file ----------------------------------------------

class FileUserDefaults final : public UserDefaults {
 public:
  // Reads the file once. A missing or unreadable file, or one whose top level is not an object,
  // starts as an empty object. Changes stay in memory until synchronize.
  explicit FileUserDefaults(fs::path file) : file_(std::move(file)) {
    if (auto text = readWholeFile(file_)) {
      auto doc = Dictionary::parse(*text, nullptr, false);
      if (doc.is_object()) values_ = std::move(doc);
    }
    if (!values_.is_object()) values_ = Dictionary::object();
  }
  // Returns a copy of the stored value, so later edits do not reach the caller.
  std::optional<Dictionary> objectForKey(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
  }
  void setObject(const std::string& key, const Dictionary& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    dirty_ = true;
  }
  void removeObject(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // dirty_ is set only when a key was actually erased, so removing an absent key never causes a
    // write.
    dirty_ |= values_.erase(key) > 0;
  }
  // An unchanged store returns true without touching the disk. dirty_ is cleared only after a
  // successful write, so after a failed write the next call tries again. The dump is indented by
  // 2.
  bool synchronize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_) return true;
    createPrivateDirectories(file_.parent_path());
    if (!writeFileAtomically(file_, values_.dump(2, ' ', false, Dictionary::error_handler_t::replace), 0600))
      return false;
    dirty_ = false;
    return true;
  }

 private:
  fs::path file_;
  mutable std::mutex mutex_;
  Dictionary values_;
  bool dirty_ = false;
};

// --- bundle: a directory ----------------------------------------------------

class DirectoryBundle final : public Bundle {
 public:
  // Reads Info.plist once with libplist. Only top-level dictionary entries that
  // detail::plistString turns into a string are kept; a missing or non-dictionary plist leaves
  // info_ empty. The keys and the iterator that libplist hands out are released with free.
  explicit DirectoryBundle(fs::path dir) : dir_(std::move(dir)) {
    if (auto text = readWholeFile(dir_ / "Info.plist")) {
      plist_t root = nullptr;
      plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root);
      if (root && plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(root, it, &key, &value);
          // plist_dict_next_item leaves key null once the dictionary is exhausted, which ends the
          // loop.
          if (!key) break;
          if (auto string = detail::plistString(value)) info_[key] = std::move(*string);
          free(key);
        }
        free(it);
      }
      if (root) plist_free(root);
    }
  }
  fs::path bundlePath() const override { return dir_; }
  // With an empty type the bare name is used, otherwise name.type: ("icon", "png") looks for
  // dir/icon.png. A path is returned only if it exists, and an error from exists counts as absent.
  std::optional<fs::path> pathForResource(const std::string& name, const std::string& type) const override {
    fs::path p = dir_ / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
  }
  std::optional<std::string> infoString(const std::string& key) const override {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
  }

 private:
  fs::path dir_;
  std::unordered_map<std::string, std::string> info_;
};

class FixedFileLocations final : public FileLocations {
 public:
  explicit FixedFileLocations(fs::path docs) : docs_(std::move(docs)) {}
  fs::path documentsDirectory() const override { return docs_; }

 private:
  fs::path docs_;
};

// --- device information -------------------------------------------------------

class LinuxDeviceInfo final : public DeviceInfo {
 public:
  // Reports the kernel release from uname, or "0" if uname fails.
  std::string systemVersion() const override {
    struct utsname u {};
    if (::uname(&u) != 0) return "0";
    return u.release;
  }
  // Reads the LANGUAGE list first, split on ':', then LC_ALL, LC_MESSAGES and LANG. Each entry is
  // cut at the first '.' or '@' and its underscores become hyphens, so "de_DE.UTF-8" gives
  // "de-DE". "C", "POSIX" and empty entries are dropped, repeats are kept, and "en" is used when
  // nothing remains.
  std::vector<std::string> preferredLanguages() const override {
    std::vector<std::string> out;
    auto addTag = [&](std::string v) {
      auto cut = v.find_first_of(".@");
      if (cut != std::string::npos) v.resize(cut);
      for (auto& c : v)
        if (c == '_') c = '-';
      if (!v.empty() && v != "C" && v != "POSIX") out.push_back(v);
    };
    if (const char* language = std::getenv("LANGUAGE")) {
      std::stringstream ss(language);
      std::string part;
      while (std::getline(ss, part, ':')) addTag(part);
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* v = std::getenv(var)) addTag(v);
    if (out.empty()) out.push_back("en");
    return out;
  }
  // Asks ICU to detect the host time zone and returns its ID as UTF-8.
  std::string localTimeZoneName() const override {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    tz->getID(id);
    std::string s;
    id.toUTF8String(s);
    return s;
  }
  std::optional<std::string> carrierName() const override { return std::nullopt; }
  // Defaults to 1280×800 at scale 1; fillDefaults passes other values only after checking them.
  explicit LinuxDeviceInfo(ScreenSize bounds = {1280, 800}, double scale = 1.0) : bounds_(bounds), scale_(scale) {}
  ScreenSize screenBounds() const override { return bounds_; }
  double screenScale() const override { return scale_; }
  // Reports the hardware name from uname, or an empty string if uname fails.
  std::string machine() const override {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
  }
  bool isSimulator() const override { return false; }

 private:
  ScreenSize bounds_;
  double scale_;
};

// --- console, alerts, URLs, application, windows, trust ----------------------------

class StderrConsole final : public Console {
 public:
  // The time is formatted before the lock is taken, so only the write to stderr is serialised and
  // lines from different threads do not interleave.
  void log(const std::string& line) override {
    char stamp[32];
    std::time_t t = std::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << stamp << " Kelvane[" << ::getpid() << "] " << cappedLogLine(line) << '\n';
  }

 private:
  std::mutex mutex_;
};

// The console is looked up when used, so that a host may replace it after making the defaults.

// Logs the alert and shows it over the key window's top-most screen.
// Alerts are shown one at a time, in the order they came, as a phone shows them: a burst (a
// chain of trigger messages fires thousands) waits in a queue of small values rather than
// stacking a screen per alert over the window.
class WindowAlertPresenter final : public AlertPresenter {
 public:
  // Logging happens at once on the calling thread; queuing and presenting happen on the main
  // thread. The posted task holds its own copy of queue_, so it still runs safely if the presenter
  // is destroyed first. While an alert is showing, the new one only waits in the queue.
  void show(const Alert& alert, std::function<void(std::size_t)> onPress) override {
    std::string buttons;
    for (auto& b : alert.buttons) buttons += (buttons.empty() ? "" : ", ") + b;
    logLine("Alert \"" + alert.title + "\": " + alert.message + " [" + buttons + "]");
    Platform::current().mainThread->post([queue = queue_, alert, onPress = std::move(onPress)]() mutable {
      queue->pending.push_back({std::move(alert), std::move(onPress)});
      if (!queue->showing) showNext(queue);
    });
  }

 private:
  struct Pending {
    Alert alert;
    std::function<void(std::size_t)> onPress;
  };
  // Main thread only.
  struct Queue {
    std::deque<Pending> pending;
    bool showing = false;
  };
  // Tells the queue when its alert has gone, however it went.
  class QueuedAlertController final : public ui::AlertController {
   public:
    QueuedAlertController(const Alert& alert, std::function<void()> gone)
        : AlertController(alert.title, alert.message), gone_(std::move(gone)) {}
    // gone_ is swapped out for null, so the queue is told at most once even if the view disappears
    // again.
    void viewDidDisappear(bool animated) override {
      AlertController::viewDidDisappear(animated);
      if (auto gone = std::exchange(gone_, nullptr)) gone();
    }

   private:
    std::function<void()> gone_;
  };

  // Clears showing, then pops alerts until one can be presented. An alert finding no key window or
  // no root controller is dropped and the next one is tried, so showing stays false if none is
  // shown. The walk up presentedViewController stops at a controller being dismissed and is capped
  // at 1000 levels.
  static void showNext(const std::shared_ptr<Queue>& queue) {
    queue->showing = false;
    while (!queue->pending.empty()) {
      Pending next = std::move(queue->pending.front());
      queue->pending.pop_front();
      auto window = Platform::current().windows->keyWindow();
      if (!window || !window->rootViewController()) continue;
      auto top = window->rootViewController();
      for (int depth = 0; depth < 1000; ++depth) {
        auto presented = top->presentedViewController();
        if (!presented || presented->isBeingDismissed()) break;
        top = presented;
      }
      // All button actions share one onPress, and each captures its own index, so pressing the
      // second button calls onPress(1). A null onPress is skipped.
      auto press = std::make_shared<std::function<void(std::size_t)>>(std::move(next.onPress));
      // A weak pointer keeps a lingering controller from holding the queue alive; if the queue is
      // gone by dismissal, nothing further is shown.
      std::weak_ptr<Queue> weak = queue;
      auto controller = std::make_shared<QueuedAlertController>(next.alert, [weak] {
        // After the dismissal has finished, not inside it.
        Platform::current().mainThread->post([weak] {
          if (auto q = weak.lock()) showNext(q);
        });
      });
      for (std::size_t i = 0; i < next.alert.buttons.size(); ++i)
        controller->addAction({next.alert.buttons[i], ui::AlertAction::Style::Default,
                               [press, i](const ui::AlertAction&) {
                                 if (*press) (*press)(i);
                               }});
      // showing is set before presenting, so alerts arriving during presentation only join the
      // queue.
      queue->showing = true;
      top->presentViewController(controller, true);
      return;
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

class XdgUrlOpener final : public UrlOpener {
 public:
  // Registered schemes are compared in lower case. http and https are always allowed, whatever is
  // passed.
  explicit XdgUrlOpener(std::vector<std::string> schemes) {
    // Schemes that run code or reach local files are never handed on, even when registered.
    for (auto s : schemes) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s != "javascript" && s != "file" && s != "data" && s != "vbscript") schemes_.push_back(s);
    }
    schemes_.push_back("http");
    schemes_.push_back("https");
  }
  // Only http and https are checked with detail::parseUrl. Any other scheme just has to be in the
  // list.
  bool canOpenURL(const std::string& url) const override {
    // The text goes to xdg-open as it is: it must start with its scheme, and a web address
    // must be a well-formed URL with a host.
    if (url.empty() || url.size() > detail::kMaxUrlLength || std::isspace(static_cast<unsigned char>(url[0])))
      return false;
    const std::string scheme = urlScheme(url);
    if (scheme == "http" || scheme == "https") return detail::parseUrl(url).has_value();
    for (auto& s : schemes_)
      if (s == scheme) return true;
    return false;
  }
  bool openURL(const std::string& url) override {
    if (!canOpenURL(url)) return false;
    // Fork twice: the intermediate child exits at once and is reaped here, so xdg-open is
    // adopted by init and no zombie is left behind, without waiting for the browser.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    // The wait is retried after EINTR. The status is the intermediate child's, which is 0 once the
    // grandchild was forked, so true means xdg-open was launched, not that it succeeded.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::vector<std::string> schemes_;
};

class DesktopApplication final : public Application {
 public:
  // The state is always Active. The notification registration calls below only write a log line.
  explicit DesktopApplication(bool remoteNotifications) : remoteNotifications_(remoteNotifications) {}
  ApplicationState state() const override { return ApplicationState::Active; }
  bool deliversRemoteNotifications() const override { return remoteNotifications_; }
  void registerUserNotificationSettings(unsigned types) override {
    logLine("Notification settings registered (types " + std::to_string(types) + ")");
  }
  void registerForRemoteNotifications() override { logLine("Registered for remote notifications"); }

 private:
  const bool remoteNotifications_;
};

// One window of the screen's size, made on first use, with a plain white screen as its root
// until the host sets its own.
class ScreenWindowSystem final : public WindowSystem {
 public:
  // The window is built on first use, so later keyWindow and windows calls return the same one. It
  // reads the device's screen bounds only at that moment.
  explicit ScreenWindowSystem(std::shared_ptr<DeviceInfo> device) : device_(std::move(device)) {}
  std::shared_ptr<Window> keyWindow() const override { return window(); }
  std::vector<std::shared_ptr<Window>> windows() const override { return {window()}; }

 private:
  std::shared_ptr<Window> window() const {
    // call_once makes concurrent first calls build a single window. The mutable members let the
    // const accessors create it lazily.
    std::call_once(once_, [this] {
      auto screen = device_->screenBounds();
      window_ = std::make_shared<Window>(ui::Rect{0, 0, screen.width, screen.height});
      auto root = std::make_shared<ViewController>(ViewController::Kind::Other, "RootViewController");
      auto view = std::make_shared<ui::View>(window_->bounds());
      view->setBackgroundColor(ui::Color::whiteColor());
      root->setView(view);
      window_->setRootViewController(root);
    });
    return window_;
  }
  std::shared_ptr<DeviceInfo> device_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<Window> window_;
};

class FixedTrust final : public NetworkTrust {
 public:
  // Holds a fixed list of extra certificate-authority paths, returned as a copy on each call.
  explicit FixedTrust(std::vector<fs::path> cas) : cas_(std::move(cas)) {}
  std::vector<fs::path> extraCertificateAuthorities() const override { return cas_; }

 private:
  std::vector<fs::path> cas_;
};

// The app's id as the desktop knows it: the host's own, its GApplication's, the Flatpak's, else
// the bundle's CFBundleIdentifier.
std::string hostApplicationId(const LinuxPlatformOptions& options, const std::optional<desktop::SandboxInfo>& sandbox,
                              const Bundle& bundle) {
  // The order is: the explicit option, then the default GApplication's non-empty id, then the
  // sandbox's appId, then CFBundleIdentifier. If none of these exists, the result is an empty
  // string.
  if (!options.applicationId.empty()) return options.applicationId;
  if (GApplication* application = g_application_get_default())
    if (const gchar* id = g_application_get_application_id(application); id && *id) return id;
  if (sandbox && sandbox->appId) return *sandbox->appId;
  return bundle.infoString("CFBundleIdentifier").value_or("");
}

// Reads /proc/self/exe to find the running binary's directory, and falls back to the current
// working directory if the link cannot be read.
fs::path executableDirectory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

std::shared_ptr<UrlOpener> makeXdgUrlOpener(std::vector<std::string> schemes) {
  return std::make_shared<XdgUrlOpener>(std::move(schemes));
}

namespace {
std::mutex gTapMutex;
// The handler is returned as a copy made under the lock, so a caller can run it without holding
// gTapMutex.
LocalNotificationHandler gDefaultTap;  // guarded by gTapMutex
}  // namespace

void setDefaultLocalNotificationTap(LocalNotificationHandler handler) {
  std::lock_guard<std::mutex> lock(gTapMutex);
  gDefaultTap = std::move(handler);
}

LocalNotificationHandler defaultLocalNotificationTap() {
  std::lock_guard<std::mutex> lock(gTapMutex);
  return gDefaultTap;
}

std::shared_ptr<NotificationCenter> makeNotificationCenter() { return std::make_shared<InProcessNotificationCenter>(); }
std::shared_ptr<SecureStorage> makeFileSecureStorage(const fs::path& d) {
  return std::make_shared<FileSecureStorage>(d);
}
std::shared_ptr<UserDefaults> makeFileUserDefaults(const fs::path& f) { return std::make_shared<FileUserDefaults>(f); }
std::shared_ptr<Bundle> makeDirectoryBundle(const fs::path& d) { return std::make_shared<DirectoryBundle>(d); }
std::shared_ptr<DeviceInfo> makeLinuxDeviceInfo() { return std::make_shared<LinuxDeviceInfo>(); }
std::shared_ptr<Console> makeStderrConsole() { return std::make_shared<StderrConsole>(); }

// Starts from an empty Platform, so every slot receives a default.
Platform makeLinuxPlatform(const LinuxPlatformOptions& options) {
  Platform p;
  fillDefaults(p, options);
  return p;
}

void fillLinuxDefaults(Platform& platform, const LinuxPlatformOptions& options) { fillDefaults(platform, options); }

// Only empty slots are filled, so whatever the host set stays. The order matters: the clock comes
// before the executors, the bundle before the data directory, the device before the windows, and
// trust before the URL loader and web pages.
void fillDefaults(Platform& p, const LinuxPlatformOptions& options) {
  initCrypto();
  if (!p.clock) p.clock = makeSystemClock();
  if (!p.console) p.console = makeStderrConsole();
  if (!p.mainThread) p.mainThread = std::make_shared<ThreadExecutor>("main", p.clock);
  if (!p.backgroundQueue) p.backgroundQueue = std::make_shared<ThreadExecutor>("background", p.clock);
  if (!p.application) p.application = std::make_shared<DesktopApplication>(options.remoteNotifications);
  if (!p.notificationCenter) p.notificationCenter = makeNotificationCenter();
  if (!p.mainBundle)
    p.mainBundle =
        makeDirectoryBundle(options.bundleDirectory.empty() ? executableDirectory() : options.bundleDirectory);
  // Without an explicit directory, the path is base/app. For example, HOME=/home/u with
  // CFBundleName "Notes" gives /home/u/.local/share/Notes. The app name falls back to the bundle
  // directory's name and then to "kelvane-app".
  fs::path data = options.dataDirectory;
  if (data.empty()) {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
      base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = fs::path(home) / ".local" / "share";
    } else {
      base = fs::temp_directory_path();
    }
    std::string app = p.mainBundle->infoString("CFBundleName").value_or(p.mainBundle->bundlePath().filename().string());
    if (app.empty()) app = "kelvane-app";
    data = base / app;
  }
  if (!p.files) p.files = std::make_shared<FixedFileLocations>(data / "Documents");
  const auto& wanted = options.desktop;
  // A desktop service is used only when the options ask for it and
  // desktop::serviceEnabledByEnvironment also allows it.
  const bool useNotifications = wanted.notifications && desktop::serviceEnabledByEnvironment("notifications");
  const bool useSecrets = wanted.secrets && desktop::serviceEnabledByEnvironment("secrets");
  const bool useLocation = wanted.location && desktop::serviceEnabledByEnvironment("location");
  const bool useUrls = wanted.urls && desktop::serviceEnabledByEnvironment("urls");
  std::shared_ptr<desktop::DesktopBus> bus;
  // The bus is created only if some slot that would use it is still empty; otherwise bus stays
  // null.
  if ((useNotifications && !p.localNotifications) ||
      (useLocation && !p.locationManager) || (useUrls && !p.urls))
    bus = std::make_shared<desktop::DesktopBus>();  // its thread starts on first use
  // The file store under data/keychain is always built. With secrets enabled, it is handed,
  // together with a second file store under keychain-pending, to the Secret Service storage, keyed
  // by CFBundleIdentifier.
  if (!p.secureStorage) {
    p.secureStorage = makeFileSecureStorage(data / "keychain");
    if (useSecrets)
      p.secureStorage = desktop::makeSecretServiceStorage(
          {desktop::secretsAppKey(p.mainBundle->infoString("CFBundleIdentifier"))}, p.secureStorage,
          makeFileSecureStorage(data / "keychain-pending"));
  }
  if (!p.userDefaults) p.userDefaults = makeFileUserDefaults(data / "Preferences.json");
  if (!p.device) {
    // Host screen values are used only when width and height are both positive and at most 8192
    // and the scale lies in (0, 4]. Otherwise, for example with 0×800, the 1280×800 at scale 1
    // defaults apply.
    const bool sane = options.screenBounds.width > 0 && options.screenBounds.height > 0 &&
                      options.screenBounds.width <= 8192 && options.screenBounds.height <= 8192 &&
                      options.screenScale > 0 && options.screenScale <= 4;
    p.device = sane ? std::make_shared<LinuxDeviceInfo>(options.screenBounds, options.screenScale)
                    : makeLinuxDeviceInfo();
  }
  if (!p.alerts) p.alerts = std::make_shared<WindowAlertPresenter>();
  // The xdg-open opener is always built. When URLs are enabled, it is passed to the desktop opener
  // along with the bus.
  if (!p.urls) {
    p.urls = makeXdgUrlOpener(options.urlSchemes);
    if (useUrls) p.urls = desktop::makeDesktopUrlOpener(bus, p.urls);
  }
  if (!p.windows) p.windows = std::make_shared<ScreenWindowSystem>(p.device);
  if (!p.trust) p.trust = std::make_shared<FixedTrust>(options.extraCertificateAuthorities);
  if (!p.urlLoader) p.urlLoader = makeCurlUrlLoader(p.trust);
  if (!p.webPages) p.webPages = makeLinuxWebPageLoader(p.urlLoader, p.mainBundle->bundlePath());
  // Both paths keep their schedule in data/ScheduledNotifications.json and pass on
  // options.onLocalNotification. The desktop path also needs the app name, taken from CFBundleName
  // or else the bundle directory's name.
  if (!p.localNotifications) {
    if (useNotifications) {
      std::string app = p.mainBundle->infoString("CFBundleName").value_or("");
      if (app.empty()) app = p.mainBundle->bundlePath().filename().string();
      // Inside a Flatpak sandbox the notification server is out of reach (unless the manifest
      // asks for it): the Notification portal shows them instead.
      const auto sandbox = desktop::flatpakSandbox();
      desktop::DesktopNotificationSettings settings;
      settings.portal = sandbox.has_value();
      settings.applicationId = hostApplicationId(options, sandbox, *p.mainBundle);
      p.localNotifications =
          desktop::makeDesktopLocalNotifications(bus, p.clock, p.mainThread, app, options.onLocalNotification,
                                                 data / "ScheduledNotifications.json", std::move(settings));
    } else {
      p.localNotifications = makeKeptLocalNotifications(p.clock, p.mainThread, p.console, options.onLocalNotification,
                                                        data / "ScheduledNotifications.json");
    }
  }
  // The desktop location manager gets CFBundleIdentifier, or an empty string. The fallback uses
  // only the main thread and options.location.
  if (!p.locationManager) {
    if (useLocation) {
      std::string desktopId = p.mainBundle->infoString("CFBundleIdentifier").value_or("");
      p.locationManager = desktop::makeDesktopLocationManager(bus, p.mainThread, options.location, desktopId);
    } else {
      p.locationManager = std::make_shared<LinuxLocationManager>(p.mainThread, options.location);
    }
  }
  // The reverse geocoder works from options.geocodingPlaces, and the host resolver from
  // options.hostAddresses.
  if (!p.reverseGeocoder)
    p.reverseGeocoder = std::make_shared<TableReverseGeocoder>(p.mainThread, options.geocodingPlaces);
  if (!p.hostResolver) p.hostResolver = makeSystemHostResolver(options.hostAddresses);
}

}  // namespace kelvane::platform
