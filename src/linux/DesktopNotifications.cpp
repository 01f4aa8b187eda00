// Local notifications shown by the desktop's notification server (org.freedesktop.Notifications
// on the session bus). The schedule stays the Linux default's; when a notification's time
// comes it is sent with Notify, and a click on it ("ActionInvoked" with the "default" action)
// is handed to the tap handler on the main thread, as a tap on a notification would be.
// Without a notification server, each notification goes to the tap handler when it shows,
// as before, and that is logged once.

#include <map>
#include <mutex>

#include "linux/DesktopBus.h"
#include "linux/DesktopServices.h"
#include "linux/LinuxInternal.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kNotifyTimeoutMs = 5000;
// Shown notifications remembered for clicks and closing; the oldest are forgotten beyond this.
constexpr std::size_t kMaxShown = 256;
constexpr std::size_t kMaxTextBytes = 4096;

std::string capped(const std::string& text) {
  if (text.size() <= kMaxTextBytes) return text;
  std::size_t cut = kMaxTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

class DesktopLocalNotifications final : public LocalNotifications,
                                        public std::enable_shared_from_this<DesktopLocalNotifications> {
 public:
  DesktopLocalNotifications(std::shared_ptr<DesktopBus> bus, std::shared_ptr<Executor> mainThread,
                            std::string appName, LocalNotificationHandler onTap)
      : bus_(std::move(bus)), mainThread_(std::move(mainThread)), appName_(std::move(appName)),
        onTap_(std::move(onTap)) {}

  ~DesktopLocalNotifications() override {
    // The subscriptions end on the bus thread (they only hold a weak reference to this object).
    if (!connection_) return;
    std::shared_ptr<GDBusConnection> connection(connection_.release(), g_object_unref);
    bus_->invoke([connection, ids = subscriptions_] {
      for (guint id : ids) g_dbus_connection_signal_unsubscribe(connection.get(), id);
    });
  }

  void attach(std::shared_ptr<LocalNotifications> schedule) { schedule_ = std::move(schedule); }

  void scheduleLocalNotification(const LocalNotification& n) override { schedule_->scheduleLocalNotification(n); }
  void presentLocalNotificationNow(const LocalNotification& n) override { schedule_->presentLocalNotificationNow(n); }
  std::vector<LocalNotification> scheduledLocalNotifications() const override {
    return schedule_->scheduledLocalNotifications();
  }

  void cancelAllLocalNotifications() override {
    schedule_->cancelAllLocalNotifications();
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [id, n] : shown_) ids.push_back(id);
      shown_.clear();
    }
    if (ids.empty()) return;
    std::weak_ptr<DesktopLocalNotifications> weak = shared_from_this();
    bus_->invoke([weak, ids] {
      auto self = weak.lock();
      if (!self || !self->connection_) return;
      for (auto id : ids)
        g_dbus_connection_call(self->connection_.get(), kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, nullptr, nullptr);
    });
  }

  /// The notification's time has come (on the main thread).
  void show(const LocalNotification& n) {
    std::weak_ptr<DesktopLocalNotifications> weak = shared_from_this();
    bus_->invoke([weak, n] {
      if (auto self = weak.lock()) self->notify(n);
    });
  }

 private:
  // On the bus thread.
  void notify(const LocalNotification& n) {
    GDBusConnection* connection = bus_->connection(BusKind::Session);
    if (!connection) return fallBack(n, "no session bus");
    subscribe(connection);
    const std::string summary = capped(n.alertTitle && !n.alertTitle->empty() ? *n.alertTitle : appName_);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.soundName.empty()) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    else g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GVariant* args = g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", summary.c_str(),
                                   capped(n.alertBody).c_str(), &actions, &hints, -1);
    auto pending = new Pending{weak_from_this(), n};
    g_dbus_connection_call(connection, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &DesktopLocalNotifications::notified,
                           pending);
  }

  struct Pending {
    std::weak_ptr<DesktopLocalNotifications> owner;
    LocalNotification notification;
  };

  static void notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    auto self = pending->owner.lock();
    if (!self) return;
    if (!reply) return self->fallBack(pending->notification, error ? error->message : "no answer");
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->shown_[id] = std::move(pending->notification);
    while (self->shown_.size() > kMaxShown) self->shown_.erase(self->shown_.begin());
  }

  void subscribe(GDBusConnection* connection) {
    if (connection_.get() == connection) return;
    if (connection_)
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    subscriptions_.clear();
    connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    for (const char* member : {"ActionInvoked", "NotificationClosed"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection, nullptr, kName, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &DesktopLocalNotifications::onSignal, new std::weak_ptr<DesktopLocalNotifications>(weak_from_this()),
          [](gpointer p) { delete static_cast<std::weak_ptr<DesktopLocalNotifications>*>(p); }));
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant* parameters, gpointer data) {
    auto self = static_cast<std::weak_ptr<DesktopLocalNotifications>*>(data)->lock();
    if (!self) return;
    const std::string name = member;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (std::string(action) != "default") return;
      std::optional<LocalNotification> tapped;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = self->shown_.find(id);
        if (it == self->shown_.end()) return;  // not one of ours
        tapped = it->second;
      }
      // The host's handler, else the SDK's own handling of a tapped notification.
      self->run(self->onTap_ ? self->onTap_ : defaultLocalNotificationTap(), *tapped);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // A click closes the notification too; its ActionInvoked comes first.
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->shown_.erase(id);
    }
  }

  void fallBack(const LocalNotification& n, const std::string& why) {
    logOnce(fallbackLogged_, "Desktop notifications: no notification server (" + why +
                                 "); notifications go to the app's handler only");
    run(onTap_, n);  // as without desktop notifications: the host's handler only
  }

  void run(LocalNotificationHandler handler, const LocalNotification& n) {
    if (!handler) return;
    mainThread_->post([handler, n] {
      try {
        handler(n);
      } catch (const std::exception& e) {
        logLine(std::string("Local notification handler threw: ") + e.what());
      } catch (...) {
        logLine("Local notification handler threw");
      }
    });
  }

  std::shared_ptr<DesktopBus> bus_;
  std::shared_ptr<Executor> mainThread_;
  std::string appName_;
  LocalNotificationHandler onTap_;
  std::shared_ptr<LocalNotifications> schedule_;
  std::atomic<bool> fallbackLogged_{false};
  std::mutex mutex_;
  std::map<std::uint32_t, LocalNotification> shown_;  // guarded by mutex_
  // The bus thread's own.
  GObjectPtr<GDBusConnection> connection_;
  std::vector<guint> subscriptions_;
};

}  // namespace

std::shared_ptr<LocalNotifications> makeDesktopLocalNotifications(std::shared_ptr<DesktopBus> bus,
                                                                  std::shared_ptr<Clock> clock,
                                                                  std::shared_ptr<Executor> mainThread,
                                                                  std::string appName,
                                                                  LocalNotificationHandler onTap,
                                                                  std::filesystem::path keepFile) {
  auto shown = std::make_shared<DesktopLocalNotifications>(std::move(bus), mainThread, std::move(appName),
                                                           std::move(onTap));
  std::weak_ptr<DesktopLocalNotifications> weak = shown;
  shown->attach(makeKeptLocalNotifications(
      std::move(clock), std::move(mainThread), nullptr,
      [weak](const LocalNotification& n) {
        logLine("Local notification: " + n.alertBody);
        if (auto self = weak.lock()) self->show(n);
      },
      std::move(keepFile)));
  return shown;
}

}  // namespace kelvane::platform::desktop
