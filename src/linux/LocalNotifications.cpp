// The Linux default for local notifications: each one is logged when it shows and handed to
// the host's callback on the main thread, so a host can forward it to the SDK
// (KelvaneSDK::didReceiveLocalNotification) or show it with its own desktop notifications.
// Given a file, the notifications scheduled for later are kept in it and scheduled again when
// the app starts, so that a delayed notification is not lost to a restart. The file is written
// by a thread of its own, a short while after a change (however many changes came meanwhile),
// never on the main thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/FileUtil.h"
#include "core/JsonDepth.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "linux/LinuxInternal.h"
#include "platform/Log.h"

namespace kelvane::platform {

namespace {

// How long the writer waits after a change for more before it writes the set.
constexpr auto kKeepDelay = std::chrono::milliseconds(100);

// The text of `path` when it is a regular file of at most `cap` bytes; nothing else is opened
// for reading, and opening never waits (a FIFO or a device in its place gives nothing).
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t cap) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap)
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= cap) {
    std::string data(cap + 1, '\0');  // one byte more tells a file that grew past the cap
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got <= cap) {
      data.resize(got);
      text = std::move(data);
    }
  }
  ::close(fd);
  return text;
}

class ScheduledLocalNotifications final : public KeptLocalNotifications,
                                          public std::enable_shared_from_this<ScheduledLocalNotifications> {
 public:
  ScheduledLocalNotifications(std::shared_ptr<Clock> clock, std::shared_ptr<Executor> executor,
                              std::shared_ptr<Console> console, LocalNotificationHandler handler,
                              std::filesystem::path keepFile = {})
      : clock_(std::move(clock)), executor_(std::move(executor)), console_(std::move(console)),
        handler_(std::move(handler)), keepFile_(std::move(keepFile)) {}

  ~ScheduledLocalNotifications() override {
    // What changed last still reaches the file.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  /// Schedules again what the file kept from the last run (a date that passed shows at once).
  /// The file is read at once, so nothing scheduled meanwhile can write over it; the timers and
  /// the log line go through the executor (no host code runs here).
  void restore() {
    if (keepFile_.empty()) return;
    auto text = readRegularFile(keepFile_, kMaxKeptNotificationsBytes);
    if (!text) return;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& n : keptNotificationsFromJson(*text)) {
        const std::uint64_t id = ++next_;
        timers.emplace_back(id, delayUntil(n));
        pending_.emplace(id, std::move(n));
      }
    }
    if (timers.empty()) return;
    std::weak_ptr<ScheduledLocalNotifications> weak = shared_from_this();
    const std::size_t count = timers.size();
    executor_->post([weak, count] {
      auto self = weak.lock();
      if (!self) return;
      const std::string line = "Local notifications: " + std::to_string(count) + " scheduled before the restart";
      if (self->console_) {
        self->console_->log(line);
      } else {
        logLine(line);
      }
    });
    for (auto& [id, delay] : timers)
      executor_->postAfter(delay, [weak, id = id] {
        if (auto self = weak.lock()) self->fire(id);
      });
  }

  std::chrono::milliseconds delayUntil(const LocalNotification& n) const {
    auto delay = std::chrono::milliseconds(0);
    if (n.fireDate) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*n.fireDate - clock_->now());
      if (d.count() > 0) delay = d;
    }
    return delay;
  }

  void scheduleLocalNotification(const LocalNotification& n) override {
    const auto delay = delayUntil(n);
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = ++next_;
      pending_.emplace(id, n);
      if (n.fireDate) keep();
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
    keep();
  }

  void flushKept() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!dirty_ && !writing_) return;
    flushNow_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return !dirty_ && !writing_; });
  }

  KeptFileWrites keptFileWrites() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  void fire(std::uint64_t id) {
    LocalNotification n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // cancelled
      n = std::move(it->second);
      pending_.erase(it);
      if (n.fireDate) keep();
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

  // Marks the kept set changed (with mutex_ held): the writer writes it soon after.
  void keep() {
    if (keepFile_.empty() || dirty_) return;
    dirty_ = true;
    if (!writer_.joinable()) {
      writer_ = std::thread([this] {
        try {
          writeLoop();
        } catch (...) {
          logLine("Local notifications: the writer of the kept notifications stopped on an exception");
        }
      });
    } else {
      wake_.notify_all();
    }
  }

  // The writer's thread: one atomic write (or removal) per burst of changes.
  void writeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return dirty_ || stopping_; });
      if (!dirty_) return;  // stopping, all written
      if (!stopping_ && !flushNow_)
        wake_.wait_for(lock, kKeepDelay, [&] { return stopping_ || flushNow_; });
      std::vector<LocalNotification> later;
      for (auto& [id, n] : pending_) {
        if (later.size() >= kMaxKeptNotifications) break;
        if (n.fireDate) later.push_back(n);
      }
      dirty_ = false;
      flushNow_ = false;
      writing_ = true;
      lock.unlock();
      try {
        write(later);
      } catch (const std::exception& e) {
        logLine(std::string("Local notifications: the kept notifications were not written: ") + e.what());
      } catch (...) {
        logLine("Local notifications: the kept notifications were not written");
      }
      lock.lock();
      writing_ = false;
      ++writes_.count;
      const auto self = std::this_thread::get_id();
      if (std::find(writes_.threads.begin(), writes_.threads.end(), self) == writes_.threads.end())
        writes_.threads.push_back(self);
      wake_.notify_all();  // a flush waiting for this write
    }
  }

  void write(const std::vector<LocalNotification>& later) {
    if (later.empty()) {
      std::error_code ec;
      std::filesystem::remove(keepFile_, ec);
      return;
    }
    createPrivateDirectories(keepFile_.parent_path());
    if (!writeFileAtomically(keepFile_, keptNotificationsToJson(later), 0600))
      logLine("Local notifications: could not write " + keepFile_.string());
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Console> console_;
  LocalNotificationHandler handler_;
  std::filesystem::path keepFile_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, LocalNotification> pending_;  // by id, in the order scheduled
  std::uint64_t next_ = 0;
  // The writer (started on the first change) and what it has to do; guarded by mutex_.
  std::thread writer_;
  bool dirty_ = false, writing_ = false, flushNow_ = false, stopping_ = false;
  KeptFileWrites writes_;
};

}  // namespace

std::vector<LocalNotification> keptNotificationsFromJson(std::string_view text) {
  std::vector<LocalNotification> out;
  if (text.size() > kMaxKeptNotificationsBytes || detail::jsonTextDepth(text) > detail::kMaxMessageDepth) return out;
  const Dictionary doc = Dictionary::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& entry : doc) {
    if (out.size() >= kMaxKeptNotifications) break;
    if (!entry.is_object()) continue;
    auto body = entry.find("body");
    auto fire = entry.find("fireDate");
    if (body == entry.end() || !body->is_string() || fire == entry.end() || !fire->is_number_integer()) continue;
    // Milliseconds since 1970, within the clock's reach (about 292 years either side).
    const auto ms = fire->get<std::int64_t>();
    constexpr std::int64_t kReachMs = 9'000'000'000'000;
    if (ms < -kReachMs || ms > kReachMs) continue;
    LocalNotification n;
    n.alertBody = body->get<std::string>();
    n.fireDate = Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(ms)));
    if (auto title = entry.find("title"); title != entry.end() && title->is_string()) n.alertTitle = title->get<std::string>();
    if (auto sound = entry.find("sound"); sound != entry.end() && sound->is_string()) n.soundName = sound->get<std::string>();
    if (auto badge = entry.find("badge"); badge != entry.end() && badge->is_number_integer())
      n.applicationIconBadgeNumber = badge->get<long>();
    if (auto info = entry.find("userInfo"); info != entry.end() && (info->is_object() || info->is_null()))
      n.userInfo = *info;
    out.push_back(std::move(n));
  }
  return out;
}

std::string keptNotificationsToJson(const std::vector<LocalNotification>& notifications) {
  Dictionary doc = Dictionary::array();
  for (const auto& n : notifications) {
    if (!n.fireDate) continue;
    Dictionary entry = {{"body", n.alertBody},
                        {"sound", n.soundName},
                        {"badge", n.applicationIconBadgeNumber},
                        {"fireDate", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         n.fireDate->time_since_epoch()).count()},
                        {"userInfo", n.userInfo}};
    if (n.alertTitle) entry["title"] = *n.alertTitle;
    doc.push_back(std::move(entry));
  }
  return doc.dump(-1, ' ', false, Dictionary::error_handler_t::replace);
}

std::shared_ptr<KeptLocalNotifications> makeKeptLocalNotifications(std::shared_ptr<Clock> clock,
                                                               std::shared_ptr<Executor> mainThread,
                                                               std::shared_ptr<Console> console,
                                                               LocalNotificationHandler handler,
                                                               std::filesystem::path keepFile) {
  auto made = std::make_shared<ScheduledLocalNotifications>(std::move(clock), std::move(mainThread),
                                                            std::move(console), std::move(handler),
                                                            std::move(keepFile));
  made->restore();
  return made;
}

std::shared_ptr<LocalNotifications> makeLocalNotifications(std::shared_ptr<Clock> clock,
                                                           std::shared_ptr<Executor> mainThread,
                                                           std::shared_ptr<Console> console,
                                                           LocalNotificationHandler handler) {
  return std::make_shared<ScheduledLocalNotifications>(std::move(clock), std::move(mainThread), std::move(console),
                                                       std::move(handler));
}

}  // namespace kelvane::platform
