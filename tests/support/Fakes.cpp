#include "support/Fakes.h"

#include <algorithm>

namespace kelvane::test {

std::string FakeSecureStorage::keyOf(const SecureItemQuery& q) {
  // Joins the three fields with newlines, so class "c", service "s", account "a" give the key
  // "c\ns\na"; queries that differ only in other fields share one key.
  return q.itemClass + '\n' + q.service + '\n' + q.account;
}

SecureStatus FakeSecureStorage::find(const SecureItemQuery& q, Bytes* data) {
  // `locked_` is atomic, so the lock check needs no mutex and a locked store fails every call
  // before touching the items.
  if (locked_) return SecureStatus::InteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(keyOf(q));
  // A stored item under the same key whose full query differs counts as absent.
  if (it == items_.end() || !(it->second.first == q)) return SecureStatus::ItemNotFound;
  // A null `data` makes this a pure existence check.
  if (data) *data = it->second.second;
  return SecureStatus::Success;
}
SecureStatus FakeSecureStorage::add(const SecureItemQuery& q, const Bytes& data) {
  if (locked_) return SecureStatus::InteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuses any item on an occupied key, even one whose full query differs and so could not be
  // found.
  if (items_.count(keyOf(q))) return SecureStatus::DuplicateItem;
  items_[keyOf(q)] = {q, data};
  return SecureStatus::Success;
}
SecureStatus FakeSecureStorage::update(const SecureItemQuery& q, const Bytes& data) {
  if (locked_) return SecureStatus::InteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(keyOf(q));
  if (it == items_.end() || !(it->second.first == q)) return SecureStatus::ItemNotFound;
  it->second.second = data;
  return SecureStatus::Success;
}
SecureStatus FakeSecureStorage::remove(const SecureItemQuery& q) {
  if (locked_) return SecureStatus::InteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(keyOf(q));
  if (it == items_.end() || !(it->second.first == q)) return SecureStatus::ItemNotFound;
  items_.erase(it);
  return SecureStatus::Success;
}
std::size_t FakeSecureStorage::itemCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::optional<Dictionary> FakeUserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void FakeUserDefaults::setObject(const std::string& key, const Dictionary& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}
void FakeUserDefaults::removeObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
}
bool FakeUserDefaults::synchronize() {
  // Counts calls without the mutex, as `syncs_` is atomic; nothing is stored.
  ++syncs_;
  return true;
}

void RecordingConsole::log(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // The hook is copied and run after the lock is dropped, so a hook that logs again or reads
    // `lines()` does not try to relock the non-recursive mutex.
    hook = onLog_;
  }
  if (hook) hook(line);
}
void RecordingConsole::setOnLog(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onLog_ = std::move(hook);
}

CallOnAnotherThread::CallOnAnotherThread(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
        call();
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
        done_.notify_all();
      }) {}
// Blocks until the call returns, however long `returnedWithin` waited.
CallOnAnotherThread::~CallOnAnotherThread() { thread_.join(); }
bool CallOnAnotherThread::returnedWithin(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a call that finished before the wait began and any spurious wakeup.
  return done_.wait_for(lock, limit, [&] { return returned_; });
}
std::vector<std::string> RecordingConsole::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}
bool RecordingConsole::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void FakeAlertPresenter::show(const Alert& alert, std::function<void(std::size_t)> onPress) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(alert);
  open_.emplace_back(alert, std::move(onPress));
}
std::vector<Alert> FakeAlertPresenter::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}
bool FakeAlertPresenter::press(std::size_t index) {
  std::function<void(std::size_t)> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.empty()) return false;
    // Alerts are answered oldest first; the callback runs outside the lock so it may show another
    // alert.
    callback = std::move(open_.front().second);
    open_.erase(open_.begin());
  }
  if (callback) callback(index);
  return true;
}

// Any string holding a colon counts as openable: "app:x" yes, "plain" no.
bool FakeUrlOpener::canOpenURL(const std::string& url) const { return url.find(':') != std::string::npos; }
bool FakeUrlOpener::openURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_.push_back(url);
  return true;
}
std::vector<std::string> FakeUrlOpener::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

std::shared_ptr<Window> FakeWindowSystem::keyWindow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}
std::vector<std::shared_ptr<Window>> FakeWindowSystem::windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_;
}
void FakeWindowSystem::setWindows(std::vector<std::shared_ptr<Window>> windows, std::shared_ptr<Window> key) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_ = std::move(windows);
  key_ = std::move(key);
}

std::vector<std::filesystem::path> FixedTrustAnchors::extraCertificateAuthorities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cas_;
}
void FixedTrustAnchors::add(std::filesystem::path ca) {
  std::lock_guard<std::mutex> lock(mutex_);
  cas_.push_back(std::move(ca));
}

void FakeLocalNotifications::scheduleLocalNotification(const LocalNotification& n) {
  std::lock_guard<std::mutex> lock(mutex_);
  all_.push_back(n);
  // Only a date strictly after now waits; a date equal to now shows at once.
  if (n.fireDate && *n.fireDate > clock_->now())
    pending_.push_back(n);
  else
    shown_.push_back(n);
}
void FakeLocalNotifications::presentLocalNotificationNow(const LocalNotification& n) {
  std::lock_guard<std::mutex> lock(mutex_);
  all_.push_back(n);
  shown_.push_back(n);
}
std::vector<LocalNotification> FakeLocalNotifications::scheduledLocalNotifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}
void FakeLocalNotifications::cancelAllLocalNotifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only pending notifications go; `all_` and `shown_` keep theirs.
  pending_.clear();
}
void FakeLocalNotifications::fireDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = clock_->now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Every pending entry has a fire date, since scheduling queues only those; one whose date
    // equals the clock fires.
    if (*it->fireDate <= now) {
      shown_.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}
std::vector<LocalNotification> FakeLocalNotifications::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_;
}
std::vector<LocalNotification> FakeLocalNotifications::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

}  // namespace kelvane::test
